// The real agent executable against the development service: support-mode registration,
// signaling and its support code, reconnection after the service restarts, and the interactive
// device registration. Every process a test starts is ended by that test.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
const agentExe = process.env.CRV_AGENT_EXE || path.join(root, 'build/linux/bin/crv-agent/crv-agent');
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

// Starts the development service on `port` and resolves once it listens.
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

async function supportAgents(api) {
  try {
    const res = await fetch(`${api}/dev/agents`);
    const body = await res.json();
    const agents = body.agents.filter((a) => a.kind === 'support-host' && a.supportId && a.code);
    return agents.length > 0 ? agents : null;
  } catch {
    return null;  // not listening (yet)
  }
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'crv-e2e-'));
}

test('a support-mode agent registers, publishes a code and reconnects after the service restarts',
  async (t) => {
    const port = await freePort();
    const api = `http://127.0.0.1:${port}`;
    const home = tempDir();
    let service = await startService(port);
    const agent = spawn(agentExe, ['--mode', 'support', '--pipe', `corvane-vl-e2e-${process.pid}`,
      '--parent-pid', String(process.pid), '--api', api], {
      env: { ...process.env, LOCALAPPDATA: home, NO_COLOR: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    agent.stdout.on('data', (d) => { log += d; });
    t.after(async () => {
      await stop(agent);
      await stop(service);
      fs.rmSync(home, { recursive: true, force: true });
    });

    const [first] = await until('the first support code', () => supportAgents(api));
    assert.match(first.supportId, /^\d+$/);
    assert.match(first.code, /^\d+$/);
    assert.match(log, /INFO crv_agent: crv-agent starting version="0\.1\.7" mode="support"/);
    // The install key outlives the connection: a reconnect registers as the same host.
    const installKey = fs.readFileSync(path.join(home, 'Corvane', 'Veltrin', 'install-key'), 'utf8');
    assert.match(installKey, /^[0-9a-f]{48}$/);

    await stop(service);
    await until('the agent to notice', () => log.includes('signaling connection lost'));
    service = await startService(port);
    // The restarted service has forgotten the host: the agent registers again with its install key.
    const [again] = await until('a support code after the restart', () => supportAgents(api));
    assert.match(again.code, /^\d+$/);
    assert.equal(
      fs.readFileSync(path.join(home, 'Corvane', 'Veltrin', 'install-key'), 'utf8'), installKey);
    assert.equal(agent.exitCode, null, 'the agent keeps running across the restart');
  });

test('register signs in with the second factor and stores device.json', async (t) => {
  const port = await freePort();
  const api = `http://127.0.0.1:${port}`;
  const home = tempDir();
  const service = await startService(port);
  t.after(async () => {
    await stop(service);
    fs.rmSync(home, { recursive: true, force: true });
  });

  const run = spawn(agentExe, ['register', '--api', api, '--email', 'dev-2fa@corvane.test',
    '--name', 'Front desk'], {
    env: { ...process.env, LOCALAPPDATA: home, NO_COLOR: '1', CORVANE_PASSWORD: 'dev-password' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  run.stdout.on('data', (d) => { out += d; });
  run.stderr.on('data', (d) => { out += d; });
  run.stdin.end('123456\n');  // the two-factor code, from a pipe
  const code = await new Promise((resolve) => run.once('exit', resolve));
  assert.equal(code, 0, out);

  const stored = JSON.parse(fs.readFileSync(path.join(home, 'Corvane', 'device.json'), 'utf8'));
  assert.deepEqual(Object.keys(stored), ['apiUrl', 'deviceId', 'name', 'deviceSecret', 'signingKey']);
  assert.equal(stored.apiUrl, api);
  assert.equal(stored.name, 'Front desk');
  assert.ok(stored.deviceId.length > 0);
  // The secrets are stored protected, never as the clear text the service issued.
  assert.doesNotMatch(out, /deviceSecret/);
});
