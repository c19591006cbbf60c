'use strict';
// In-memory records of what the API issued: support hosts, accounts with their sign-in tokens, and
// devices. Nothing is written to disk; a restart forgets every registration, and agents register
// again after their hello is refused. Secrets are kept only as SHA-256 digests.

const crypto = require('node:crypto');

const MFA_TOKEN_LIFETIME_MS = 5 * 60 * 1000;
const MFA_ATTEMPTS = 5;
const ACCESS_TOKEN_LIFETIME_MS = 60 * 60 * 1000;

const digest = (text) => crypto.createHash('sha256').update(String(text), 'utf8').digest();
const newSecret = () => crypto.randomBytes(32).toString('base64url');

function sameSecret(storedDigest, candidate) {
  return typeof candidate === 'string' && crypto.timingSafeEqual(storedDigest, digest(candidate));
}

class Store {
  constructor(accounts, now = Date.now) {
    this.now = now;
    this.accounts = new Map(accounts.map((a) => [a.email.toLowerCase(), a]));
    this.supportHosts = new Map(); // supportHostId → host
    this.supportHostByInstallKey = new Map(); // hex digest of install key → supportHostId
    this.supportHostBySupportId = new Map(); // supportId → supportHostId
    this.devices = new Map(); // deviceId → device
    this.deviceByFingerprint = new Map(); // userId + fingerprint → deviceId
    this.mfaTokens = new Map();
    this.accessTokens = new Map();
  }

  // The same install key keeps its supportHostId and support ID; every call issues a new secret,
  // which makes the previous one invalid.
  registerSupportHost({ installKey, osVersion, agentVersion }) {
    const keyId = digest(installKey).toString('hex');
    let host = this.supportHosts.get(this.supportHostByInstallKey.get(keyId));
    const created = !host;
    if (created) {
      host = { id: crypto.randomUUID(), supportId: this.newSupportId() };
      this.supportHosts.set(host.id, host);
      this.supportHostByInstallKey.set(keyId, host.id);
      this.supportHostBySupportId.set(host.supportId, host.id);
    }
    const hostSecret = newSecret();
    Object.assign(host, { secretDigest: digest(hostSecret), osVersion, agentVersion });
    return { host, hostSecret, created };
  }

  newSupportId() {
    for (;;) {
      const id = String(crypto.randomInt(100000000, 1000000000));
      if (!this.supportHostBySupportId.has(id)) return id;
    }
  }

  authenticateSupportHost(id, secret) {
    const host = this.supportHosts.get(id);
    return host && sameSecret(host.secretDigest, secret) ? host : null;
  }

  supportHostBySupportIdText(supportId) {
    return this.supportHosts.get(this.supportHostBySupportId.get(supportId)) || null;
  }

  // → {account} on a matching e-mail and password, else null; e-mail compared without case.
  checkPassword(email, password) {
    const account = this.accounts.get(email.toLowerCase());
    if (!account) {
      sameSecret(digest(''), password); // same work either way
      return null;
    }
    return sameSecret(digest(account.password), password) ? account : null;
  }

  issueMfaToken(account) {
    const token = newSecret();
    this.mfaTokens.set(token, {
      email: account.email.toLowerCase(),
      expiresAt: this.now() + MFA_TOKEN_LIFETIME_MS,
      attemptsLeft: MFA_ATTEMPTS,
    });
    return token;
  }

  // → 'ok' with the account, or 'bad-token' / 'bad-code'. A token dies after its last attempt
  // and after its first success.
  checkSecondFactor(mfaToken, code) {
    const entry = typeof mfaToken === 'string' ? this.mfaTokens.get(mfaToken) : undefined;
    if (!entry || entry.expiresAt <= this.now()) {
      if (entry) this.mfaTokens.delete(mfaToken);
      return { result: 'bad-token' };
    }
    const account = this.accounts.get(entry.email);
    if (!sameSecret(digest(account.twoFactorCode), code)) {
      entry.attemptsLeft -= 1;
      if (entry.attemptsLeft <= 0) this.mfaTokens.delete(mfaToken);
      return { result: 'bad-code' };
    }
    this.mfaTokens.delete(mfaToken);
    return { result: 'ok', account };
  }

  issueAccessToken(account) {
    const token = newSecret();
    this.accessTokens.set(token, {
      email: account.email.toLowerCase(),
      expiresAt: this.now() + ACCESS_TOKEN_LIFETIME_MS,
    });
    return token;
  }

  accountForAccessToken(token) {
    const entry = this.accessTokens.get(token);
    if (!entry) return null;
    if (entry.expiresAt <= this.now()) {
      this.accessTokens.delete(token);
      return null;
    }
    return this.accounts.get(entry.email) || null;
  }

  // A machine registered again by the same account keeps its deviceId and gets a new secret.
  registerDevice(account, { name, os, agentVersion, publicKey, machineFingerprint }) {
    const fpKey = `${account.userId}\u0000${machineFingerprint}`;
    let device = this.devices.get(this.deviceByFingerprint.get(fpKey));
    const created = !device;
    if (created) {
      device = { id: crypto.randomUUID(), userId: account.userId };
      this.devices.set(device.id, device);
      this.deviceByFingerprint.set(fpKey, device.id);
    }
    const deviceSecret = newSecret();
    Object.assign(device, {
      name,
      os,
      agentVersion,
      publicKey,
      machineFingerprint,
      secretDigest: digest(deviceSecret),
    });
    return { device, deviceSecret, created };
  }

  authenticateDevice(id, secret) {
    const device = this.devices.get(id);
    return device && sameSecret(device.secretDigest, secret) ? device : null;
  }
}

module.exports = { Store };
