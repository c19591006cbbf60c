'use strict';
// The viewer page's signaling: a WebSocket at /viewer/signal?session=ID joins the page to one
// session that the page requested through POST /dev/sessions. What the agent sent for the viewer
// (offer, candidates, end) comes down as JSON text; the page's sdp.answer, ice.candidate and
// session.end go to the session. A newer socket for the same session takes over; a socket that
// closes only detaches, so a vanished page is noticed by the agent's connection, not by us.

const { WebSocketServer } = require('ws');

const MAX_MESSAGE_BYTES = 256 * 1024;
const CLOSE_POLICY = 1008;
const CLOSE_REPLACED = 4000;

class ViewerSignaling {
  constructor({ sessions, log }) {
    this.sessions = sessions;
    this.log = log;
    this.sockets = new Set();
    this.bySession = new Map(); // session id → the socket attached to it
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, clientTracking: false });
  }

  handleUpgrade(req, socket, head, url) {
    const sessionId = url.searchParams.get('session') || '';
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, sessionId));
  }

  accept(ws, sessionId) {
    const send = (message) => {
      if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(message));
    };
    const session = this.sessions.get(sessionId);
    if (!session) {
      send({ type: 'error', code: 'SESSION_NOT_FOUND', message: 'No session with this id' });
      ws.close(CLOSE_POLICY, 'SESSION_NOT_FOUND');
      return;
    }
    this.sockets.add(ws);
    this.bySession.get(sessionId)?.close(CLOSE_REPLACED, 'replaced by a newer viewer');
    this.bySession.set(sessionId, ws);
    const detach = session.attachViewer({ send });
    this.log.info('viewer attached', { session: sessionId });
    ws.on('message', (data, isBinary) => {
      let message = null;
      if (!isBinary) {
        try {
          message = JSON.parse(data.toString('utf8'));
        } catch {
          message = null;
        }
      }
      if (!this.sessions.fromViewer(session, message)) {
        send({ type: 'error', code: 'BAD_MESSAGE', message: 'Expected sdp.answer, ice.candidate or session.end' });
      }
    });
    ws.on('close', () => {
      this.sockets.delete(ws);
      if (this.bySession.get(sessionId) === ws) this.bySession.delete(sessionId);
      detach();
      this.log.info('viewer detached', { session: sessionId });
    });
    ws.on('error', (err) => this.log.debug('viewer socket error', { error: err.message }));
  }

  close() {
    for (const ws of this.sockets) ws.terminate();
    this.wss.close();
  }
}

module.exports = { ViewerSignaling };
