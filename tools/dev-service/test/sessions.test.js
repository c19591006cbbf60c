'use strict';

const assert = require('node:assert/strict');
const {
  test,
  DEV_KEY,
  VIEWER,
  startService,
  request,
  connectAgent,
  registerDevice,
  onlineSupportHost,
  openTicket,
} = require('./helpers');
const { SessionManager } = require('../src/sessions');
const { createLogger } = require('../src/log');
const { resolveConfig } = require('../src/config');
const { loadTicketKey } = require('../src/ticket');

const ALL = { control: true, clipboard: true, audio: true };

// Starts POST /dev/sessions without awaiting it: the answer comes after the agent decides.
function requestSession(port, body) {
  return request(port, 'POST', '/dev/sessions', { json: { viewer: VIEWER, wants: ALL, ...body } });
}

test('a wrong support ID or code is refused; blanks and dashes in the right ones are not', async (t) => {
  const { port } = await startService(t);
  const { agent, code } = await onlineSupportHost(t, port);
  const otherCode = code.code === '000000' ? '000001' : '000000';
  const cases = [
    [code.supportId, otherCode],
    ['100000000', code.code],
    [code.supportId, ''],
  ];
  for (const [supportId, c] of cases) {
    const res = await requestSession(port, { supportId, code: c });
    assert.deepEqual([res.status, res.body.code], [403, 'INVALID_CODE'], `${supportId} ${c}`);
  }
  const spaced = code.supportId.replace(/(\d{3})(?=\d)/g, '$1 ');
  const dashed = `${code.code.slice(0, 3)}-${code.code.slice(3)}`;
  const pending = requestSession(port, { supportId: spaced, code: dashed });
  const incoming = await agent.next('session.incoming');
  agent.send({ type: 'session.reject', sessionId: incoming.sessionId, reason: 'DECLINED' });
  assert.equal((await pending).body.outcome, 'rejected');
});

