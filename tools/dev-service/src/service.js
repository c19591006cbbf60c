'use strict';
// The development service: account API, signaling WebSocket and /dev hooks on one loopback port.

const http = require('node:http');
const { resolveConfig } = require('./config');
const { createLogger } = require('./log');
const { Store } = require('./store');
const { loadTicketKey } = require('./ticket');
const { SessionManager } = require('./sessions');
const { SignalingHub } = require('./signaling');
const { Router, ApiError, sendError } = require('./http');
const { registerApiRoutes } = require('./api');
const { registerDevHooks } = require('./dev-hooks');
const { registerViewerRoutes } = require('./viewer/routes');
const { ViewerSignaling } = require('./viewer/signal');
const { registerUpdateRoutes } = require('./updates');

const HOST = '127.0.0.1';

// Only loopback names are served, so that a web page cannot reach this service by rebinding a
// name of its own to 127.0.0.1.
function loopbackHost(hostHeader, port) {
  const names = port === 80 ? ['127.0.0.1', 'localhost'] : [];
  names.push(`127.0.0.1:${port}`, `localhost:${port}`);
  return names.includes(String(hostHeader || '').toLowerCase());
}

function loopbackOrigin(origin, port) {
  return origin === undefined || [`http://127.0.0.1:${port}`, `http://localhost:${port}`].includes(origin);
}

function rejectUpgrade(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nconnection: close\r\ncontent-length: 0\r\n\r\n`);
}

function createDevService(settings = {}, { logWrite } = {}) {
  const config = resolveConfig(settings);
  const log = createLogger(config.logLevel, logWrite);
  const ticketKey = loadTicketKey(config.ticketKeyFile);
  const store = new Store(config.accounts);
  const sessions = new SessionManager({ config, ticketKey, log });
  const hub = new SignalingHub({ store, sessions, config, log });
  const viewers = new ViewerSignaling({ sessions, log });
  const router = new Router();
  registerApiRoutes(router, { store, log });
  registerDevHooks(router, { hub, sessions, ticketKey, config, log });
  registerViewerRoutes(router); // the viewer page, /viewer/
  registerUpdateRoutes(router, { log }); // /v1/updates/desktop and /dev/updates

  const server = http.createServer(async (req, res) => {
    const port = server.address().port;
    try {
      if (!loopbackHost(req.headers.host, port)) {
        throw new ApiError(403, 'FORBIDDEN_HOST', 'Only 127.0.0.1 and localhost are served');
      }
      const url = new URL(req.url, `http://${HOST}:${port}`);
      const { handler, params } = router.match(req.method, url.pathname);
      await handler(req, res, params, url);
    } catch (err) {
      if (!(err instanceof ApiError)) {
        log.error('request failed', { method: req.method, path: req.url.split('?')[0], error: err.message });
        err = new ApiError(500, 'INTERNAL', 'Internal error of the development service');
      }
      if (!res.headersSent) sendError(res, err, err.headers);
      if (!req.complete) req.resume();
    }
  });
  server.on('upgrade', (req, socket, head) => {
    const port = server.address().port;
    let url;
    try {
      url = new URL(String(req.url), `http://${HOST}:${port}`);
    } catch {
      return rejectUpgrade(socket, 400, 'Bad Request');
    }
    if (url.pathname !== '/signal' && url.pathname !== '/viewer/signal') {
      return rejectUpgrade(socket, 404, 'Not Found');
    }
    if (!loopbackHost(req.headers.host, port) || !loopbackOrigin(req.headers.origin, port)) {
      return rejectUpgrade(socket, 403, 'Forbidden');
    }
    if (url.pathname === '/viewer/signal') viewers.handleUpgrade(req, socket, head, url);
    else hub.handleUpgrade(req, socket, head);
  });
  server.on('clientError', (err, socket) => socket.destroy());

  return {
    config,
    hub,
    sessions,
    store,
    ticketKey,
    // Resolves with the chosen port once the server listens.
    listen(port = config.port) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, HOST, () => {
          server.off('error', reject);
          resolve(server.address().port);
        });
      });
    },
    get url() {
      return `http://${HOST}:${server.address().port}`;
    },
    close() {
      sessions.close();
      viewers.close();
      hub.close();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { createDevService, HOST };
