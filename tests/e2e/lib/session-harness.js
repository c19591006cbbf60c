'use strict';
// The pieces of the main-road test: a test X server whose screen the agent captures and whose
// input it drives, a window on it that reports what input arrived, the X clipboard, the real
// agent, the approver on its pipe, and the viewer page in Chromium joined through the
// development service's own signaling. Everything started goes on the `owned` list of
// webrtc-harness's stopAll().

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { stopChild, until } = require('./webrtc-harness');

const root = path.resolve(__dirname, '../../..');
const agentExe = process.env.CRV_AGENT_EXE || path.join(root, 'build/linux/bin/crv-agent/crv-agent');
const approverExe = process.env.CRV_APPROVER_EXE || path.join(root, 'build/linux/tests/approver/crv-approver');

// What this machine lacks for the test, or null.
function missingTools({ chromiumOnly = false } = {}) {
  if (!fs.existsSync('/usr/bin/chromium')) return 'Chromium (/usr/bin/chromium) is not installed';
  if (chromiumOnly) return null;
  for (const [tool, args] of [['Xvfb', ['-help']], ['xev', ['-help']], ['xclip', ['-version']]]) {
    if (spawnSync(tool, args, { stdio: 'ignore' }).error) return `${tool} is not installed`;
  }
  return null;
}

function requireBuilt(exe) {
  if (!fs.existsSync(exe)) throw new Error(`${exe} is missing: build the linux preset first`);
}

// An X server of the test's own; resolves with its DISPLAY value. It stays as it is when its last
// client leaves, as a desktop's does: by default Xvfb resets then, and a client that connects
// meanwhile (the agent's next session) is turned away.
async function startXvfb(owned, { width = 1280, height = 720 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', `${width}x${height}x24`],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  owned.push(() => stopChild(child));
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  let number = '';
  child.stdio[3].on('data', (d) => {
    number += d;
  });
  await until('Xvfb to name its display', () => number.includes('\n') || child.exitCode !== null, 10000);
  if (!number.trim()) throw new Error(`Xvfb did not start:\n${log}`);
  return `:${number.trim()}`;
}

// A window over the whole screen that prints the X events it gets (xev). Without a window
// manager the focus follows the pointer, so keys reach it while the pointer is over it.
async function startInputWatch(owned, display, { width = 1280, height = 720 } = {}) {
  const child = spawn('xev', ['-geometry', `${width}x${height}+0+0`, '-name', 'crv-e2e-input'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display } });
  owned.push(() => stopChild(child));
  child.stderr.resume();
  const watch = {
    events: [], // {type, at (Date.now() when its line came), x, y, rootX, rootY, button, keycode, keysym}
    since(mark, type) {
      return watch.events.slice(mark).filter((e) => !type || e.type === type);
    },
  };
  // xev prints an event as a header line ("KeyPress event, ...") and indented lines with its
  // fields; it writes the blank line between events before the next one, so an event is taken
  // at its header and filled in as its lines arrive.
  let current = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const header = /^(\w+) event/.exec(line);
    if (header) {
      current = { type: header[1], at: Date.now() };
      watch.events.push(current);
      return;
    }
    if (!current) return;
    const at = /\((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)/.exec(line);
    if (at) Object.assign(current, { x: +at[1], y: +at[2], rootX: +at[3], rootY: +at[4] });
    const button = /button (\d+),/.exec(line);
    if (button) current.button = +button[1];
    const key = /keycode (\d+) \(keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(line);
    if (key) Object.assign(current, { keycode: +key[1], keysym: key[2] });
  });
  await until('the input window to appear', () => watch.events.some((e) => e.type === 'MapNotify' || e.type === 'Expose'), 10000);
  return watch;
}

// The X clipboard: read it, or own it with a text (the owner runs until it is stopped or
// another client takes the clipboard).
function readClipboard(display) {
  const run = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, timeout: 5000 });
  return run.status === 0 ? run.stdout.toString('utf8') : null;
}

function ownClipboard(owned, display, text) {
  const child = spawn('xclip', ['-quiet', '-i', '-selection', 'clipboard'],
    { stdio: ['pipe', 'ignore', 'ignore'], env: { ...process.env, DISPLAY: display } });
  owned.push(() => stopChild(child));
  child.stdin.end(text);
  return child;
}

