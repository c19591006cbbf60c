'use strict';

const assert = require('node:assert/strict');
const {
  test,
  startService,
  connectAgent,
  registerSupportHost,
  registerDevice,
  supportHello,
  onlineSupportHost,
} = require('./helpers');

test('a support host gets hello.ok, then a support code; refresh gives another code', async (t) => {
  const { port } = await startService(t, { supportCodeLifetimeSec: 600 });
  const before = Date.now();
  const { agent, code } = await onlineSupportHost(t, port);

  assert.deepEqual(Object.keys(code), ['type', 'supportId', 'code', 'expiresAt']);
  assert.match(code.supportId, /^[1-9]\d{8}$/);
  assert.match(code.code, /^\d{6}$/);
  assert.ok(Number.isInteger(code.expiresAt));
  assert.ok(code.expiresAt >= before + 600_000 && code.expiresAt <= Date.now() + 600_000);

  agent.send({ type: 'support.refresh' });
  const refreshed = await agent.next('support.code');
  assert.equal(refreshed.supportId, code.supportId);
  assert.notEqual(refreshed.code, code.code);
});

test('a lapsed support code is replaced without being asked', async (t) => {
  const { port } = await startService(t, { supportCodeLifetimeSec: 0.2 });
  const { agent, code } = await onlineSupportHost(t, port);
  const next = await agent.next('support.code');
  assert.notEqual(next.code, code.code);
  assert.ok(next.expiresAt > code.expiresAt);
});

test('a device says hello with the credentials of its registration', async (t) => {
  const { port } = await startService(t);
  const { deviceId, deviceSecret } = await registerDevice(port);
  const agent = connectAgent(t, port);
  await agent.opened;
  agent.send({
    type: 'hello',
    protocolVersion: 1,
    kind: 'device',
    deviceId,
    deviceSecret,
    agentVersion: '0.1.7',
  });
  assert.deepEqual(await agent.next(), { type: 'hello.ok' });
});

test('a refused hello gets its error message, then the connection closes', async (t) => {
  const { port } = await startService(t, { outdatedAgentVersions: ['0.1.6'] });
  const stale = await registerSupportHost(port, 'k'.repeat(40));
  const current = await registerSupportHost(port, 'k'.repeat(40)); // makes stale's secret invalid
  const cases = [
    ['wrong secret', supportHello({ ...current, hostSecret: 'nope' }), 'UNAUTHORIZED'],
    ['secret replaced by a later registration', supportHello(stale), 'UNAUTHORIZED'],
    ['unknown host', supportHello({ supportHostId: 'nobody', hostSecret: 'x' }), 'UNAUTHORIZED'],
    ['device credentials of a support host', { ...supportHello(current), kind: 'device' }, 'UNAUTHORIZED'],
    ['outdated agent', supportHello(current, '0.1.6'), 'AGENT_OUTDATED'],
    ['other protocol version', { ...supportHello(current), protocolVersion: 2 }, 'UNSUPPORTED_PROTOCOL'],
    ['first message not a hello', { type: 'support.refresh' }, 'HELLO_REQUIRED'],
    ['first message not JSON', '{"type":"hello"', 'HELLO_REQUIRED'],
  ];
  for (const [what, hello, code] of cases) {
    const agent = connectAgent(t, port);
    await agent.opened;
    agent.send(hello);
    const error = await agent.next('error');
    assert.equal(error.code, code, what);
    assert.equal(typeof error.message, 'string', what);
    assert.equal((await agent.closed).code, 1008, what);
  }
});

test('a second connection of the same host replaces the first', async (t) => {
  const { port, service } = await startService(t);
  const { agent: first, registered } = await onlineSupportHost(t, port);
  const second = connectAgent(t, port);
  await second.opened;
  second.send(supportHello(registered));
  await second.next('hello.ok');
  assert.equal((await first.closed).code, 4000);
  assert.equal(service.hub.agents.get(registered.supportHostId).ws.readyState, 1);
});

test('only /signal upgrades, and only for loopback origins', async (t) => {
  const { port } = await startService(t);
  const cases = [
    [{ path: '/other' }, /404/],
    [{ headers: { origin: 'https://attacker.example' } }, /403/],
  ];
  for (const [options, status] of cases) {
    const agent = connectAgent(t, port, options);
    await assert.rejects(agent.opened, status);
  }
  const local = connectAgent(t, port, { headers: { origin: `http://localhost:${port}` } });
  await local.opened;
});
