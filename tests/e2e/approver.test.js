// The approver path over the real pipe: the development service, the real agent in support mode
// and tests/approver (the real agent client) standing in for the person at the desktop. Every
// process a test starts is ended by that test.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '../..');
const agentExe = process.env.CRV_AGENT_EXE || path.join(root, 'build/linux/bin/crv-agent/crv-agent');
const approverExe =
  process.env.CRV_APPROVER_EXE || path.join(root, 'build/linux/tests/approver/crv-approver');
const serviceMain = path.join(root, 'tools/dev-service/src/main.js');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startService(port) {
  const child = spawn(process.execPath, [serviceMain, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('listening on')) resolve(child);
    });
    child.once('exit', (code) => reject(new Error(`dev-service exited with ${code}`)));
  });
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

async function until(what, fn, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function postJson(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// The approver process: its output lines as parsed objects, its commands with their replies.
class Approver {
  constructor(pipe) {
    this.child = spawn(approverExe, ['--pipe', pipe], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.nextId = 1;
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(JSON.parse(line));
    });
  }

  // The first output line not taken yet that satisfies `match`. Lines are taken one by one: the
  // agent's two groups of pushes arrive in either order.
  async take(what, match) {
    const found = await until(what, () => {
      const at = this.lines.findIndex(match);
      return at < 0 ? null : { at };
    });
    return this.lines.splice(found.at, 1)[0];
  }

  async command(fields) {
    const id = this.nextId++;
    this.child.stdin.write(`${JSON.stringify({ id, ...fields })}\n`);
    return this.take(`the reply to ${fields.command}`, (l) => l.reply === id);
  }

  stop() {
    return stop(this.child);
  }
}

const viewer = { userId: 'u-e2e', email: 'viewer@corvane.test', displayName: 'E2E Viewer', client: 'web' };
const wants = { control: true, clipboard: true, audio: true };

test('the approver sees the support code, decides session requests and refreshes the code', async (t) => {
  const port = await freePort();
  const api = `http://127.0.0.1:${port}`;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-e2e-'));
  const pipe = `\\\\.\\pipe\\corvane-vl-e2e-approver-${process.pid}`;
  const service = await startService(port);
  const agent = spawn(agentExe, ['--mode', 'support', '--pipe', pipe, '--parent-pid',
    String(process.pid), '--api', api], {
    env: { ...process.env, LOCALAPPDATA: home, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  agent.stdout.on('data', (d) => { log += d; });
  let approver = null;
  t.after(async () => {
    if (approver) await approver.stop();
    await stop(agent);
    await stop(service);
    fs.rmSync(home, { recursive: true, force: true });
  });

  const host = await until('the support code', async () => {
    try {
      const { agents } = await (await fetch(`${api}/dev/agents`)).json();
      return agents.find((a) => a.kind === 'support-host' && a.code) || null;
    } catch {
      return null;
    }
  });
  const request = () => postJson(`${api}/dev/sessions`, { supportId: host.supportId, code: host.code, viewer, wants });

  // Nobody at the pipe: nobody can approve.
  const unattended = await request();
  assert.equal(unattended.status, 200, JSON.stringify(unattended.body));
  assert.equal(unattended.body.outcome, 'rejected');
  assert.equal(unattended.body.reason, 'NO_APPROVER');

  approver = new Approver(pipe);
  const support = await approver.take('the support code at the approver',
    (l) => l.event === 'support' && l.code === host.code);
  assert.equal(support.support_id, host.supportId);
  assert.equal(support.connected, true);
  const status = await approver.take('the agent status', (l) => l.event === 'status' && l.status);
  assert.equal(status.status.mode, 2);

  // A pending request is pushed again with every change of the support state: wait for a new one.
  const seen = new Set(['']);
  const approval = async () => {
    const a = await approver.take('an approval request',
      (l) => l.event === 'approval' && !seen.has(l.session_id));
    seen.add(a.session_id);
    assert.equal(a.mode, 2);
    assert.deepEqual(a.viewer, { user_id: viewer.userId, display_name: viewer.displayName, email: viewer.email, client: viewer.client });
    assert.deepEqual(a.wanted, { view: true, ...wants });
    return a;
  };

  // Declined at the desktop.
  const declined = request();
  const first = await approval();
  const declineReply = await approver.command({ command: 'decline', session_id: first.session_id });
  assert.equal(declineReply.body, 'AgentStatus', JSON.stringify(declineReply));
  const declinedOutcome = await declined;
  assert.deepEqual(declinedOutcome.body, { outcome: 'rejected', sessionId: first.session_id, reason: 'DECLINED' });

  // Accepted with less than the viewer wanted: the service sees exactly what was granted.
  const accepted = request();
  const second = await approval();
  const acceptReply = await approver.command({
    command: 'accept',
    session_id: second.session_id,
    granted: { view: true, control: true, clipboard: false, audio: true },
  });
  assert.equal(acceptReply.body, 'AgentStatus', JSON.stringify(acceptReply));
  const acceptedOutcome = await accepted;
  assert.equal(acceptedOutcome.body.outcome, 'accepted', JSON.stringify(acceptedOutcome.body));
  const granted = { control: true, clipboard: false, audio: true };
  assert.deepEqual(acceptedOutcome.body.granted, granted);
  const { messages } = await (await fetch(`${api}/dev/agents/${host.hostId}/messages?after=0`)).json();
  const accepts = messages.filter((m) => m.message.type === 'session.accept');
  assert.deepEqual(accepts.map((m) => m.message), [{ type: 'session.accept', sessionId: second.session_id, granted }]);

  // A fresh code asked for at the desktop reaches the approver.
  const refreshReply = await approver.command({ command: 'refresh' });
  assert.equal(refreshReply.body, 'AgentStatus', JSON.stringify(refreshReply));
  const fresh = await approver.take('a fresh support code',
    (l) => l.event === 'support' && l.code !== host.code);
  assert.equal(fresh.support_id, host.supportId);
  assert.equal(agent.exitCode, null, log);
});
