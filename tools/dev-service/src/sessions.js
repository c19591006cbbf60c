'use strict';
// Remote sessions from request to end. A session is tied to the one agent connection that received
// its session.incoming; a reconnecting agent starts with none. The viewer side is a sink that can
// be attached at any time: what the agent sends for the viewer (offer, candidates, end) waits in
// the session until a viewer takes it, and the viewer's answer and candidates go to the agent.

const crypto = require('node:crypto');
const { HOST_KIND, signTicket } = require('./ticket');

const KEPT_ENDED_SESSIONS = 200;
const KEPT_SIGNALS = 200;

const unixSeconds = (ms) => Math.floor(ms / 1000);

class Session {
  constructor({ agent, viewer, wanted, now }) {
    this.id = crypto.randomUUID();
    this.agent = agent;
    this.viewer = viewer;
    this.wanted = wanted;
    this.state = 'incoming'; // → ready | rejected | expired | withdrawn | disconnected; ready → ended
    this.createdAt = now;
    this.granted = null;
    this.ticketExpiresAt = null;
    this.endReason = null;
    this.endedBy = null;
    this.signals = []; // sdp.offer / ice.candidate from the agent, for inspection
    this.viewerQueue = []; // messages for a viewer that has not attached yet
    this.viewerSink = null;
    this.decide = null; // resolves the pending request's outcome
    this.timers = new Set();
  }

  get hostId() {
    return this.agent.hostId;
  }

  get live() {
    return this.state === 'incoming' || this.state === 'ready';
  }

  // sink: {send(message)}; returns the function that detaches it. Queued messages go first.
  attachViewer(sink) {
    this.viewerSink = sink;
    for (const message of this.viewerQueue.splice(0)) sink.send(message);
    return () => {
      if (this.viewerSink === sink) this.viewerSink = null;
    };
  }

  toViewer(message) {
    if (this.viewerSink) this.viewerSink.send(message);
    else this.viewerQueue.push(message);
  }

  clearTimers() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  snapshot() {
    return {
      sessionId: this.id,
      hostId: this.hostId,
      hostKind: this.agent.kind,
      state: this.state,
      viewer: this.viewer,
      wanted: this.wanted,
      granted: this.granted,
      ticketExpiresAt: this.ticketExpiresAt,
      endReason: this.endReason,
      endedBy: this.endedBy,
      viewerAttached: !!this.viewerSink,
      signals: this.signals,
    };
  }
}

class SessionManager {
  constructor({ config, ticketKey, log, now = Date.now }) {
    this.config = config;
    this.ticketKey = ticketKey;
    this.log = log;
    this.now = now;
    this.sessions = new Map();
  }

  get(id) {
    return this.sessions.get(id) || null;
  }

  // Sends session.incoming and resolves with the outcome: accepted, rejected, expired (no answer in
  // time), withdrawn (the caller went away) or disconnected (the agent went away).
  request({ agent, viewer, wanted }) {
    const session = new Session({ agent, viewer, wanted, now: this.now() });
    this.sessions.set(session.id, session);
    this.prune();
    const timeoutMs = Math.round(this.config.requestTimeoutSec * 1000); // expiresAt must be an integer
    const outcome = new Promise((resolve) => {
      session.decide = resolve;
    });
    session.timers.add(setTimeout(() => this.lapse(session, 'expired', 'TIMEOUT'), timeoutMs));
    agent.send({
      type: 'session.incoming',
      sessionId: session.id,
      viewer,
      mode: agent.kind === 'support-host' ? 'support' : 'device',
      wanted,
      expiresAt: this.now() + timeoutMs,
    });
    this.log.info('session requested', { session: session.id, hostId: agent.hostId });
    return { session, outcome };
  }

  // The request ends without an answer; the agent's pending request is withdrawn with session.end.
  lapse(session, state, reason) {
    if (session.state !== 'incoming') return;
    this.finishRequest(session, state, { outcome: state, sessionId: session.id });
    session.endReason = reason;
    session.agent.send({ type: 'session.end', sessionId: session.id, reason });
    this.log.info('session request lapsed', { session: session.id, state });
  }

  finishRequest(session, state, outcome) {
    session.state = state;
    session.clearTimers();
    const decide = session.decide;
    session.decide = null;
    if (decide) decide(outcome);
  }

  // Messages of one agent connection that concern sessions. Returns an error text for a message
  // the agent should hear about, or null.
  onAgentMessage(agent, message) {
    if (typeof message.sessionId !== 'string') return `${message.type} needs a string "sessionId"`;
    const session = this.sessions.get(message.sessionId);
    if (!session || session.agent !== agent) {
      this.log.debug('message for an unknown session', { type: message.type, session: message.sessionId });
      return null;
    }
    switch (message.type) {
      case 'session.accept':
        return this.accept(session, message.granted);
      case 'session.reject':
        if (typeof message.reason !== 'string') return 'session.reject needs a string "reason"';
        if (session.state !== 'incoming') return null;
        session.endReason = message.reason;
        this.finishRequest(session, 'rejected', {
          outcome: 'rejected',
          sessionId: session.id,
          reason: message.reason,
        });
        this.log.info('session rejected', { session: session.id, reason: message.reason });
        return null;
      case 'sdp.offer':
      case 'ice.candidate':
        if (session.state !== 'ready') return null;
        if (session.signals.length < KEPT_SIGNALS) session.signals.push(message);
        session.toViewer(message);
        return null;
      case 'session.end':
        if (typeof message.reason !== 'string') return 'session.end needs a string "reason"';
        if (!session.live) return null;
        if (session.state === 'incoming') {
          this.finishRequest(session, 'withdrawn', { outcome: 'withdrawn', sessionId: session.id });
        }
        this.markEnded(session, message.reason, 'host');
        session.toViewer(message);
        return null;
      default:
        return null;
    }
  }

