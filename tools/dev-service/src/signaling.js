'use strict';
// The signaling WebSocket at /signal: the agent's hello, support codes for support hosts, and the
// hand-over of session messages to the session manager. One connection per host: a newer hello
// for the same host closes the older connection.

const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');

const PROTOCOL_VERSION = 1;
const HELLO_TIMEOUT_MS = 10_000;
const HEARTBEAT_MS = 30_000;
const MAX_MESSAGE_BYTES = 1024 * 1024;
const KEPT_MESSAGES = 500;
const CLOSE_POLICY = 1008;
const CLOSE_REPLACED = 4000;

function redactHello(message) {
  const copy = { ...message };
  for (const k of ['hostSecret', 'deviceSecret']) if (k in copy) copy[k] = '<redacted>';
  return copy;
}

// What one host sent, kept across its reconnects so that tests can read it; long-polled.
class MessageLog {
  constructor() {
    this.entries = [];
    this.seq = 0;
    this.waiters = new Set();
  }

  add(connection, message) {
    this.seq += 1;
    this.entries.push({ seq: this.seq, at: Date.now(), connection, message });
    if (this.entries.length > KEPT_MESSAGES) this.entries.shift();
    for (const wake of this.waiters) wake();
  }

  after(seq) {
    return this.entries.filter((e) => e.seq > seq);
  }

  // Resolves with the entries after seq as soon as there are any, or after waitMs with none.
  wait(seq, waitMs) {
    const ready = this.after(seq);
    if (ready.length > 0 || waitMs <= 0) return Promise.resolve(ready);
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(done);
        resolve(this.after(seq));
      };
      const timer = setTimeout(done, waitMs);
      this.waiters.add(done);
    });
  }

  wakeAll() {
    for (const wake of this.waiters) wake();
  }
}

class AgentConnection {
  constructor(ws, serial) {
    this.ws = ws;
    this.serial = serial;
    this.hostId = null;
    this.kind = null;
    this.agentVersion = null;
    this.supportId = null;
    this.code = null; // {code, expiresAt}
    this.codeTimer = null;
    this.connectedAt = Date.now();
    this.answeredPing = true;
  }

  // Objects are written as JSON; a string or buffer goes out as it is (tests send broken frames).
  send(message, { binary = false } = {}) {
    if (this.ws.readyState !== this.ws.OPEN) return false;
    const data = typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message);
    this.ws.send(data, { binary });
    return true;
  }

  close(code, reason) {
    this.ws.close(code, reason);
  }

  info() {
    return {
      hostId: this.hostId,
      kind: this.kind,
      agentVersion: this.agentVersion,
      supportId: this.supportId,
      code: this.code && this.code.code,
      codeExpiresAt: this.code && this.code.expiresAt,
      connectedAt: this.connectedAt,
    };
  }
}

