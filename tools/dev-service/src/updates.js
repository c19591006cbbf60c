'use strict';
// Desktop updates: the published manifest, signed with the development update key, and the
// installer files it names. Tests publish through /dev/updates; the agent reads the two /v1 routes.
// A build trusts these manifests only when its update key set holds the development key.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { ApiError, readRawBody, sendJson, badRequest } = require('./http');

const DEFAULT_UPDATE_KEY_FILE = path.resolve(__dirname, '../../../tests/keys/dev-update-key.json');
// Installers may be real programs: far above the 64 KiB of the other endpoints.
const PUBLISH_LIMIT = 256 * 1024 * 1024;
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

function loadUpdateKey(file = DEFAULT_UPDATE_KEY_FILE) {
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  const seed = Buffer.from(String(doc.seed || ''), 'base64');
  if (typeof doc.kid !== 'string' || !doc.kid || seed.length !== 32) {
    throw new Error(`update key ${file}: needs "kid" and a 32-byte base64 "seed"`);
  }
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]),
    format: 'der',
    type: 'pkcs8',
  });
  return { kid: doc.kid, privateKey };
}

function signManifest(key, manifestText, keyId = key.kid) {
  const signature = crypto.sign(null, Buffer.from(manifestText, 'utf8'), key.privateKey);
  return { manifest: manifestText, signature: signature.toString('base64'), keyId };
}

// Publishes {version, file, content (base64), notes?} as a manifest over the content's real size
// and SHA-256. Overrides for tests of the agent's checks: product, size, sha256, keyId, `manifest`
// (a raw text signed as given) and `signature` (sent instead of the real one).
function publish(key, body) {
  const content = Buffer.from(typeof body.content === 'string' ? body.content : '', 'base64');
  let manifestText = body.manifest;
  if (manifestText === undefined) {
    for (const name of ['version', 'file']) {
      if (typeof body[name] !== 'string') throw badRequest(`"${name}" must be a string`);
    }
    const manifest = {
      product: body.product ?? 'desktop',
      version: body.version,
      file: body.file,
      sha256: body.sha256 ?? crypto.createHash('sha256').update(content).digest('hex'),
      size: body.size ?? content.length,
    };
    if (body.notes !== undefined) manifest.notes = body.notes;
    manifestText = JSON.stringify(manifest);
  } else if (typeof manifestText !== 'string') {
    throw badRequest('"manifest" must be a string');
  }
  const signed = signManifest(key, manifestText, body.keyId ?? key.kid);
  if (body.signature !== undefined) signed.signature = body.signature;
  return { signed, file: typeof body.file === 'string' ? body.file : null, content };
}

function registerUpdateRoutes(router, { log, keyFile } = {}) {
  const key = loadUpdateKey(keyFile);
  let published = null;

  router.add('GET', '/v1/updates/desktop', async (req, res) => {
    if (!published) throw new ApiError(404, 'NOT_FOUND', 'no update is published');
    sendJson(res, 200, published.signed);
  });

  router.add('GET', '/v1/updates/desktop/files/:name', async (req, res, params) => {
    if (!published || published.file !== params.name) {
      throw new ApiError(404, 'NOT_FOUND', `no installer named ${params.name}`);
    }
    res.writeHead(200, {
      'content-type': 'application/octet-stream',
      'content-length': published.content.length,
      'cache-control': 'no-store',
    });
    res.end(published.content);
  });

  router.add('POST', '/dev/updates', async (req, res) => {
    let body;
    try {
      body = JSON.parse(await readRawBody(req, PUBLISH_LIMIT));
    } catch (err) {
      if (err instanceof ApiError) throw err;
      throw new ApiError(400, 'INVALID_JSON', 'the body is not valid JSON');
    }
    if (!body || typeof body !== 'object' || Array.isArray(body)) {
      throw badRequest('the body must be a JSON object');
    }
    published = publish(key, body);
    log?.info('update published', { file: published.file, bytes: published.content.length });
    sendJson(res, 200, published.signed);
  });

  router.add('DELETE', '/dev/updates', async (req, res) => {
    published = null;
    sendJson(res, 200, {});
  });
}

module.exports = { registerUpdateRoutes, loadUpdateKey, signManifest, DEFAULT_UPDATE_KEY_FILE };
