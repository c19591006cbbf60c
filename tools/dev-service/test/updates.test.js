'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { test, startService, request } = require('./helpers');
const { DEFAULT_UPDATE_KEY_FILE } = require('../src/updates');

const KEY = JSON.parse(fs.readFileSync(DEFAULT_UPDATE_KEY_FILE, 'utf8'));
const SPKI_ED25519_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const publicKey = crypto.createPublicKey({
  key: Buffer.concat([SPKI_ED25519_PREFIX, Buffer.from(KEY.publicKey, 'base64')]),
  format: 'der',
  type: 'spki',
});

test('no update is published: 404', async (t) => {
  const { port } = await startService(t);
  assert.equal((await request(port, 'GET', '/v1/updates/desktop')).status, 404);
});

test('a published update is signed by the development key and its installer served', async (t) => {
  const { port } = await startService(t);
  const content = Buffer.from('installer bytes');
  const published = await request(port, 'POST', '/dev/updates', {
    json: { version: '0.1.8', file: 'setup.exe', notes: 'fixes', content: content.toString('base64') },
  });
  assert.equal(published.status, 200);

  const got = await request(port, 'GET', '/v1/updates/desktop');
  assert.equal(got.status, 200);
  assert.equal(got.body.keyId, KEY.kid);
  const signed = Buffer.from(got.body.manifest, 'utf8');
  assert.ok(crypto.verify(null, signed, publicKey, Buffer.from(got.body.signature, 'base64')));
  assert.deepEqual(JSON.parse(got.body.manifest), {
    product: 'desktop',
    version: '0.1.8',
    file: 'setup.exe',
    sha256: crypto.createHash('sha256').update(content).digest('hex'),
    size: content.length,
    notes: 'fixes',
  });

  const file = await request(port, 'GET', '/v1/updates/desktop/files/setup.exe');
  assert.equal(file.status, 200);
  assert.equal(file.text, 'installer bytes');
  assert.equal((await request(port, 'GET', '/v1/updates/desktop/files/other.exe')).status, 404);

  await request(port, 'DELETE', '/dev/updates');
  assert.equal((await request(port, 'GET', '/v1/updates/desktop')).status, 404);
});

test('a raw manifest text is signed exactly as given', async (t) => {
  const { port } = await startService(t);
  const text = '{"product":"desktop","version":"0.1.8","file":"a\\u002eexe"}';
  await request(port, 'POST', '/dev/updates', { json: { manifest: text, keyId: 'other' } });
  const got = await request(port, 'GET', '/v1/updates/desktop');
  assert.equal(got.body.manifest, text);
  assert.equal(got.body.keyId, 'other');
  assert.ok(crypto.verify(null, Buffer.from(text), publicKey, Buffer.from(got.body.signature, 'base64')));
});
