'use strict';
// The pieces of the browser end-to-end test: the development service (it serves the viewer
// page), the sender program, and Chromium on the viewer page with the signaling between them.
// Everything started is put on an `owned` list that stopAll() ends, newest first.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '../../..');
const senderExe = process.env.CRV_E2E_SENDER_EXE ||
  path.join(root, 'build/linux/tests/e2e/sender/crv-e2e-sender');
const serviceMain = path.join(root, 'tools/dev-service/src/main.js');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Host candidates on 127.0.0.1, and as addresses rather than mDNS names.
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  // The page plays without a user gesture.
  '--autoplay-policy=no-user-gesture-required',
];

async function until(what, fn, limitMs = 15000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Ends a child with SIGTERM, or SIGKILL when it is still there after 5 s.
function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

async function stopAll(owned) {
  for (const stop of owned.splice(0).reverse()) await stop();
}

// The development service on a free port; resolves with its base URL.
function startService(owned) {
  const child = spawn(process.execPath, [serviceMain, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  owned.push(() => stopChild(child));
  child.stderr.resume();
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve({ url: m[1] });
    });
    child.once('exit', (code) => reject(new Error(`dev-service exited with ${code}`)));
  });
}

// The sender program. Its standard output is kept as `events` (every JSON line, signaling
// messages included), with the time each arrived (Date.now()) at the same index of `times`; its
// log lines as `log`.
function startSender(owned, args = []) {
  if (!fs.existsSync(senderExe)) throw new Error(`${senderExe} is missing: build the linux preset first`);
  const child = spawn(senderExe, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
  owned.push(() => {
    child.stdin.end();
    return stopChild(child);
  });
  const sender = {
    child,
    events: [],
    times: [],
    log: '',
    listeners: new Set(),
    write(message) {
      if (child.stdin.writable) child.stdin.write(`${JSON.stringify(message)}\n`);
    },
    // Calls fn for every signaling message, those already sent first.
    onSignal(fn) {
      for (const e of sender.events) if (e.type) fn(e);
      sender.listeners.add((e) => e.type && fn(e));
    },
    // The first event from index `from` on that matches.
    waitFor(what, match, limitMs = 15000, from = 0) {
      return until(what, () => sender.events.slice(from).find(match), limitMs).catch((err) => {
        const recent = sender.events.filter((e) => !e.type).slice(-15).map((e) => JSON.stringify(e));
        err.message += `\nlast sender events:\n${recent.join('\n')}\nsender log:\n${sender.log.slice(-3000)}`;
        throw err;
      });
    },
  };
  child.stderr.on('data', (d) => {
    sender.log += d;
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      event = { event: 'unreadable', line };
    }
    sender.events.push(event);
    sender.times.push(Date.now());
    for (const fn of sender.listeners) fn(event);
  });
  return sender;
}

// Chromium with a new empty profile; resolves with its browser context.
async function launchBrowser(owned) {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-e2e-chromium-'));
  owned.push(() => fs.rmSync(profile, { recursive: true, force: true }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  owned.push(() => context.close().catch(() => {}));
  return context;
}

// A page of `context` on the viewer page; connect() joins it to a sender's signaling.
async function openViewer(context, serviceUrl) {
  const page = context.pages().find((p) => p.url() === 'about:blank') || (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  let sender = null;
  await page.exposeFunction('crvSignal', (message) => sender?.write(message));
  // Every peer connection the page makes is kept, whatever the page does with it: the test reads
  // the browser's own view of the connection from it.
  await page.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    window.crvPeers = [];
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        window.crvPeers.push(this);
      }
    };
  });
  await page.goto(`${serviceUrl}/viewer/`);
  return {
    page,
    pageErrors,
    connect(to) {
      sender = to;
      // One message at a time, in the sender's order.
      let chain = Promise.resolve();
      to.onSignal((message) => {
        chain = chain.then(() => page.evaluate((m) => window.viewer.receive(m), message)).catch(() => {});
      });
    },
    report: () => page.evaluate(() => window.viewer.report()),
    send: (label, text) => page.evaluate(([l, x]) => window.viewer.send(l, x), [label, text]),
    requestKeyframe: () => page.evaluate(() => window.viewer.requestKeyframe()),
    // The newest peer connection as the browser sees it: how many the page made, its state, the
    // video decoded and the selected candidate pair.
    peer: () => page.evaluate(async () => {
      const pc = window.crvPeers.at(-1);
      if (!pc) return { peers: 0 };
      const stats = new Map();
      (await pc.getStats()).forEach((s) => stats.set(s.id, s));
      const all = [...stats.values()];
      const video = all.find((s) => s.type === 'inbound-rtp' && s.kind === 'video') || {};
      const transport = all.find((s) => s.type === 'transport') || {};
      const pair = stats.get(transport.selectedCandidatePairId);
      const end = (id) => {
        const c = stats.get(id);
        return c && { address: c.address, port: c.port, type: c.candidateType };
      };
      return {
        peers: window.crvPeers.length,
        connectionState: pc.connectionState,
        iceConnectionState: pc.iceConnectionState,
        framesDecoded: video.framesDecoded ?? 0,
        keyFramesDecoded: video.keyFramesDecoded ?? 0,
        selected: pair ? { local: end(pair.localCandidateId), remote: end(pair.remoteCandidateId) } : null,
      };
    }),
    closePage: () => page.close(),
  };
}

module.exports = { startService, startSender, launchBrowser, openViewer, stopAll, stopChild, until };
