'use strict';
// The account API under /v1 as the agent uses it: support-host registration, sign-in with an
// optional second factor, and device registration with a bearer token. No update endpoints.

const { ApiError, readJsonBody, requireString, optionalString, sendJson, badRequest } = require('./http');

const MIN_INSTALL_KEY_LENGTH = 32;

function invalidCredentials() {
  return new ApiError(401, 'INVALID_CREDENTIALS', 'The e-mail address or password is wrong');
}

function isPublicKey(text) {
  const bytes = Buffer.from(text, 'base64');
  return bytes.length === 32 && bytes.toString('base64') === text;
}

function bearerToken(req) {
  const m = /^Bearer (.+)$/i.exec(String(req.headers.authorization || ''));
  if (!m) throw new ApiError(401, 'UNAUTHORIZED', 'A bearer access token is required');
  return m[1];
}

function registerApiRoutes(router, { store, log }) {
  router.add('POST', '/v1/support/hosts', async (req, res) => {
    const body = await readJsonBody(req);
    const installKey = requireString(body, 'installKey');
    const osVersion = requireString(body, 'osVersion');
    const agentVersion = requireString(body, 'agentVersion');
    if (installKey.trim().length < MIN_INSTALL_KEY_LENGTH) {
      throw badRequest(`"installKey" must hold at least ${MIN_INSTALL_KEY_LENGTH} characters`);
    }
    const { host, hostSecret, created } = store.registerSupportHost({ installKey, osVersion, agentVersion });
    log.info('support host registered', {
      supportHostId: host.id,
      supportId: host.supportId,
      created,
      agentVersion,
    });
    sendJson(res, created ? 201 : 200, { supportHostId: host.id, hostSecret });
  });

  router.add('POST', '/v1/auth/login', async (req, res) => {
    const body = await readJsonBody(req);
    const client = requireString(body, 'client');
    const email = requireString(body, 'email');
    const password = requireString(body, 'password');
    const account = store.checkPassword(email, password);
    if (!account) {
      log.info('sign-in refused', { client });
      throw invalidCredentials();
    }
    if (account.twoFactorCode) {
      log.info('sign-in needs a second factor', { userId: account.userId, client });
      sendJson(res, 200, { mfaRequired: true, mfaToken: store.issueMfaToken(account) });
      return;
    }
    log.info('signed in', { userId: account.userId, client });
    sendJson(res, 200, { mfaRequired: false, accessToken: store.issueAccessToken(account) });
  });

  router.add('POST', '/v1/auth/login/2fa', async (req, res) => {
    const body = await readJsonBody(req);
    const code = requireString(body, 'code');
    // The agent sends null when the first step gave it no token.
    const mfaToken = optionalString(body, 'mfaToken');
    const { result, account } = store.checkSecondFactor(mfaToken, code);
    if (result === 'bad-token') {
      throw new ApiError(401, 'INVALID_MFA_TOKEN', 'The sign-in attempt has expired; sign in again');
    }
    if (result === 'bad-code') {
      throw new ApiError(401, 'INVALID_MFA_CODE', 'The two-factor code is wrong');
    }
    log.info('signed in', { userId: account.userId, secondFactor: true });
    sendJson(res, 200, { mfaRequired: false, accessToken: store.issueAccessToken(account) });
  });

  router.add('POST', '/v1/devices', async (req, res) => {
    const account = store.accountForAccessToken(bearerToken(req));
    if (!account) throw new ApiError(401, 'UNAUTHORIZED', 'The access token is invalid or has expired');
    const body = await readJsonBody(req);
    const fields = {};
    for (const name of ['name', 'os', 'agentVersion', 'publicKey', 'machineFingerprint']) {
      fields[name] = requireString(body, name);
    }
    if (!isPublicKey(fields.publicKey)) {
      throw badRequest('"publicKey" must be the base64 text of a 32-byte Ed25519 public key');
    }
    if (!/^[0-9a-f]{64}$/.test(fields.machineFingerprint)) {
      throw badRequest('"machineFingerprint" must be 64 lower-case hexadecimal characters');
    }
    const { device, deviceSecret, created } = store.registerDevice(account, fields);
    log.info('device registered', { deviceId: device.id, userId: account.userId, created });
    sendJson(res, 201, { deviceId: device.id, deviceSecret });
  });
}

module.exports = { registerApiRoutes };
