'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { test, request } = require('./helpers');

const MAIN = path.resolve(__dirname, '../src/main.js');

// Runs main.js; resolves {child, port} once it printed its listening line, or {code, stderr} when
// it exits before. The test's after-hook kills a child that is still running.
function launch(t, args, env = {}) {
  const child = spawn(process.execPath, [MAIN, ...args], {
    env: { ...process.env, CORVANE_DEV_SERVICE_LOG: 'silent', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  return new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = /^dev-service listening on http:\/\/127\.0\.0\.1:(\d+)\n/.exec(stdout);
      if (m) resolve({ child, port: Number(m[1]), exited });
    });
    exited.then(({ code }) => resolve({ code, stderr, stdout }));
  });
}

test('runs with a config file on a free port and ends cleanly on SIGTERM and SIGINT', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-service-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      accounts: [{ email: 'only@corvane.test', password: 'pw', twoFactorCode: '4242' }],
    }),
  );

  for (const signal of ['SIGTERM', 'SIGINT']) {
    const { child, port, exited } = await launch(t, ['--port', '0', '--config', config]);
    assert.ok(port > 0);
    const login = await request(port, 'POST', '/v1/auth/login', {
      json: { client: 'desktop', email: 'only@corvane.test', password: 'pw' },
    });
    assert.equal(login.body.mfaRequired, true);
    const builtIn = await request(port, 'POST', '/v1/auth/login', {
      json: { client: 'desktop', email: 'dev@corvane.test', password: 'dev-password' },
    });
    assert.equal(builtIn.status, 401, 'the file replaces the built-in accounts');
    child.kill(signal);
    assert.deepEqual(await exited, { code: 0, signal: null }, signal);
  }
});

test('the port may come from the environment', async (t) => {
  const { child, port, exited } = await launch(t, [], { CORVANE_DEV_SERVICE_PORT: '0' });
  assert.ok(port > 0 && port !== 3000);
  child.kill('SIGTERM');
  await exited;
});

test('bad arguments and settings end it with a message and exit code 2', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-service-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const badSetting = path.join(dir, 'bad.json');
  fs.writeFileSync(badSetting, JSON.stringify({ supportCodeLifetimeSec: -1 }));
  const cases = [
    [['--config', badSetting], /supportCodeLifetimeSec must be a positive number/],
    [['--port', 'abc'], /port must be an integer/],
    [['--port'], /--port needs a value/],
    [['--verbose'], /unknown argument --verbose/],
    [['--config', '/nonexistent/config.json'], /reading the config file/],
  ];
  for (const [args, message] of cases) {
    const result = await launch(t, args);
    assert.equal(result.code, 2, args.join(' '));
    assert.match(result.stderr, message);
  }
});
