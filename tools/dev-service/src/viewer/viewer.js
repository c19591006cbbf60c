'use strict';
// The helper's side of a session in a browser. It asks the development service for a session
// (support ID and code, or a device), joins the session's signaling at /viewer/signal, answers
// the agent's offers on one peer connection (later offers are ICE restarts), trickles candidates
// both ways, shows the screen with the remote pointer drawn over it, plays the sound, and speaks
// the data-channel protocol: input, clipboard, monitors, pings and the session's requests.
//
// A page whose host defines window.crvSignal does the signaling itself: messages for the agent
// go to window.crvSignal, messages from the agent come in through viewer.receive() (the
// signaling JSON objects). viewer.report() returns what the browser received, for tests.

const { encode, decode } = window.CrvDataMessage;
const { scanCode } = window.CrvKeymap;

// Where each input body goes. Moves and the wheel may be lost without harm, so they take the
// "input" channel, where the agent drops what it cannot keep up with; a lost button, key or text
// would leave something pressed or typed wrong, so those take "control", which loses nothing.
const CHANNEL_OF = {
  pointerMove: 'input',
  scroll: 'input',
  pointerButton: 'control',
  key: 'control',
  textInput: 'control',
};

const SPECIAL_CTRL_ALT_DEL = 1;
const SPECIAL_LOCK = 2;
const KEPT_MESSAGES = 500;
const WHEEL_NOTCH = 120; // the remote wheel's units per notch

// DOM button (0 main, 1 auxiliary, 2 secondary, 3 back, 4 forward) → protocol button 1..5.
const BUTTON_OF = [1, 3, 2, 4, 5];

class Viewer {
  constructor(video, status) {
    this.video = video;
    this.status = status;
    this.pc = null;
    this.sessionId = null;
    this.channels = new Map(); // label → {channel, options, received: [text], opened}
    this.frames = { count: 0, width: 0, height: 0, firstAt: null }; // firstAt: Date.now() of the first frame shown
    this.tracks = [];
    this.states = [];
    this.errors = [];
    this.pendingCandidates = [];
    this.keyframeWorker = null;
    this.offers = 0; // offers answered; more than one means ICE restarts
    // The session as the page asked for it (own signaling) or as it was announced.
    this.session = { outcome: null, granted: null, ended: null };
    this.socket = null;
    this.messages = []; // decoded DataMessages received, newest last (pointer positions only counted)
    this.counts = {}; // body name → number received
    this.sent = {}; // body name → number sent
    this.monitors = { list: [], activeId: null };
    this.clipboard = { received: [], sent: [] };
    this.pings = new Map(); // t → performance.now() when sent
    this.pongs = []; // {t, rttMs}
    this.cursor = { shapes: new Map(), shapeId: null, x: 0, y: 0, visible: false, positions: 0 };
    this.audio = { element: null, playing: false, blocked: false };
    this.onchange = null; // the page's controls refresh themselves through this
    this.countFrames();
  }

  // --- signaling

