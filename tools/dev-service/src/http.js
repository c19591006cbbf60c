'use strict';
// HTTP plumbing: ApiError bodies {code, message}, JSON bodies in and out, and a small router.

const BODY_LIMIT = 64 * 1024;

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const badRequest = (message) => new ApiError(400, 'INVALID_REQUEST', message);

function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(body),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(body);
}

function sendError(res, err, headers) {
  sendJson(res, err.status, { code: err.code, message: err.message }, headers);
}

// Requiring a JSON content type also keeps web pages from posting here without a CORS preflight,
// which this service never grants.
function readRawBody(req, limit = BODY_LIMIT) {
  return new Promise((resolve, reject) => {
    const type = String(req.headers['content-type'] || '').toLowerCase();
    if (!/^application\/json\s*(;|$)/.test(type)) {
      req.resume();
      reject(new ApiError(415, 'UNSUPPORTED_MEDIA_TYPE', 'the body must be application/json'));
      return;
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        reject(new ApiError(413, 'PAYLOAD_TOO_LARGE', `the body exceeds ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => failed || resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', (err) => failed || reject(err));
  });
}

async function readJsonBody(req) {
  const text = await readRawBody(req);
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ApiError(400, 'INVALID_JSON', 'the body is not valid JSON');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw badRequest('the body must be a JSON object');
  }
  return value;
}

// Member checks; each throws a 400 ApiError that names the member.
function requireString(obj, name, where = '') {
  const v = obj[name];
  if (typeof v !== 'string') throw badRequest(`"${where}${name}" must be a string`);
  return v;
}

function optionalString(obj, name, where = '') {
  const v = obj[name];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'string') throw badRequest(`"${where}${name}" must be a string or null`);
  return v;
}

function requireBoolean(obj, name, where = '') {
  const v = obj[name];
  if (typeof v !== 'boolean') throw badRequest(`"${where}${name}" must be true or false`);
  return v;
}

function requireObject(obj, name) {
  const v = obj[name];
  if (!v || typeof v !== 'object' || Array.isArray(v)) {
    throw badRequest(`"${name}" must be an object`);
  }
  return v;
}

class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    // "/dev/sessions/:id/end" → a regex with named groups; parameters never span a "/".
    const source = pattern
      .split('/')
      .map((part) =>
        part.startsWith(':') ? `(?<${part.slice(1)}>[^/]+)` : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'),
      )
      .join('/');
    this.routes.push({ method, regex: new RegExp(`^${source}$`), handler });
    return this;
  }

  // Resolves to {handler, params} or throws the 404 / 405 ApiError.
  match(method, pathname) {
    const allowed = new Set();
    for (const route of this.routes) {
      const m = route.regex.exec(pathname);
      if (!m) continue;
      if (route.method === method) {
        const params = {};
        for (const [k, v] of Object.entries(m.groups || {})) {
          try {
            params[k] = decodeURIComponent(v);
          } catch {
            throw new ApiError(400, 'INVALID_REQUEST', 'malformed path');
          }
        }
        return { handler: route.handler, params };
      }
      allowed.add(route.method);
    }
    if (allowed.size > 0) {
      const err = new ApiError(405, 'METHOD_NOT_ALLOWED', `${method} is not allowed here`);
      err.headers = { allow: [...allowed].join(', ') };
      throw err;
    }
    throw new ApiError(404, 'NOT_FOUND', `no such endpoint: ${method} ${pathname}`);
  }
}

module.exports = {
  ApiError,
  Router,
  sendJson,
  sendError,
  readRawBody,
  readJsonBody,
  requireString,
  optionalString,
  requireBoolean,
  requireObject,
  badRequest,
};
