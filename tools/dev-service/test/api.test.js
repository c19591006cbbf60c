'use strict';

const assert = require('node:assert/strict');
const { test, startService, request, registerSupportHost, INSTALL_KEY } = require('./helpers');

test('support-host registration keeps the id of an install key and issues a new secret each time', async (t) => {
  const { port } = await startService(t);
  const body = { agentVersion: '0.1.7', installKey: INSTALL_KEY, osVersion: '' };
  const first = await request(port, 'POST', '/v1/support/hosts', { json: body });
  const again = await request(port, 'POST', '/v1/support/hosts', { json: body });
  const other = await registerSupportHost(port);

  assert.equal(first.status, 201);
  assert.equal(again.status, 200);
  assert.deepEqual(Object.keys(first.body).sort(), ['hostSecret', 'supportHostId']);
  assert.equal(again.body.supportHostId, first.body.supportHostId);
  assert.notEqual(again.body.hostSecret, first.body.hostSecret);
  assert.notEqual(other.supportHostId, first.body.supportHostId);
});

test('sign-in without a second factor gives an access token that registers a device', async (t) => {
  const { port } = await startService(t);
  const login = await request(port, 'POST', '/v1/auth/login', {
    json: { client: 'desktop', email: 'DEV@corvane.test', password: 'dev-password' },
  });
  assert.equal(login.status, 200);
  assert.equal(login.body.mfaRequired, false);
  assert.equal(typeof login.body.accessToken, 'string');

  const device = {
    agentVersion: '0.1.7',
    machineFingerprint: 'ab'.repeat(32),
    name: 'PC',
    os: 'windows',
    publicKey: Buffer.alloc(32, 7).toString('base64'),
  };
  const auth = { authorization: `Bearer ${login.body.accessToken}` };
  const first = await request(port, 'POST', '/v1/devices', { headers: auth, json: device });
  const again = await request(port, 'POST', '/v1/devices', { headers: auth, json: device });
  assert.equal(first.status, 201);
  assert.deepEqual(Object.keys(first.body).sort(), ['deviceId', 'deviceSecret']);
  // The same machine registered again by the same account stays the same device.
  assert.equal(again.body.deviceId, first.body.deviceId);
  assert.notEqual(again.body.deviceSecret, first.body.deviceSecret);
});

test('sign-in with a second factor', async (t) => {
  const { port } = await startService(t);
  const login = () =>
    request(port, 'POST', '/v1/auth/login', {
      json: { client: 'desktop', email: 'dev-2fa@corvane.test', password: 'dev-password' },
    });
  const step1 = await login();
  assert.equal(step1.status, 200);
  assert.equal(step1.body.mfaRequired, true);
  assert.equal(typeof step1.body.mfaToken, 'string');
  assert.equal(step1.body.accessToken, undefined);

  const second = (json) => request(port, 'POST', '/v1/auth/login/2fa', { json });
  const wrong = await second({ code: '000000', mfaToken: step1.body.mfaToken });
  assert.deepEqual([wrong.status, wrong.body.code], [401, 'INVALID_MFA_CODE']);

  const right = await second({ code: '123456', mfaToken: step1.body.mfaToken });
  assert.equal(right.status, 200);
  assert.equal(right.body.mfaRequired, false);
  assert.equal(typeof right.body.accessToken, 'string');

  // A token serves one sign-in; null is what the agent sends when it got none.
  for (const mfaToken of [step1.body.mfaToken, null]) {
    const refused = await second({ code: '123456', mfaToken });
    assert.deepEqual([refused.status, refused.body.code], [401, 'INVALID_MFA_TOKEN']);
  }

  // Five wrong codes use up a token.
  const step1b = await login();
  for (let i = 0; i < 5; i++) await second({ code: '999999', mfaToken: step1b.body.mfaToken });
  const late = await second({ code: '123456', mfaToken: step1b.body.mfaToken });
  assert.equal(late.body.code, 'INVALID_MFA_TOKEN');
});

test('every failure is an ApiError {code, message} with its status', async (t) => {
  const { port } = await startService(t);
  const json = 'application/json';
  const login = (fields) => JSON.stringify({ client: 'desktop', email: 'dev@corvane.test', password: 'dev-password', ...fields });
  const device = JSON.stringify({ agentVersion: '0.1.7', machineFingerprint: 'ab'.repeat(32), name: 'PC', os: 'windows', publicKey: 'AAAA' });
  const cases = [
    // [what, method, path, raw body, extra headers, status, code]
    ['bad JSON', 'POST', '/v1/auth/login', '{"client":', {}, 400, 'INVALID_JSON'],
    ['body not an object', 'POST', '/v1/auth/login', '["desktop"]', {}, 400, 'INVALID_REQUEST'],
    ['missing member', 'POST', '/v1/auth/login', '{"client":"desktop","email":"dev@corvane.test"}', {}, 400, 'INVALID_REQUEST'],
    ['member of the wrong type', 'POST', '/v1/auth/login', login({ password: 1 }), {}, 400, 'INVALID_REQUEST'],
    ['wrong password', 'POST', '/v1/auth/login', login({ password: 'nope' }), {}, 401, 'INVALID_CREDENTIALS'],
    ['unknown account', 'POST', '/v1/auth/login', login({ email: 'who@corvane.test' }), {}, 401, 'INVALID_CREDENTIALS'],
    ['2fa without code', 'POST', '/v1/auth/login/2fa', '{"mfaToken":"x"}', {}, 400, 'INVALID_REQUEST'],
    ['device without token', 'POST', '/v1/devices', device, {}, 401, 'UNAUTHORIZED'],
    ['device with a bad token', 'POST', '/v1/devices', device, { authorization: 'Bearer nope' }, 401, 'UNAUTHORIZED'],
    ['short install key', 'POST', '/v1/support/hosts', '{"agentVersion":"0.1.7","installKey":"short","osVersion":""}', {}, 400, 'INVALID_REQUEST'],
    ['not JSON content', 'POST', '/v1/auth/login', login({}), { 'content-type': 'text/plain' }, 415, 'UNSUPPORTED_MEDIA_TYPE'],
    ['body too large', 'POST', '/v1/auth/login', `"${'x'.repeat(70 * 1024)}"`, {}, 413, 'PAYLOAD_TOO_LARGE'],
    ['wrong method', 'GET', '/v1/auth/login', undefined, {}, 405, 'METHOD_NOT_ALLOWED'],
    ['unknown path', 'POST', '/v1/no-such-endpoint', '{}', {}, 404, 'NOT_FOUND'],
    ['foreign Host header', 'POST', '/v1/auth/login', login({}), { host: 'attacker.example:80' }, 403, 'FORBIDDEN_HOST'],
  ];
  for (const [what, method, path, raw, headers, status, code] of cases) {
    const res = await request(port, method, path, { raw, headers: raw === undefined ? headers : { 'content-type': json, ...headers } });
    assert.equal(res.status, status, what);
    assert.match(res.headers['content-type'], /^application\/json/, what);
    assert.deepEqual(Object.keys(res.body).sort(), ['code', 'message'], what);
    assert.equal(res.body.code, code, what);
    assert.equal(typeof res.body.message, 'string', what);
  }
});