  signal(message) {
    if (this.socket) {
      if (this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
    } else if (typeof window.crvSignal === 'function') {
      window.crvSignal(message);
    }
  }

  // Asks the service for a session and joins its signaling once the person (or the device)
  // accepted. target: {supportId, code} or {deviceId}; wants: {control, clipboard, audio}.
  // Resolves with the service's outcome ({outcome: 'accepted', sessionId, granted} or why not).
  async connect(target, wants, viewer = DEFAULT_VIEWER) {
    // One session at a time: a running one ends first.
    if (this.socket && !this.session.ended) this.end();
    this.session = { outcome: 'requested', granted: null, ended: null };
    this.show();
    const body = { viewer, wants };
    if (target.deviceId) body.deviceId = target.deviceId;
    else Object.assign(body, { supportId: target.supportId, code: target.code });
    const res = await fetch('/dev/sessions', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    const outcome = await res.json();
    if (!res.ok) {
      this.session.outcome = outcome.code || `HTTP ${res.status}`;
      this.show();
      return { outcome: 'failed', ...outcome };
    }
    this.session.outcome = outcome.outcome;
    this.session.reason = outcome.reason ?? null; // why a request was rejected
    this.session.granted = outcome.granted ?? null;
    if (outcome.outcome === 'accepted') await this.join(outcome.sessionId);
    this.show();
    return outcome;
  }

  // Joins the signaling of an accepted session; what the agent sent so far arrives first.
  join(sessionId) {
    this.reset();
    this.sessionId = sessionId;
    const url = new URL(`/viewer/signal?session=${encodeURIComponent(sessionId)}`, location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(url);
    this.socket = socket;
    // One message at a time, in the agent's order.
    let chain = Promise.resolve();
    socket.onmessage = ({ data }) => {
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        return;
      }
      chain = chain.then(() => this.receive(message));
    };
    socket.onclose = () => {
      if (this.socket === socket) this.socket = null;
    };
    return new Promise((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(new Error('the signaling connection failed'));
    });
  }

  // The helper ends the session.
  end() {
    this.signal({ type: 'session.end', sessionId: this.sessionId, reason: 'USER' });
    this.session.ended = 'USER';
    this.close();
  }

  // One signaling message of the agent.
  async receive(message) {
    try {
      if (message.type === 'sdp.offer') {
        // A later offer of the same session is an ICE restart: same connection, new answer.
        const again = this.pc && this.pc.signalingState !== 'closed' && this.sessionId === message.sessionId;
        if (!again) {
          this.sessionId = message.sessionId;
          this.pc = this.createPeer();
          this.offerAt = Date.now();
        }
        await this.pc.setRemoteDescription(message.description);
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.offers += 1;
        this.signal({ type: 'sdp.answer', sessionId: this.sessionId, description: { type: answer.type, sdp: answer.sdp } });
        for (const candidate of this.pendingCandidates.splice(0)) await this.addCandidate(candidate);
      } else if (message.type === 'ice.candidate') {
        // Candidates may come before the offer.
        if (this.pc?.remoteDescription) await this.addCandidate(message.candidate);
        else this.pendingCandidates.push(message.candidate);
      } else if (message.type === 'session.end') {
        this.session.ended = message.reason ?? 'ended';
        this.close();
      } else if (message.type === 'error') {
        this.errors.push(`signaling: ${message.code}: ${message.message}`);
      }
    } catch (err) {
      this.errors.push(`${message.type}: ${err.message}`);
    }
    this.show();
  }

  addCandidate(candidate) {
    if (!candidate.candidate) return Promise.resolve();
    return this.pc.addIceCandidate(candidate);
  }

  // --- the peer connection

  createPeer() {
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate) return; // the agent knows no end-of-candidates message
      this.signal({ type: 'ice.candidate', sessionId: this.sessionId, candidate: candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      this.states.push(pc.connectionState);
      this.show();
    };
    pc.ontrack = ({ track, streams }) => {
      this.tracks.push({ kind: track.kind, id: track.id, streams: streams.map((s) => s.id) });
      if (track.kind === 'video') this.video.srcObject = new MediaStream([track]);
      else if (track.kind === 'audio') this.playSound(track);
    };
    pc.ondatachannel = ({ channel }) => this.keepChannel(channel);
    return pc;
  }

  // Sound plays in its own element, so that the video may stay muted for autoplay.
  playSound(track) {
    const element = this.audio.element || document.getElementById('sound') || new Audio();
    this.audio.element = element;
    element.srcObject = new MediaStream([track]);
    element.play().then(
      () => {
        this.audio.playing = true;
        this.audio.blocked = false;
        this.show();
      },
      () => {
        // The browser wants a click first.
        this.audio.blocked = true;
        this.show();
      },
    );
  }

  keepChannel(channel) {
    channel.binaryType = 'arraybuffer';
    const entry = {
      channel,
      options: {
        ordered: channel.ordered,
        maxRetransmits: channel.maxRetransmits,
        maxPacketLifeTime: channel.maxPacketLifeTime,
        protocol: channel.protocol,
        negotiated: channel.negotiated,
      },
      received: [],
      opened: false,
    };
    this.channels.set(channel.label, entry);
    const opened = () => {
      entry.opened = true;
      // The test sender of the WebRTC test echoes text; the agent speaks only DataMessages.
      if (!this.socket && typeof window.crvSignal === 'function') channel.send(`hello from the viewer on ${channel.label}`);
      this.show();
    };
    if (channel.readyState === 'open') opened();
    else channel.onopen = opened;
    channel.onclose = () => this.show();
    channel.onmessage = ({ data }) => this.onChannelMessage(channel.label, entry, data);
  }

  onChannelMessage(label, entry, data) {
    let message = null;
    if (typeof data !== 'string') {
      try {
        message = decode(new Uint8Array(data));
      } catch {
        message = null;
      }
    }
    if (!message || !message.body) {
      // Not a DataMessage with a body: kept as text (the test sender's greetings and echoes).
      entry.received.push(typeof data === 'string' ? data : new TextDecoder().decode(data));
      this.show();
      return;
    }
    this.onDataMessage(label, message);
  }

  onDataMessage(label, message) {
    const name = message.body;
    const body = message[name];
    this.counts[name] = (this.counts[name] || 0) + 1;
    switch (name) {
      case 'cursorPosition':
        Object.assign(this.cursor, { x: body.x, y: body.y, visible: body.visible });
        this.cursor.positions += 1;
        this.drawPointer();
        return; // far too many to keep
      case 'cursorShape':
        this.onCursorShape(body);
        break;
      case 'monitorList':
        this.monitors = { list: body.monitors, activeId: body.activeId };
        break;
      case 'clipboardData':
        this.clipboard.received.push(body.text);
        break;
      case 'pong': {
        const sentAt = this.pings.get(body.t);
        this.pings.delete(body.t);
        this.pongs.push({ t: body.t, rttMs: sentAt === undefined ? null : performance.now() - sentAt });
        break;
      }
      default:
        break;
    }
    const kept = name === 'cursorShape' ? { ...body, rgba: body.rgba.length } : body;
    this.messages.push({ label, body: name, [name]: kept, at: Date.now() });
    if (this.messages.length > KEPT_MESSAGES) this.messages.shift();
    this.show();
  }

  // --- the remote pointer

  onCursorShape(shape) {
    if (shape.rgba.length > 0) {
      if (shape.rgba.length !== shape.width * shape.height * 4) return;
      const canvas = document.createElement('canvas');
      canvas.width = shape.width;
      canvas.height = shape.height;
      const image = new ImageData(new Uint8ClampedArray(shape.rgba), shape.width, shape.height);
      canvas.getContext('2d').putImageData(image, 0, 0);
      this.cursor.shapes.set(shape.id, { canvas, hotX: shape.hotX, hotY: shape.hotY });
    }
    // An empty image names one sent before; an unknown id keeps the pointer as it is.
    if (this.cursor.shapes.has(shape.id)) this.cursor.shapeId = shape.id;
    this.drawPointer();
  }

  // The rectangle of the video's picture inside the element (the picture keeps its aspect).
  pictureRect() {
    const box = this.video.getBoundingClientRect();
    const vw = this.video.videoWidth;
    const vh = this.video.videoHeight;
    if (!vw || !vh || !box.width || !box.height) return null;
    const scale = Math.min(box.width / vw, box.height / vh);
    const width = vw * scale;
    const height = vh * scale;
    return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height, scale };
  }

  drawPointer() {
    const canvas = document.getElementById('pointer');
    if (!canvas) return;
    const box = this.video.getBoundingClientRect();
    if (canvas.width !== Math.round(box.width) || canvas.height !== Math.round(box.height)) {
      canvas.width = Math.round(box.width);
      canvas.height = Math.round(box.height);
    }
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    const rect = this.pictureRect();
    const shape = this.cursor.shapes.get(this.cursor.shapeId);
    // The remote pointer, once drawn, stands in for the local one over the picture.
    this.video.style.cursor = rect && shape && this.cursor.visible ? 'none' : '';
    if (!rect || !shape || !this.cursor.visible) return;
    const x = rect.left - box.left + (this.cursor.x / 65535) * rect.width;
    const y = rect.top - box.top + (this.cursor.y / 65535) * rect.height;
    const s = rect.scale;
    g.drawImage(shape.canvas, x - shape.hotX * s, y - shape.hotY * s, shape.canvas.width * s, shape.canvas.height * s);
  }

  // --- what the helper sends

  // Sends one DataMessage, e.g. sendMessage('control', {ping: {t: 1}}). False when the channel
  // is not open.
  sendMessage(label, message) {
    const entry = this.channels.get(label);
    if (!entry || entry.channel.readyState !== 'open') return false;
    entry.channel.send(encode(message));
    for (const name of Object.keys(message)) if (name !== 'seq') this.sent[name] = (this.sent[name] || 0) + 1;
    return true;
  }

  sendInput(name, body) {
    return this.sendMessage(CHANNEL_OF[name], { [name]: body });
  }

  ping() {
    const t = String(Date.now());
    this.pings.set(t, performance.now());
    this.sendMessage('control', { ping: { t } });
    return t;
  }

  refresh() {
    return this.sendMessage('control', { refreshRequest: {} });
  }

  selectMonitor(id) {
    return this.sendMessage('control', { selectMonitor: { id } });
  }

  audioToggle(enabled) {
    return this.sendMessage('control', { audioToggle: { enabled } });
  }

  specialAction(kind) {
    return this.sendMessage('control', { specialAction: { kind } });
  }

  sendClipboard(text) {
    this.clipboard.sent.push(text);
    return this.sendMessage('control', { clipboardData: { text } });
  }

  typeText(text) {
    return text.length > 0 && this.sendInput('textInput', { text });
  }

  // Pointer and keys in protocol terms: x, y in 0..65535 over the remote monitor.
  pointerMove(x, y) {
    return this.sendInput('pointerMove', { x, y });
  }

  pointerButton(button, down, x, y) {
    return this.sendInput('pointerButton', { button, down, x, y });
  }

  scroll(dx, dy) {
    return this.sendInput('scroll', { dx, dy });
  }

  // code: a KeyboardEvent.code such as "KeyA"; false when the key has no scan code.
  key(code, down) {
    const mapped = scanCode(code);
    return mapped !== null && this.sendInput('key', { ...mapped, down });
  }

  // Asks the agent for a keyframe (the browser sends a PLI). The transform that can ask is put on
  // the video receiver at the first request, so that plain viewing runs without it.
  async requestKeyframe() {
    if (!this.keyframeWorker) {
      const receiver = this.pc.getReceivers().find((r) => r.track.kind === 'video');
      const worker = new Worker('keyframe-worker.js');
      const ready = this.nextWorkerMessage(worker);
      receiver.transform = new RTCRtpScriptTransform(worker, { side: 'receiver' });
      await ready;
      this.keyframeWorker = worker;
    }
    const done = this.nextWorkerMessage(this.keyframeWorker);
    this.keyframeWorker.postMessage('keyframe');
    const result = await done;
    if (!result.ok) throw new Error(`keyframe request failed: ${result.error}`);
  }

  nextWorkerMessage(worker) {
    return new Promise((resolve) => worker.addEventListener('message', ({ data }) => resolve(data), { once: true }));
  }

  send(label, text) {
    this.channels.get(label).channel.send(text);
  }

  close() {
    this.pc?.close();
    this.socket?.close();
    this.socket = null;
    this.show();
  }

  // Forgets the previous session's connection before the next one.
  reset() {
    this.close();
    this.pc = null;
    this.channels = new Map();
    this.pendingCandidates = [];
    this.keyframeWorker = null;
    this.cursor.shapes.clear();
    this.cursor.shapeId = null;
    this.monitors = { list: [], activeId: null };
  }

  countFrames() {
    const onFrame = (now, meta) => {
      this.frames.count += 1;
      this.frames.firstAt ??= Date.now();
      this.frames.width = meta.width;
      this.frames.height = meta.height;
      if (this.frames.count % 30 === 1) this.show();
      this.video.requestVideoFrameCallback(onFrame);
    };
    this.video.requestVideoFrameCallback(onFrame);
  }

  // What the viewer received, from the browser's own statistics and the data channels.
  async report() {
    const stats = this.pc ? await this.pc.getStats() : new Map(); // none before the offer
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    const inbound = {};
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      const codec = byId.get(s.codecId) || {};
      inbound[s.kind] = {
        mimeType: codec.mimeType,
        sdpFmtpLine: codec.sdpFmtpLine,
        clockRate: codec.clockRate,
        channels: codec.channels,
        packetsReceived: s.packetsReceived,
        bytesReceived: s.bytesReceived,
        framesReceived: s.framesReceived,
        framesDecoded: s.framesDecoded,
        framesDropped: s.framesDropped,
        keyFramesDecoded: s.keyFramesDecoded,
        frameWidth: s.frameWidth,
        frameHeight: s.frameHeight,
        pliCount: s.pliCount,
        firCount: s.firCount,
        nackCount: s.nackCount,
        totalSamplesReceived: s.totalSamplesReceived,
      };
    });
    const channels = {};
    for (const [label, entry] of this.channels) {
      channels[label] = { ...entry.options, opened: entry.opened, readyState: entry.channel.readyState, received: entry.received };
    }
    const { shapes, ...cursor } = this.cursor;
    return {
      sessionId: this.sessionId,
      session: { ...this.session },
      connectionState: this.pc?.connectionState ?? 'none',
      states: this.states,
      offers: this.offers,
      offerAt: this.offerAt ?? null, // Date.now() of the session's first offer
      tracks: this.tracks,
      frames: { ...this.frames },
      inbound,
      channels,
      messages: this.messages,
      counts: { ...this.counts },
      sent: { ...this.sent },
      monitors: this.monitors,
      clipboard: this.clipboard,
      pongs: this.pongs,
      cursor: { ...cursor, shapeIds: [...shapes.keys()] },
      audio: { playing: this.audio.playing, blocked: this.audio.blocked },
      errors: this.errors,
    };
  }

  show() {
    if (this.onchange) this.onchange();
    if (!this.status) return;
    const lines = [];
    if (this.session.outcome) {
      const granted = this.session.granted;
      const { outcome, reason, ended } = this.session;
      lines.push(`session: ${outcome}${reason ? ` (${reason})` : ''}${ended ? `, ended (${ended})` : ''}` +
        (granted ? `; allowed: ${Object.keys(granted).filter((k) => granted[k]).join(', ') || 'viewing only'}` : ''));
    }
    lines.push(`connection: ${this.pc?.connectionState ?? 'none'}`,
      `frames shown: ${this.frames.count} (${this.frames.width}x${this.frames.height})`);
    for (const [label, entry] of this.channels) lines.push(`${label}: ${entry.channel.readyState}`);
    const pong = this.pongs[this.pongs.length - 1];
    if (pong && pong.rttMs !== null) lines.push(`round trip: ${pong.rttMs.toFixed(1)} ms`);
    if (this.audio.blocked) lines.push('sound: press "Play sound"');
    for (const e of this.errors) lines.push(`error: ${e}`);
    this.status.textContent = lines.join('\n');
  }
}

