// The page's only way to native code. Two transports with one shape:
// - in the Windows web view, the view's own message channel: the page posts
//   {"id", "cmd", "args"}, the host answers {"id", "ok", "result" | "error"} and pushes
//   {"event": "vl:change", "payload"};
// - elsewhere (the Linux shell serving the same assets on loopback), HTTP relative to the page's
//   own location, whose folder carries the shell's per-start secret: POST <base>ipc/<command>
//   with the JSON arguments, and the server-sent events "vl:change" from <base>events.
// Nothing here is awaited by the page for its outcome: calls are started and failures dropped.

export const CHANGE_EVENT = 'vl:change';

// The folder of the page's own URL: "http://127.0.0.1:4711/<secret>/" for the page at
// ".../<secret>/" or ".../<secret>/index.html".
export function bridgeBase(href) {
  const url = new URL('.', href);
  url.search = '';
  url.hash = '';
  return url.href;
}

export function commandUrl(base, command) {
  return `${base}ipc/${encodeURIComponent(command)}`;
}

export function httpTransport(href, { fetchImpl = fetch, EventSourceImpl = globalThis.EventSource } = {}) {
  const base = bridgeBase(href);
  return {
    async invoke(command, args) {
      const res = await fetchImpl(commandUrl(base, command), {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(args ?? {}),
      });
      if (!res.ok) throw new Error(`${command}: ${res.status}`);
      const text = await res.text();
      return text ? JSON.parse(text) : null;
    },
    // `live` runs each time the stream (re)connects: events sent before that are not seen.
    listen(event, handler, live = () => {}) {
      const source = new EventSourceImpl(`${base}events`);
      source.addEventListener(event, (e) => handler(JSON.parse(e.data)));
      source.addEventListener('open', () => live());
      return () => source.close();
    },
  };
}

export function webviewTransport(channel) {
  let nextId = 1;
  const pending = new Map();
  const listeners = new Set();
  channel.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      for (const l of listeners) if (l.event === m.event) l.handler(m.payload);
      return;
    }
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.ok) call.resolve(m.result ?? null);
    else call.reject(new Error(String(m.error)));
  });
  return {
    invoke(command, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        channel.postMessage({ id, cmd: command, args: args ?? {} });
      });
    },
    // The channel is live from the start.
    listen(event, handler, live = () => {}) {
      const entry = { event, handler };
      listeners.add(entry);
      live();
      return () => listeners.delete(entry);
    },
  };
}

function defaultTransport() {
  const channel = globalThis.chrome?.webview;
  return channel ? webviewTransport(channel) : httpTransport(location.href);
}

// The page operations, over one transport.
export function createBridge(transport = defaultTransport()) {
  const fire = (command, args) => {
    try {
      transport.invoke(command, args).catch(() => {});
    } catch {
      // A transport that fails to start a call is as good as a rejected one.
    }
  };
  return {
    state: () => transport.invoke('vl_state'),
    // `live`: the change stream is connected; state read from then on misses no change.
    onChange: (handler, live) => transport.listen(CHANGE_EVENT, handler, live),
    refreshCode: () => fire('vl_refresh_code'),
    answer: (sessionId, accept, granted) => fire('vl_answer', { sessionId, accept, granted }),
    endSession: (sessionId) => fire('vl_end_session', { sessionId }),
    setPermissions: (sessionId, permissions) => fire('vl_set_permissions', { sessionId, permissions }),
    download: () => fire('vl_download'),
    minimize: () => fire('plugin:window|minimize'),
    close: () => fire('plugin:window|close'),
    startDragging: () => fire('plugin:window|start_dragging'),
    copy: (text) => {
      try {
        navigator.clipboard.writeText(text).catch(() => {});
      } catch {
        // No clipboard here: nothing changes on screen.
      }
    },
  };
}