test('accepting a request gives session.ready with a signed ticket for what was granted', async (t) => {
  const iceServers = [{ urls: ['stun:127.0.0.1:3478'] }, { urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' }];
  const { port } = await startService(t, { iceServers, ticketLifetimeSec: 120 });
  const { agent, code, registered } = await onlineSupportHost(t, port);

  const wants = { control: true, clipboard: false, audio: true };
  const pending = requestSession(port, { supportId: code.supportId, code: code.code, wants });
  const incoming = await agent.next('session.incoming');
  assert.deepEqual(Object.keys(incoming), ['type', 'sessionId', 'viewer', 'mode', 'wanted', 'expiresAt']);
  assert.deepEqual(incoming.viewer, VIEWER);
  assert.equal(incoming.mode, 'support');
  assert.deepEqual(incoming.wanted, wants);
  assert.ok(Number.isInteger(incoming.expiresAt) && incoming.expiresAt > Date.now());

  // The agent grants more than was wanted; the ticket holds only what both allow.
  const before = Math.floor(Date.now() / 1000);
  agent.send({ type: 'session.accept', sessionId: incoming.sessionId, granted: ALL });
  const ready = await agent.next('session.ready');
  const outcome = await pending;
  assert.equal(outcome.status, 200);
  assert.deepEqual(outcome.body, {
    outcome: 'accepted',
    sessionId: incoming.sessionId,
    granted: wants,
    ticketExpiresAt: outcome.body.ticketExpiresAt,
  });
  assert.deepEqual(Object.keys(ready), ['type', 'sessionId', 'ticket', 'iceServers', 'viewer']);
  assert.equal(ready.sessionId, incoming.sessionId);
  assert.deepEqual(ready.iceServers, iceServers);
  assert.deepEqual(ready.viewer, VIEWER);
  assert.match(ready.ticket, /^[A-Za-z0-9+/]+={0,2}$/);

  const ticket = openTicket(ready.ticket);
  assert.equal(ticket.valid, true, 'signature verifies with the dev public key');
  assert.equal(ticket.sessionId, incoming.sessionId);
  assert.equal(ticket.hostId, registered.supportHostId);
  assert.equal(ticket.hostKind, 2);
  assert.equal(ticket.viewerUserId, VIEWER.userId);
  assert.equal(ticket.kid, DEV_KEY.kid);
  assert.deepEqual(ticket.permissions, { view: true, ...wants });
  assert.ok(ticket.issuedAt >= before && ticket.issuedAt <= Math.floor(Date.now() / 1000));
  assert.equal(ticket.expiresAt, ticket.issuedAt + 120);
  assert.equal(outcome.body.ticketExpiresAt, ticket.expiresAt);

  // A tampered ticket does not verify.
  const tampered = Buffer.from(ready.ticket, 'base64');
  tampered[10] ^= 1;
  assert.equal(openTicket(tampered.toString('base64')).valid, false);
});

test('the outcome of a request that does not end in acceptance', async (t) => {
  const { port } = await startService(t, { requestTimeoutSec: 0.3 });

  await t.test('rejected by the agent', async (t) => {
    const { agent, code } = await onlineSupportHost(t, port);
    const pending = requestSession(port, { supportId: code.supportId, code: code.code });
    const incoming = await agent.next('session.incoming');
    agent.send({ type: 'session.reject', sessionId: incoming.sessionId, reason: 'NO_APPROVER' });
    assert.deepEqual((await pending).body, { outcome: 'rejected', sessionId: incoming.sessionId, reason: 'NO_APPROVER' });
  });

  await t.test('no answer in time: expired, and the agent is told', async (t) => {
    const { agent, code } = await onlineSupportHost(t, port);
    const pending = requestSession(port, { supportId: code.supportId, code: code.code });
    const incoming = await agent.next('session.incoming');
    assert.deepEqual((await pending).body, { outcome: 'expired', sessionId: incoming.sessionId });
    const end = await agent.next('session.end');
    assert.equal(end.sessionId, incoming.sessionId);
    // A late accept starts nothing (the refresh answered after it shows it was handled).
    agent.send({ type: 'session.accept', sessionId: incoming.sessionId, granted: ALL });
    agent.send({ type: 'support.refresh' });
    await agent.next('support.code');
    const state = await request(port, 'GET', `/dev/sessions/${incoming.sessionId}`);
    assert.equal(state.body.state, 'expired');
  });

  await t.test('the agent goes away', async (t) => {
    const { agent, code } = await onlineSupportHost(t, port);
    const pending = requestSession(port, { supportId: code.supportId, code: code.code });
    const incoming = await agent.next('session.incoming');
    await agent.close();
    assert.deepEqual((await pending).body, { outcome: 'disconnected', sessionId: incoming.sessionId });
  });
});

test('a ready session: offer kept for the viewer, renewal, end from the hook', async (t) => {
  const { port } = await startService(t);
  const { agent, code, registered } = await onlineSupportHost(t, port);
  const pending = requestSession(port, { supportId: code.supportId, code: code.code });
  const { sessionId } = await agent.next('session.incoming');
  agent.send({ type: 'session.accept', sessionId, granted: ALL });
  await agent.next('session.ready');
  await pending;

  const log = `/dev/agents/${registered.supportHostId}/messages`;
  const seen = await request(port, 'GET', `${log}?after=0`);
  // The hello is in the log without its secret.
  assert.equal(seen.body.messages[0].message.hostSecret, '<redacted>');
  const polling = request(port, 'GET', `${log}?after=${seen.body.messages.at(-1).seq}&wait=5000`);
  const offer = { type: 'sdp.offer', sessionId, description: { sdp: 'v=0\r\n', type: 'offer' } };
  agent.send(offer);
  assert.deepEqual((await polling).body.messages.map((m) => m.message), [offer]);
  const state = await request(port, 'GET', `/dev/sessions/${sessionId}`);
  assert.equal(state.body.state, 'ready');
  assert.deepEqual(state.body.signals, [offer]);

  const renewal = await request(port, 'POST', `/dev/sessions/${sessionId}/ticket`, { json: {} });
  const ticketMessage = await agent.next('session.ticket');
  assert.deepEqual(ticketMessage, { type: 'session.ticket', sessionId, ticket: renewal.body.ticket });
  assert.equal(openTicket(ticketMessage.ticket).valid, true);

  const end = await request(port, 'POST', `/dev/sessions/${sessionId}/end`, { json: {} });
  assert.equal(end.body.state, 'ended');
  assert.deepEqual(await agent.next('session.end'), { type: 'session.end', sessionId, reason: 'USER' });
  const again = await request(port, 'POST', `/dev/sessions/${sessionId}/end`, { json: {} });
  assert.deepEqual([again.status, again.body.code], [409, 'SESSION_NOT_LIVE']);
});

test('a device session carries host kind 1 and mode "device"', async (t) => {
  const { port } = await startService(t);
  const { deviceId, deviceSecret } = await registerDevice(port);
  const agent = connectAgent(t, port);
  await agent.opened;
  agent.send({ type: 'hello', protocolVersion: 1, kind: 'device', deviceId, deviceSecret, agentVersion: '0.1.7' });
  await agent.next('hello.ok');

  const pending = requestSession(port, { deviceId });
  const incoming = await agent.next('session.incoming');
  assert.equal(incoming.mode, 'device');
  agent.send({ type: 'session.accept', sessionId: incoming.sessionId, granted: ALL });
  const ticket = openTicket((await agent.next('session.ready')).ticket);
  await pending;
  assert.deepEqual([ticket.valid, ticket.hostId, ticket.hostKind], [true, deviceId, 1]);

  const offline = await requestSession(port, { deviceId: 'not-connected' });
  assert.deepEqual([offline.status, offline.body.code], [409, 'HOST_OFFLINE']);
});

test('a caller that gives up withdraws its request', async (t) => {
  const { port } = await startService(t);
  const { agent, code } = await onlineSupportHost(t, port);
  const http = require('node:http');
  const req = http.request({
    host: '127.0.0.1',
    port,
    method: 'POST',
    path: '/dev/sessions',
    headers: { 'content-type': 'application/json' },
  });
  req.on('error', () => {});
  req.end(JSON.stringify({ supportId: code.supportId, code: code.code, viewer: VIEWER, wants: ALL }));
  const incoming = await agent.next('session.incoming');
  req.destroy();
  assert.deepEqual(await agent.next('session.end'), { type: 'session.end', sessionId: incoming.sessionId, reason: 'USER' });
});

test('tests can push any frame to an agent and mint any ticket', async (t) => {
  const { port } = await startService(t);
  const { agent, registered } = await onlineSupportHost(t, port);
  const send = (raw, query = '') =>
    request(port, 'POST', `/dev/agents/${registered.supportHostId}/send${query}`, { raw });

  const raw = '{"type":"hello.ok"} x';
  assert.equal((await send(raw)).status, 200);
  assert.deepEqual(await agent.nextFrame(), { text: raw, json: undefined, binary: false });
  await send('{"type":"hello.ok"}', '?binary=1');
  assert.equal((await agent.nextFrame()).binary, true);
  const missing = await request(port, 'POST', '/dev/agents/nobody/send', { raw: '{}' });
  assert.deepEqual([missing.status, missing.body.code], [404, 'AGENT_NOT_CONNECTED']);

  const minted = await request(port, 'POST', '/dev/tickets', {
    json: { sessionId: 's-1', hostId: 'h-1', hostKind: 'device', kid: 'other-key', issuedAt: 1000, expiresAt: 2000 },
  });
  const ticket = openTicket(minted.body.ticket);
  assert.deepEqual(
    [ticket.valid, ticket.sessionId, ticket.hostId, ticket.hostKind, ticket.kid, ticket.issuedAt, ticket.expiresAt, ticket.permissions],
    [true, 's-1', 'h-1', 1, 'other-key', 1000, 2000, null],
  );
});

test('a viewer attached later gets what the agent sent, and its answer reaches the agent', () => {
  const config = resolveConfig({ renewTickets: false });
  const manager = new SessionManager({ config, ticketKey: loadTicketKey(config.ticketKeyFile), log: createLogger('silent') });
  const toAgent = [];
  const agent = { hostId: 'h', kind: 'support-host', send: (m) => toAgent.push(m) };
  const { session } = manager.request({ agent, viewer: VIEWER, wanted: ALL });
  manager.onAgentMessage(agent, { type: 'session.accept', sessionId: session.id, granted: ALL });
  const offer = { type: 'sdp.offer', sessionId: session.id, description: { sdp: 'v=0', type: 'offer' } };
  const candidate = { type: 'ice.candidate', sessionId: session.id, candidate: { candidate: 'c' } };
  manager.onAgentMessage(agent, offer);
  manager.onAgentMessage(agent, candidate);

  const toViewer = [];
  session.attachViewer({ send: (m) => toViewer.push(m) });
  manager.onAgentMessage(agent, { ...candidate, candidate: { candidate: 'd' } });
  assert.deepEqual(toViewer.map((m) => m.type), ['sdp.offer', 'ice.candidate', 'ice.candidate']);

  manager.fromViewer(session, { type: 'sdp.answer', sessionId: 'whatever', description: { sdp: 'v=0', type: 'answer' } });
  manager.fromViewer(session, { type: 'session.end', reason: 'USER' });
  assert.deepEqual(toAgent.map((m) => [m.type, m.sessionId]).slice(-2), [
    ['sdp.answer', session.id],
    ['session.end', session.id],
  ]);
  assert.equal(session.state, 'ended');
  manager.close();
});