class SignalingHub {
  constructor({ store, sessions, config, log }) {
    this.store = store;
    this.sessions = sessions;
    this.config = config;
    this.log = log;
    this.agents = new Map(); // hostId → AgentConnection after its hello
    this.logs = new Map(); // hostId → MessageLog
    this.connections = new Set();
    this.serial = 0;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, clientTracking: false });
    this.heartbeat = setInterval(() => this.checkAlive(), HEARTBEAT_MS);
  }

  handleUpgrade(req, socket, head) {
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws));
  }

  accept(ws) {
    const conn = new AgentConnection(ws, ++this.serial);
    const helloTimer = setTimeout(() => {
      this.refuse(conn, 'HELLO_REQUIRED', 'The first message must be a hello');
    }, HELLO_TIMEOUT_MS);
    this.connections.add(conn);
    ws.on('pong', () => {
      conn.answeredPing = true;
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      this.onText(conn, data.toString('utf8'), helloTimer);
    });
    ws.on('close', () => {
      clearTimeout(helloTimer);
      this.connections.delete(conn);
      this.onClose(conn);
    });
    ws.on('error', (err) => this.log.debug('signaling socket error', { error: err.message }));
  }

  onText(conn, text, helloTimer) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    const isObject = message && typeof message === 'object' && !Array.isArray(message);
    if (!conn.hostId) {
      clearTimeout(helloTimer);
      if (!isObject || message.type !== 'hello') {
        this.refuse(conn, 'HELLO_REQUIRED', 'The first message must be a hello');
        return;
      }
      this.onHello(conn, message);
      return;
    }
    this.logFor(conn.hostId).add(
      conn.serial,
      isObject ? (message.type === 'hello' ? redactHello(message) : message) : text,
    );
    if (!isObject || typeof message.type !== 'string') {
      conn.send({
        type: 'error',
        code: 'BAD_MESSAGE',
        message: 'A message must be a JSON object with a string "type"',
      });
      return;
    }
    switch (message.type) {
      case 'support.refresh':
        if (conn.kind === 'support-host') this.issueCode(conn);
        return;
      case 'session.accept':
      case 'session.reject':
      case 'session.end':
      case 'sdp.offer':
      case 'ice.candidate': {
        const problem = this.sessions.onAgentMessage(conn, message);
        if (problem) conn.send({ type: 'error', code: 'BAD_MESSAGE', message: problem });
        return;
      }
      default:
        this.log.debug('ignoring signaling message', { type: message.type, hostId: conn.hostId });
    }
  }

  onHello(conn, hello) {
    if (hello.protocolVersion !== PROTOCOL_VERSION) {
      this.refuse(conn, 'UNSUPPORTED_PROTOCOL', `Only protocol version ${PROTOCOL_VERSION} is spoken here`);
      return;
    }
    if (
      typeof hello.agentVersion === 'string' &&
      this.config.outdatedAgentVersions.includes(hello.agentVersion)
    ) {
      this.refuse(conn, 'AGENT_OUTDATED', 'This agent version is no longer supported; please update');
      return;
    }
    let hostId = null;
    if (hello.kind === 'support-host') {
      hostId = this.store.authenticateSupportHost(hello.supportHostId, hello.hostSecret)?.id ?? null;
    } else if (hello.kind === 'device') {
      hostId = this.store.authenticateDevice(hello.deviceId, hello.deviceSecret)?.id ?? null;
    }
    if (!hostId) {
      this.refuse(conn, 'UNAUTHORIZED', 'Unknown host or wrong secret');
      return;
    }
    const previous = this.agents.get(hostId);
    Object.assign(conn, { hostId, kind: hello.kind, agentVersion: hello.agentVersion ?? null });
    this.agents.set(hostId, conn);
    if (previous) previous.close(CLOSE_REPLACED, 'replaced by a newer connection');
    this.logFor(hostId).add(conn.serial, redactHello(hello));
    this.log.info('agent connected', { hostId, kind: conn.kind, agentVersion: conn.agentVersion });
    conn.send({ type: 'hello.ok' });
    if (conn.kind === 'support-host') {
      conn.supportId = this.store.supportHosts.get(hostId).supportId;
      this.issueCode(conn);
    }
  }

  refuse(conn, code, message) {
    this.log.info('signaling hello refused', { code });
    conn.send({ type: 'error', code, message });
    conn.close(CLOSE_POLICY, code);
  }

  // A new code, never the same as the one it replaces, takes effect at once; the next one
  // follows when it lapses.
  issueCode(conn) {
    clearTimeout(conn.codeTimer);
    const lifetimeMs = Math.round(this.config.supportCodeLifetimeSec * 1000);
    const previous = conn.code && conn.code.code;
    let code;
    do {
      code = String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');
    } while (code === previous);
    conn.code = { code, expiresAt: Date.now() + lifetimeMs };
    conn.codeTimer = setTimeout(() => this.issueCode(conn), lifetimeMs);
    conn.send({
      type: 'support.code',
      supportId: conn.supportId,
      code: conn.code.code,
      expiresAt: conn.code.expiresAt,
    });
    this.log.debug('support code issued', { hostId: conn.hostId, supportId: conn.supportId });
  }

  // The connected support host that shows this ID and code, or null. Blanks and dashes are
  // ignored, as people read "123 456 789" and "123-456" aloud.
  findBySupportCode(supportId, code) {
    const clean = (t) => String(t).replace(/[\s-]/g, '');
    const host = this.store.supportHostBySupportIdText(clean(supportId));
    const conn = host && this.agents.get(host.id);
    const given = Buffer.from(clean(code));
    if (!conn || !conn.code || conn.code.expiresAt <= Date.now()) return null;
    const expected = Buffer.from(conn.code.code);
    return given.length === expected.length && crypto.timingSafeEqual(given, expected) ? conn : null;
  }

  onClose(conn) {
    clearTimeout(conn.codeTimer);
    if (!conn.hostId) return;
    if (this.agents.get(conn.hostId) === conn) this.agents.delete(conn.hostId);
    this.sessions.onAgentGone(conn);
    this.log.info('agent disconnected', { hostId: conn.hostId });
  }

  // Agents that stopped answering pings are dropped, so their sessions end.
  checkAlive() {
    for (const conn of this.connections) {
      if (!conn.answeredPing) {
        conn.ws.terminate();
        continue;
      }
      conn.answeredPing = false;
      conn.ws.ping();
    }
  }

  logFor(hostId) {
    let log = this.logs.get(hostId);
    if (!log) {
      log = new MessageLog();
      this.logs.set(hostId, log);
    }
    return log;
  }

  close() {
    clearInterval(this.heartbeat);
    for (const log of this.logs.values()) log.wakeAll();
    for (const conn of this.connections) conn.ws.terminate();
    this.wss.close();
  }
}

module.exports = { SignalingHub, PROTOCOL_VERSION };
