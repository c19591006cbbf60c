'use strict';
// Shared test fixtures: an in-process service on port 0, a raw HTTP client, a scripted agent
// over WebSocket, and an independent protobuf reader for tickets.

const nodeTest = require('node:test');
const http = require('node:http');
const crypto = require('node:crypto');
const path = require('node:path');
const fs = require('node:fs');
const WebSocket = require('ws');
const { createDevService } = require('../src/service');

const KEY_FILE = path.resolve(__dirname, '../../../tests/keys/dev-ticket-key.json');
const DEV_KEY = JSON.parse(fs.readFileSync(KEY_FILE, 'utf8'));
const TIMEOUT_MS = 5000;

// node:test waits forever by default; a lost message should fail a test, not hang the run.
const test = (name, fn) => nodeTest(name, { timeout: 30_000 }, fn);

// Starts a service for one test and closes it when the test ends.
async function startService(t, settings = {}) {
  const service = createDevService({ logLevel: process.env.DEV_SERVICE_TEST_LOG || 'silent', ...settings });
  const port = await service.listen(0);
  t.after(() => service.close());
  return { service, port, url: `http://127.0.0.1:${port}` };
}

// request(port, 'POST', '/path', {json} | {raw}, headers) → {status, headers, body, text}.
function request(port, method, pathname, { json, raw, headers = {} } = {}) {
  const payload = json !== undefined ? JSON.stringify(json) : raw;
  const allHeaders = { host: `127.0.0.1:${port}`, ...headers };
  if (payload !== undefined && !Object.keys(allHeaders).some((h) => h.toLowerCase() === 'content-type')) {
    allHeaders['content-type'] = 'application/json; charset=utf-8';
  }
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: pathname, headers: allHeaders },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let body;
          try {
            body = JSON.parse(text);
          } catch {
            body = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, body, text });
        });
      },
    );
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// A stand-in agent: queues what the server sends so a test can await it in order.
class TestAgent {
  constructor(port, { path: wsPath = '/signal', headers } = {}) {
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      this.ws = new WebSocket(`ws://127.0.0.1:${port}${wsPath}`, { headers });
      this.ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
      this.push({ text, json, binary: isBinary });
    });
  }

  push(frame) {
    const waiter = this.waiters.shift();
    if (waiter) waiter(frame);
    else this.queue.push(frame);
  }

  nextFrame() {
    if (this.queue.length > 0) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no message from the server in time')), TIMEOUT_MS);
      this.waiters.push((frame) => {
        clearTimeout(timer);
        resolve(frame);
      });
    });
  }

  // The next JSON message; fails when its type is not the expected one.
  async next(type) {
    const { json, text } = await this.nextFrame();
    if (type && (!json || json.type !== type)) throw new Error(`expected ${type}, got ${text}`);
    return json;
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

function connectAgent(t, port, options) {
  const agent = new TestAgent(port, options);
  t.after(() => agent.ws.terminate());
  return agent;
}

const INSTALL_KEY = 'a'.repeat(48);

async function registerSupportHost(port, installKey = crypto.randomBytes(24).toString('hex')) {
  const res = await request(port, 'POST', '/v1/support/hosts', {
    json: { agentVersion: '0.1.7', installKey, osVersion: 'Windows 11 Pro 23H2 (22631)' },
  });
  if (res.status !== 201 && res.status !== 200) throw new Error(`registration failed: ${res.text}`);
  return res.body;
}

function supportHello({ supportHostId, hostSecret }, agentVersion = '0.1.7') {
  return { type: 'hello', protocolVersion: 1, kind: 'support-host', supportHostId, hostSecret, agentVersion };
}

// A registered support host that said hello and holds its first support code.
async function onlineSupportHost(t, port) {
  const registered = await registerSupportHost(port);
  const agent = connectAgent(t, port);
  await agent.opened;
  agent.send(supportHello(registered));
  await agent.next('hello.ok');
  const code = await agent.next('support.code');
  return { agent, registered, code };
}

async function registerDevice(port, email = 'dev@corvane.test', password = 'dev-password') {
  const login = await request(port, 'POST', '/v1/auth/login', {
    json: { client: 'desktop', email, password },
  });
  const publicKey = crypto
    .createPublicKey(crypto.generateKeyPairSync('ed25519').privateKey)
    .export({ format: 'der', type: 'spki' })
    .subarray(12)
    .toString('base64');
  const res = await request(port, 'POST', '/v1/devices', {
    headers: { authorization: `Bearer ${login.body.accessToken}` },
    json: {
      agentVersion: '0.1.7',
      machineFingerprint: crypto.randomBytes(32).toString('hex'),
      name: 'PC',
      os: 'windows',
      publicKey,
    },
  });
  return res.body;
}

const VIEWER = { userId: 'viewer-1', email: 'helper@corvane.test', displayName: 'Helper', client: 'web' };

// Protobuf reader written from the wire format, independent of the service's encoder: returns
// {field: [values]} with varints as BigInt and length-delimited values as Buffers.
function readProto(buf) {
  const fields = {};
  let i = 0;
  const varint = () => {
    let result = 0n;
    for (let shift = 0n; ; shift += 7n) {
      if (i >= buf.length) throw new Error('truncated varint');
      const b = buf[i++];
      result |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return result;
    }
  };
  while (i < buf.length) {
    const key = Number(varint());
    const field = key >> 3;
    const wire = key & 7;
    let value;
    if (wire === 0) value = varint();
    else if (wire === 2) {
      const len = Number(varint());
      if (i + len > buf.length) throw new Error('truncated field');
      value = buf.subarray(i, i + len);
      i += len;
    } else throw new Error(`unexpected wire type ${wire}`);
    (fields[field] ||= []).push(value);
  }
  return fields;
}

const devPublicKey = () =>
  crypto.createPublicKey({
    key: Buffer.concat([
      Buffer.from('302a300506032b6570032100', 'hex'),
      Buffer.from(DEV_KEY.publicKey, 'base64'),
    ]),
    format: 'der',
    type: 'spki',
  });

// Checks the Ed25519 signature with the published dev public key and decodes the ticket's fields.
function openTicket(text) {
  const signed = readProto(Buffer.from(text, 'base64'));
  const ticketBytes = signed[1][0];
  const signature = signed[2][0];
  const valid = signature.length === 64 && crypto.verify(null, ticketBytes, devPublicKey(), signature);
  const f = readProto(ticketBytes);
  const str = (n) => (f[n] ? f[n].at(-1).toString('utf8') : '');
  const num = (n) => (f[n] ? Number(BigInt.asIntN(64, f[n].at(-1))) : 0);
  const sub = (n) => (f[n] ? readProto(f[n].at(-1)) : null);
  const flag = (m, n) => !!(m && m[n] && m[n].at(-1) !== 0n);
  const perms = sub(7);
  return {
    valid,
    bytes: ticketBytes,
    ticketId: str(1),
    sessionId: str(2),
    viewerUserId: str(3),
    hostId: str(4),
    hostKind: num(5),
    mode: num(6),
    permissions: perms && {
      view: flag(perms, 1),
      control: flag(perms, 2),
      clipboard: flag(perms, 3),
      audio: flag(perms, 4),
    },
    features: sub(8) && { support: flag(sub(8), 1) },
    issuedAt: num(9),
    expiresAt: num(10),
    kid: str(11),
  };
}

module.exports = {
  test,
  DEV_KEY,
  INSTALL_KEY,
  VIEWER,
  startService,
  request,
  connectAgent,
  registerSupportHost,
  supportHello,
  onlineSupportHost,
  registerDevice,
  readProto,
  openTicket,
};