// The agent executable; `log` collects its output.
function startAgent(owned, args, env) {
  requireBuilt(agentExe);
  const child = spawn(agentExe, args, {
    env: { ...process.env, NO_COLOR: '1', CORVANE_DEV: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const agent = { child, log: '' };
  child.stdout.on('data', (d) => {
    agent.log += d;
  });
  child.stderr.on('data', (d) => {
    agent.log += d;
  });
  owned.push(() => stopChild(child));
  return agent;
}

// An error with what the agent printed and how it ended, for a failure message.
function withAgentLog(err, agent) {
  const { exitCode, signalCode } = agent.child;
  const ended = exitCode !== null || signalCode !== null ? `the agent ended (${exitCode ?? signalCode})\n` : '';
  err.message += `\n${ended}agent log:\n${agent.log.slice(-4000)}`;
  return err;
}

// `crv-agent register` with the development account (no second factor).
function registerDevice(api, env) {
  requireBuilt(agentExe);
  const run = spawnSync(agentExe, ['register', '--api', api, '--email', 'dev@corvane.test', '--name', 'E2E desk'], {
    env: { ...process.env, NO_COLOR: '1', CORVANE_PASSWORD: 'dev-password', ...env },
    input: '',
    timeout: 30000,
  });
  if (run.status !== 0) throw new Error(`register failed (${run.status}):\n${run.stdout}${run.stderr}`);
  const stored = JSON.parse(fs.readFileSync(path.join(env.LOCALAPPDATA, 'Corvane', 'device.json'), 'utf8'));
  return stored.deviceId;
}

// The stand-in for the person at the desktop (tests/approver): its output lines, its commands
// with their replies.
function startApprover(owned, pipe) {
  requireBuilt(approverExe);
  const child = spawn(approverExe, ['--pipe', pipe], { stdio: ['pipe', 'pipe', 'pipe'] });
  const approver = {
    lines: [],
    log: '',
    nextId: 1,
    // The first line at or after `from` that matches.
    find(what, match, from = 0, limitMs = 15000) {
      return until(what, () => approver.lines.slice(from).find(match), limitMs);
    },
    async command(fields) {
      const id = approver.nextId++;
      child.stdin.write(`${JSON.stringify({ id, ...fields })}\n`);
      const reply = await approver.find(`the reply to ${fields.command}`, (l) => l.reply === id);
      if (reply.error) throw new Error(`${fields.command}: ${reply.error.code}: ${reply.error.message}`);
      return reply;
    },
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      approver.lines.push(JSON.parse(line));
    } catch {
      approver.log += `${line}\n`;
    }
  });
  child.stderr.on('data', (d) => {
    approver.log += d;
  });
  owned.push(() => {
    child.stdin.end();
    return stopChild(child);
  });
  return approver;
}

// The viewer page on its own (its own signaling, no test hooks): the test uses the page's form
// to connect and window.viewer for the rest.
async function openPage(context, serviceUrl) {
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(`${serviceUrl}/viewer/`);
  const call = (method, ...args) => page.evaluate(([m, a]) => window.viewer[m](...a), [method, args]);
  return {
    page,
    pageErrors,
    call,
    report: () => page.evaluate(() => window.viewer.report()),
    // Waits until report() satisfies fn; resolves with that report.
    until: (what, fn, limitMs = 15000) => until(what, async () => {
      const r = await page.evaluate(() => window.viewer.report());
      return fn(r) ? r : null;
    }, limitMs),
  };
}

// The viewer asks for a support session through the page's form, with the support id and code
// of `host` and control wanted unless `wantControl` is false; the approver accepts the request
// that comes after the click with `granted`. Resolves with the approval request.
async function requestSupportSession(viewer, approver, host, granted, { wantControl = true } = {}) {
  const { page } = viewer;
  await page.selectOption('#device', '');
  await page.fill('#support-id', host.supportId);
  await page.fill('#code', host.code);
  if (wantControl) await page.check('#want-control');
  const mark = approver.lines.length;
  await page.click('#connect-button');
  const request = await approver.find('the approval request', (l) => l.event === 'approval' && l.session_id, mark);
  await approver.command({ command: 'accept', session_id: request.session_id, granted });
  return request;
}

async function json(url, body) {
  const res = await fetch(url, body === undefined ? {} : {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return res.json();
}

// What the process `pid` holds now, from /proc: open descriptors, threads, and its resident
// memory now and at its peak (VmRSS, VmHWM) in KiB.
function processUsage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  return {
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    threads: field('Threads'),
    rssKiB: field('VmRSS'),
    hwmKiB: field('VmHWM'),
  };
}

// The names of the process's threads, for a failure message.
function threadNames(pid) {
  const tasks = `/proc/${pid}/task`;
  return fs.readdirSync(tasks).map((t) => {
    try {
      return fs.readFileSync(`${tasks}/${t}/comm`, 'utf8').trim();
    } catch {
      return '?';
    }
  }).sort();
}

function tempHome(owned) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-e2e-session-'));
  owned.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

module.exports = {
  missingTools,
  startXvfb,
  startInputWatch,
  readClipboard,
  ownClipboard,
  startAgent,
  withAgentLog,
  registerDevice,
  startApprover,
  openPage,
  requestSupportSession,
  processUsage,
  threadNames,
  json,
  tempHome,
};