  accept(session, granted) {
    if (
      !granted ||
      typeof granted !== 'object' ||
      Array.isArray(granted) ||
      !['control', 'clipboard', 'audio'].every((k) => typeof granted[k] === 'boolean')
    ) {
      return 'session.accept needs "granted" with the booleans control, clipboard and audio';
    }
    if (session.state !== 'incoming') return null;
    // Never more than the viewer asked for, whatever the agent answers.
    session.granted = {
      control: granted.control && session.wanted.control,
      clipboard: granted.clipboard && session.wanted.clipboard,
      audio: granted.audio && session.wanted.audio,
    };
    const ticket = this.issueTicket(session);
    this.finishRequest(session, 'ready', {
      outcome: 'accepted',
      sessionId: session.id,
      granted: session.granted,
      ticketExpiresAt: session.ticketExpiresAt,
    });
    session.agent.send({
      type: 'session.ready',
      sessionId: session.id,
      ticket,
      iceServers: this.config.iceServers,
      viewer: session.viewer,
    });
    this.log.info('session ready', { session: session.id, hostId: session.hostId });
    this.scheduleRenewal(session);
    return null;
  }

  issueTicket(session) {
    const issuedAt = unixSeconds(this.now());
    const expiresAt = issuedAt + Math.ceil(this.config.ticketLifetimeSec);
    const support = session.agent.kind === 'support-host';
    const ticket = signTicket(this.ticketKey, {
      ticketId: crypto.randomUUID(),
      sessionId: session.id,
      viewerUserId: session.viewer.userId,
      hostId: session.hostId,
      hostKind: HOST_KIND[session.agent.kind],
      mode: support ? 2 : 1,
      permissions: { view: true, ...session.granted },
      features: { support, maxDevices: 0 },
      issuedAt,
      expiresAt,
    });
    session.ticketExpiresAt = expiresAt;
    return ticket;
  }

  // A fresh ticket at half of each ticket's lifetime keeps a running session alive.
  scheduleRenewal(session) {
    if (!this.config.renewTickets) return;
    const t = setTimeout(
      () => {
        session.timers.delete(t);
        if (session.state !== 'ready') return;
        this.renew(session);
        this.scheduleRenewal(session);
      },
      (this.config.ticketLifetimeSec * 1000) / 2,
    );
    session.timers.add(t);
  }

  renew(session) {
    const ticket = this.issueTicket(session);
    session.agent.send({ type: 'session.ticket', sessionId: session.id, ticket });
    this.log.debug('session ticket renewed', { session: session.id });
    return ticket;
  }

  // Ends a live session from the service side (viewer or test): session.end to both ends.
  end(session, reason) {
    if (!session.live) return false;
    if (session.state === 'incoming') {
      this.finishRequest(session, 'withdrawn', { outcome: 'withdrawn', sessionId: session.id });
    }
    this.markEnded(session, reason, 'service');
    const message = { type: 'session.end', sessionId: session.id, reason };
    session.agent.send(message);
    session.toViewer(message);
    return true;
  }

  // What an attached viewer sends: its answer and candidates go to the agent under this
  // session's id, whatever id the viewer wrote; session.end ends the session.
  fromViewer(session, message) {
    switch (message && message.type) {
      case 'sdp.answer':
        if (session.state === 'ready') {
          session.agent.send({ type: 'sdp.answer', sessionId: session.id, description: message.description });
        }
        return true;
      case 'ice.candidate':
        if (session.state === 'ready') {
          session.agent.send({ type: 'ice.candidate', sessionId: session.id, candidate: message.candidate });
        }
        return true;
      case 'session.end':
        this.end(session, typeof message.reason === 'string' ? message.reason : 'USER');
        return true;
      default:
        return false;
    }
  }

  // The caller of a pending request went away.
  withdraw(session) {
    this.lapse(session, 'withdrawn', 'USER');
  }

  markEnded(session, reason, by) {
    session.clearTimers();
    session.state = 'ended';
    session.endReason = reason;
    session.endedBy = by;
    this.log.info('session ended', { session: session.id, reason, by });
  }

  // The agent's connection is gone: its sessions cannot go on.
  onAgentGone(agent) {
    for (const session of this.sessions.values()) {
      if (session.agent !== agent || !session.live) continue;
      if (session.state === 'incoming') {
        this.finishRequest(session, 'disconnected', { outcome: 'disconnected', sessionId: session.id });
      } else {
        this.markEnded(session, 'CLOSED', 'disconnect');
        session.toViewer({ type: 'session.end', sessionId: session.id, reason: 'CLOSED' });
      }
    }
  }

  prune() {
    let excess = this.sessions.size - KEPT_ENDED_SESSIONS;
    for (const [id, s] of this.sessions) {
      if (excess <= 0) break;
      if (!s.live) {
        this.sessions.delete(id);
        excess -= 1;
      }
    }
  }

  close() {
    for (const session of this.sessions.values()) {
      session.clearTimers();
      if (session.decide)
        this.finishRequest(session, 'disconnected', { outcome: 'disconnected', sessionId: session.id });
    }
  }
}

module.exports = { SessionManager, Session };