const DEFAULT_VIEWER = {
  userId: 'dev-helper',
  email: 'helper@corvane.test',
  displayName: 'Development helper',
  client: 'dev-viewer',
};

// --- the page's controls

function bindPage(viewer) {
  const $ = (id) => document.getElementById(id);
  const stage = $('stage');
  const video = viewer.video;

  // Where a pointer event falls on the remote monitor, 0..65535 each way; null off the picture.
  const remotePoint = (event) => {
    const rect = viewer.pictureRect();
    if (!rect) return null;
    const fx = (event.clientX - rect.left) / rect.width;
    const fy = (event.clientY - rect.top) / rect.height;
    const clamp = (f) => Math.round(Math.min(Math.max(f, 0), 1) * 65535);
    return { x: clamp(fx), y: clamp(fy), inside: fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1 };
  };

  video.addEventListener('pointermove', (event) => {
    const p = remotePoint(event);
    if (p && (p.inside || event.buttons)) viewer.pointerMove(p.x, p.y);
  });
  video.addEventListener('pointerdown', (event) => {
    const p = remotePoint(event);
    const button = BUTTON_OF[event.button];
    if (!p || !button) return;
    stage.focus();
    video.setPointerCapture(event.pointerId);
    viewer.pointerButton(button, true, p.x, p.y);
    event.preventDefault();
  });
  video.addEventListener('pointerup', (event) => {
    const p = remotePoint(event);
    const button = BUTTON_OF[event.button];
    if (!p || !button) return;
    viewer.pointerButton(button, false, p.x, p.y);
    event.preventDefault();
  });
  video.addEventListener('contextmenu', (event) => event.preventDefault());

  // The wheel in whole notches; the rest is carried to the next event.
  let wheelX = 0;
  let wheelY = 0;
  video.addEventListener('wheel', (event) => {
    event.preventDefault();
    const unit = event.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? 100 : event.deltaMode === WheelEvent.DOM_DELTA_LINE ? 3 : 1;
    wheelX += (event.deltaX / unit) * WHEEL_NOTCH;
    wheelY += (event.deltaY / unit) * WHEEL_NOTCH;
    const dx = Math.trunc(wheelX);
    const dy = Math.trunc(wheelY);
    if (dx === 0 && dy === 0) return;
    wheelX -= dx;
    wheelY -= dy;
    // The page scrolls down for a positive deltaY; the remote wheel turns up for a positive dy.
    viewer.scroll(dx, -dy);
  }, { passive: false });

  // Keys while the picture has the focus; what is held is let go when the focus leaves.
  const held = new Set();
  stage.addEventListener('keydown', (event) => {
    if (viewer.key(event.code, true)) {
      held.add(event.code);
      event.preventDefault();
    }
  });
  stage.addEventListener('keyup', (event) => {
    if (viewer.key(event.code, false)) event.preventDefault();
    held.delete(event.code);
  });
  stage.addEventListener('blur', () => {
    for (const code of held) viewer.key(code, false);
    held.clear();
  });

  new ResizeObserver(() => viewer.drawPointer()).observe(video);

  $('connect').addEventListener('submit', async (event) => {
    event.preventDefault();
    const wants = { control: $('want-control').checked, clipboard: $('want-clipboard').checked, audio: $('want-audio').checked };
    const deviceId = $('device').value;
    const target = deviceId ? { deviceId } : { supportId: $('support-id').value.trim(), code: $('code').value.trim() };
    $('connect-button').disabled = true;
    try {
      await viewer.connect(target, wants);
    } catch (err) {
      viewer.errors.push(`connect: ${err.message}`);
      viewer.show();
    } finally {
      $('connect-button').disabled = false;
    }
  });
  $('devices').addEventListener('click', async () => {
    const { agents } = await (await fetch('/dev/agents')).json();
    const select = $('device');
    select.replaceChildren(new Option('(none)', ''));
    for (const a of agents.filter((x) => x.kind === 'device')) select.add(new Option(a.hostId, a.hostId));
  });
  $('end').addEventListener('click', () => viewer.end());
  $('refresh').addEventListener('click', () => viewer.refresh());
  $('ping').addEventListener('click', () => viewer.ping());
  $('monitor').addEventListener('change', (event) => viewer.selectMonitor(Number(event.target.value)));
  $('audio-on').addEventListener('change', (event) => viewer.audioToggle(event.target.checked));
  $('ctrl-alt-del').addEventListener('click', () => viewer.specialAction(SPECIAL_CTRL_ALT_DEL));
  $('lock').addEventListener('click', () => viewer.specialAction(SPECIAL_LOCK));
  $('sound-blocked').addEventListener('click', () => viewer.audio.element?.play().then(() => {
    viewer.audio.blocked = false;
    viewer.audio.playing = true;
    viewer.show();
  }, () => {}));
  $('type').addEventListener('click', () => {
    if (viewer.typeText($('text').value)) $('text').value = '';
  });
  $('send-clipboard').addEventListener('click', () => viewer.sendClipboard($('clipboard-out').value));

  let shownMonitors = null;
  viewer.onchange = () => {
    $('session-tools').hidden = viewer.channels.size === 0;
    $('sound-blocked').hidden = !viewer.audio.blocked;
    const received = viewer.clipboard.received;
    if (received.length > 0) $('clipboard-in').value = received[received.length - 1];
    if (shownMonitors !== viewer.monitors) {
      shownMonitors = viewer.monitors;
      const select = $('monitor');
      select.replaceChildren(...viewer.monitors.list.map((m) =>
        new Option(`${m.id}: ${m.name || 'monitor'} ${m.width}x${m.height}${m.primary ? ' (primary)' : ''}`, String(m.id))));
      if (viewer.monitors.activeId !== null) select.value = String(viewer.monitors.activeId);
    }
  };
}

window.viewer = new Viewer(document.getElementById('screen'), document.getElementById('status'));
bindPage(window.viewer);
