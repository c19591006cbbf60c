'use strict';
// A viewer that floods: the real agent in support mode on a test X server, the approver
// accepting with control granted, the viewer page in Chromium connected through the page's form;
// then, at a chosen rate from inside the page, PointerMove messages on "input", ClipboardData on
// "control" (against a clipboard another program holds meanwhile), or messages on a data channel
// the page opens itself, with a Ping on "control" every so often; or the same with the Windows
// agent under Wine. Shared by the flood end-to-end test and the flood benchmark.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startService, launchBrowser, stopChild, until } = require('./webrtc-harness');
const h = require('./session-harness');

const SCREEN = { width: 1280, height: 720 };
const GRANTED = { view: true, control: true, clipboard: false, audio: false };

// Starts everything (on `owned`) and connects one session, with control granted unless
// `control` is false and clipboard granted if `clipboard`; resolves with its pieces once the page
// shows decoded frames.
async function floodSession(owned, { env = {}, control = true, clipboard = false } = {}) {
  const service = await startService(owned);
  const { agent, approver, host, display } = await startLinuxAgent(owned, service, env);
  const viewer = await h.openPage(await launchBrowser(owned), service.url);
  const sessionId = await connect({ agent, approver, viewer, host, control, clipboard });
  return { agent, viewer, approver, service, sessionId, display };
}

// The Linux agent in support mode against `service`, on an X server of its own, with `env` added
// to its environment; resolves once its approver has it. `pid` is the agent's process.
async function startLinuxAgent(owned, service, env = {}) {
  const display = await h.startXvfb(owned, SCREEN);
  const home = h.tempHome(owned);
  const pipe = `\\\\.\\pipe\\corvane-vl-e2e-flood-${process.pid}-${Math.floor(Math.random() * 1e9)}`;
  const agent = h.startAgent(owned, ['--mode', 'support', '--pipe', pipe, '--parent-pid', String(process.pid),
    '--api', service.url], { LOCALAPPDATA: home, DISPLAY: display, ...env });
  const approver = h.startApprover(owned, pipe);
  const host = await supportHost(service, agent, 20000);
  await approver.find('the agent at the approver', (l) => l.event === 'support' && l.code === host.code);
  return { agent, approver, host, display, pid: agent.child.pid };
}

// The Windows agent of the mingw build in place of the Linux one: a copy alone in a folder, run
// under the Wine session `env` (wine-harness's startWineSession, on Wine's own screen) with the
// Windows approver. `pid` is the agent's own process, for its memory (Wine starts it apart from
// the launcher it was spawned as).
async function floodSessionOnWine(owned, env, buildDir, { control = true, clipboard = false } = {}) {
  const service = await startService(owned);
  const { agent, approver, host, pid } = await startWineAgent(owned, env, buildDir, service);
  const viewer = await h.openPage(await launchBrowser(owned), service.url);
  const sessionId = await connect({ agent, approver, viewer, host, control, clipboard });
  return { agent, viewer, approver, service, sessionId, pid };
}

// The Windows agent in support mode against `service`, as above, once its approver has it.
async function startWineAgent(owned, env, buildDir, service) {
  const { startWine, approverOf } = require('./wine-harness');
  const alone = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-flood-agent-'));
  owned.push(() => fs.rmSync(alone, { recursive: true, force: true }));
  const copy = path.join(alone, 'crv-agent.exe');
  fs.copyFileSync(path.join(buildDir, 'bin/crv-agent/crv-agent.exe'), copy);
  const pipe = `\\\\.\\pipe\\corvane-vl-e2e-flood-${process.pid}-${Math.floor(Math.random() * 1e9)}`;
  const agent = startWine(owned, { ...env, CORVANE_DEV: '1' }, copy,
    ['--mode', 'support', '--pipe', pipe, '--api', service.url], { cwd: alone });
  const host = await supportHost(service, agent, 60000);
  const approver = approverOf(startWine(owned, env, path.join(buildDir, 'tests/approver/crv-approver.exe'),
    ['--pipe', pipe]));
  await approver.find('the agent at the approver', (l) => l.event === 'support' && l.code === host.code);
  const pid = Number(execFileSync('pgrep', ['-f', `^${copy}`]).toString().split('\n')[0]);
  return { agent, approver, host, pid };
}

async function supportHost(service, agent, limitMs) {
  return until('the support code', async () => {
    if (agent.child.exitCode !== null) throw h.withAgentLog(new Error('the agent has ended'), agent);
    const { agents } = await h.json(`${service.url}/dev/agents`);
    return agents.find((a) => a.kind === 'support-host' && a.code);
  }, limitMs);
}

// The viewer asks for the session through the page's form, the approver accepts it with control
// and clipboard granted or not; resolves with the session id once the page shows decoded frames.
async function connect({ agent, approver, viewer, host, control, clipboard }) {
  const request = await h.requestSupportSession(viewer, approver, host, { ...GRANTED, control, clipboard });
  let last = null;
  await viewer.until('decoded frames and both channels open', (r) => {
    if (agent.child.exitCode !== null || agent.child.signalCode !== null) throw new Error('the agent has ended');
    last = r;
    return r.sessionId === request.session_id && r.inbound.video?.framesDecoded >= 5 &&
      r.channels.input?.readyState === 'open' && r.channels.control?.readyState === 'open';
  }, 45000).catch((err) => {
    const { channels, connectionState, frames, errors } = last ?? {};
    err.message += `\nviewer: ${JSON.stringify({ channels, connectionState, frames, errors })}`;
    throw h.withAgentLog(err, agent);
  });
  return request.session_id;
}

