'use strict';
// Control endpoints under /dev for tests and the viewer page: start, inspect and end sessions,
// mint tickets, and reach a connected agent directly (push any message, read what it sent, drop
// its connection). They exist only in this development service.

const {
  ApiError,
  readJsonBody,
  readRawBody,
  requireString,
  optionalString,
  requireBoolean,
  requireObject,
  sendJson,
  badRequest,
} = require('./http');
const { HOST_KIND, signTicket } = require('./ticket');

const MAX_WAIT_MS = 30_000;

function readViewer(body) {
  const v = requireObject(body, 'viewer');
  return {
    userId: requireString(v, 'userId', 'viewer.'),
    email: requireString(v, 'email', 'viewer.'),
    displayName: optionalString(v, 'displayName', 'viewer.'),
    client: requireString(v, 'client', 'viewer.'),
  };
}

function readGrant(body, name) {
  const g = requireObject(body, name);
  return {
    control: requireBoolean(g, 'control', `${name}.`),
    clipboard: requireBoolean(g, 'clipboard', `${name}.`),
    audio: requireBoolean(g, 'audio', `${name}.`),
  };
}

function optionalInteger(obj, name, fallback) {
  const v = obj[name];
  if (v === undefined) return fallback;
  if (!Number.isSafeInteger(v)) throw badRequest(`"${name}" must be an integer`);
  return v;
}

function registerDevHooks(router, { hub, sessions, ticketKey, config, log }) {
  const liveAgent = (hostId) => {
    const agent = hub.agents.get(hostId);
    if (!agent) throw new ApiError(404, 'AGENT_NOT_CONNECTED', 'No agent with this host id is connected');
    return agent;
  };
  const knownSession = (id) => {
    const session = sessions.get(id);
    if (!session) throw new ApiError(404, 'SESSION_NOT_FOUND', 'No session with this id');
    return session;
  };

  // {supportId, code} reaches a support host, {deviceId} a device; the answer waits for the
  // agent's decision.
  router.add('POST', '/dev/sessions', async (req, res) => {
    const body = await readJsonBody(req);
    const viewer = readViewer(body);
    const wanted = readGrant(body, 'wants');
    let agent;
    if (body.deviceId !== undefined) {
      const device = hub.agents.get(requireString(body, 'deviceId'));
      if (!device || device.kind !== 'device') {
        throw new ApiError(409, 'HOST_OFFLINE', 'This device is not connected');
      }
      agent = device;
    } else {
      const supportId = requireString(body, 'supportId');
      const code = requireString(body, 'code');
      agent = hub.findBySupportCode(supportId, code);
      if (!agent) {
        throw new ApiError(403, 'INVALID_CODE', 'The support ID or code is wrong, or the code has expired');
      }
    }
    const { session, outcome } = sessions.request({ agent, viewer, wanted });
    res.on('close', () => {
      if (!res.writableEnded) sessions.withdraw(session);
    });
    sendJson(res, 200, await outcome);
  });

  router.add('GET', '/dev/sessions/:id', async (req, res, { id }) => {
    sendJson(res, 200, knownSession(id).snapshot());
  });

  router.add('POST', '/dev/sessions/:id/end', async (req, res, { id }) => {
    const body = await readJsonBody(req);
    const reason = optionalString(body, 'reason') ?? 'USER';
    const session = knownSession(id);
    if (!sessions.end(session, reason)) {
      throw new ApiError(409, 'SESSION_NOT_LIVE', `The session is ${session.state}`);
    }
    sendJson(res, 200, session.snapshot());
  });

  // A renewal now, without waiting for the timer.
  router.add('POST', '/dev/sessions/:id/ticket', async (req, res, { id }) => {
    await readJsonBody(req);
    const session = knownSession(id);
    if (session.state !== 'ready')
      throw new ApiError(409, 'SESSION_NOT_READY', `The session is ${session.state}`);
    const ticket = sessions.renew(session);
    sendJson(res, 200, { sessionId: session.id, ticket, ticketExpiresAt: session.ticketExpiresAt });
  });

  // Any ticket the development key can sign, including wrong ones (other host, expired, other kid).
  router.add('POST', '/dev/tickets', async (req, res) => {
    const body = await readJsonBody(req);
    const now = Math.floor(Date.now() / 1000);
    const hostKind = body.hostKind === undefined ? undefined : (HOST_KIND[body.hostKind] ?? body.hostKind);
    if (!Number.isSafeInteger(hostKind))
      throw badRequest('"hostKind" must be "device", "support-host" or an integer');
    const issuedAt = optionalInteger(body, 'issuedAt', now);
    const fields = {
      ticketId: optionalString(body, 'ticketId') ?? '',
      sessionId: requireString(body, 'sessionId'),
      viewerUserId: optionalString(body, 'viewerUserId') ?? '',
      hostId: requireString(body, 'hostId'),
      hostKind,
      mode: optionalInteger(body, 'mode', 0),
      permissions:
        body.permissions === undefined ? undefined : { view: true, ...readGrant(body, 'permissions') },
      issuedAt,
      expiresAt: optionalInteger(body, 'expiresAt', issuedAt + Math.ceil(config.ticketLifetimeSec)),
      kid: optionalString(body, 'kid') ?? ticketKey.kid,
    };
    sendJson(res, 200, { ticket: signTicket(ticketKey, fields) });
  });

  router.add('GET', '/dev/agents', async (req, res) => {
    sendJson(res, 200, { agents: [...hub.agents.values()].map((a) => a.info()) });
  });

  router.add('GET', '/dev/agents/:hostId', async (req, res, { hostId }) => {
    sendJson(res, 200, liveAgent(hostId).info());
  });

  // ?after=SEQ&wait=MS: long-polls until the host sent something after SEQ.
  router.add('GET', '/dev/agents/:hostId/messages', async (req, res, { hostId }, url) => {
    const after = Number(url.searchParams.get('after') || 0);
    const wait = Math.min(Number(url.searchParams.get('wait') || 0), MAX_WAIT_MS);
    if (!Number.isFinite(after) || !Number.isFinite(wait))
      throw badRequest('"after" and "wait" must be numbers');
    const entries = await hub.logFor(hostId).wait(after, wait);
    sendJson(res, 200, { messages: entries });
  });

  // The body goes to the agent byte for byte as one text frame (?binary=1: a binary frame), so
  // tests can send any server message, malformed ones included.
  router.add('POST', '/dev/agents/:hostId/send', async (req, res, { hostId }, url) => {
    const raw = await readRawBody(req);
    const agent = liveAgent(hostId);
    const binary = url.searchParams.get('binary') === '1';
    agent.send(binary ? Buffer.from(raw, 'utf8') : raw, { binary });
    log.debug('pushed a message to an agent', { hostId, bytes: Buffer.byteLength(raw) });
    sendJson(res, 200, { sent: true });
  });

  router.add('POST', '/dev/agents/:hostId/close', async (req, res, { hostId }) => {
    const body = await readJsonBody(req);
    const agent = liveAgent(hostId);
    const code = optionalInteger(body, 'code', 1000);
    if (code !== 1000 && (code < 3000 || code > 4999)) throw badRequest('"code" must be 1000 or 3000..4999');
    agent.close(code, optionalString(body, 'reason') ?? '');
    sendJson(res, 200, { closed: true });
  });
}

module.exports = { registerDevHooks };