// What a flood sends: PointerMove on "input" ('input'), ClipboardData of `bytes` characters on
// "control" ('clipboard'; the agent's channels take messages of up to 64 KiB whole, the message's
// framing included), or `bytes`-byte messages on a channel the page opens itself, labelled
// "side door" ('channel'). Sends `rate` messages a second for `seconds`, in batches every 10 ms,
// and a Ping on "control" every `pingEveryMs`. Resolves when the flood is over with what the page
// saw: messages sent, sends refused, the largest bufferedAmount of the flooded channel and its
// value at the end, the flooded channel's readyState then, and for each Ping its t, when it was
// sent (ms into the flood) and when its Pong came (null if not yet).
async function flood(viewer, { rate = 20000, seconds = 5, pingEveryMs = 500, kind = 'input', bytes = 1024 } = {}) {
  return viewer.page.evaluate(([ratePerSecond, durationMs, pingMs, what, size]) => new Promise((resolve) => {
    const v = window.viewer;
    const { encode } = window.CrvDataMessage;
    // Every message differs from the one before it (positions sweep the screen).
    const moves = [];
    let input;
    if (what === 'input') {
      input = v.channels.get('input').channel;
      for (let i = 0; i < 1024; i++) moves.push(encode({ pointerMove: { x: (i * 64) % 65536, y: (i * 37) % 65536 } }));
    } else if (what === 'clipboard') {
      input = v.channels.get('control').channel;
      for (let i = 0; i < 16; i++) moves.push(encode({ clipboardData: { text: String.fromCharCode(97 + i).repeat(size) } }));
    } else {
      input = v.pc.createDataChannel('side door');
      for (let i = 0; i < 16; i++) moves.push(new Uint8Array(size).fill(i));
    }
    window.crvFlooded = input; // for what is left of it afterwards
    const start = performance.now();
    const pings = [];
    const stats = { sent: 0, refused: 0, maxBuffered: 0 };
    let due = 0;
    let nextPing = 0;
    const tick = () => {
      const now = performance.now() - start;
      if (now >= durationMs) {
        clearInterval(timer);
        stats.bufferedAtEnd = input.bufferedAmount;
        stats.readyStateAtEnd = input.readyState;
        for (const p of pings) {
          const pong = v.pongs.find((x) => x.t === p.t);
          p.answeredDuring = pong !== undefined;
        }
        resolve({ ...stats, pings, seconds: now / 1000 });
        return;
      }
      if (now >= nextPing) {
        nextPing += pingMs;
        const t = v.ping();
        pings.push({ t, atMs: Math.round(now) });
      }
      const target = Math.floor((now * ratePerSecond) / 1000);
      for (; due < target; due++) {
        try {
          input.send(moves[due % moves.length]);
          stats.sent++;
        } catch {
          stats.refused++;
        }
      }
      stats.maxBuffered = Math.max(stats.maxBuffered, input.bufferedAmount);
    };
    const timer = setInterval(tick, 10);
  }), [rate, seconds * 1000, pingEveryMs, kind, bytes]);
}

// Another program holds the clipboard for `seconds` (tests/clipboard-holder): on Linux on
// `display`, or under the Wine session `wineEnv` with the Windows build's holder. Resolves once
// it holds; `released` resolves when it has let go.
async function holdClipboard(owned, seconds, { display, wineEnv, buildDir } = {}) {
  let program;
  if (wineEnv) {
    const { startWine } = require('./wine-harness');
    program = startWine(owned, wineEnv, path.join(buildDir, 'tests/clipboard-holder/crv-clipboard-holder.exe'), [String(seconds)]);
  } else {
    const exe = process.env.CRV_CLIPBOARD_HOLDER_EXE || path.join(__dirname, '../../../build/linux/tests/clipboard-holder/crv-clipboard-holder');
    const child = spawn(exe, [String(seconds)], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
    program = { child, lines: [], log: '' };
    readline.createInterface({ input: child.stdout }).on('line', (line) => program.lines.push(line));
    child.stderr.on('data', (d) => {
      program.log += d;
    });
    owned.push(() => stopChild(child));
  }
  await until('the clipboard held', () => {
    if (program.child.exitCode !== null) throw new Error(`the clipboard holder ended:\n${program.log}`);
    return program.lines.some((l) => l.trim() === 'held');
  }, 60000);
  const released = until('the clipboard released', () => program.lines.some((l) => l.trim() === 'released'), (seconds + 60) * 1000);
  released.catch(() => {}); // awaited by those who care
  return { released };
}

// The memory of the agent (or of the process `pid`) from /proc: VmHWM (peak resident) and VmRSS,
// in KiB.
function agentMemory(agent, pid = agent.child.pid) {
  const { hwmKiB, rssKiB } = h.processUsage(pid);
  return { hwmKiB, rssKiB };
}

module.exports = {
  floodSession, floodSessionOnWine, startLinuxAgent, startWineAgent, supportHost, connect, flood, holdClipboard, agentMemory,
  SCREEN,
};
