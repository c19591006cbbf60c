'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { varint } = require('../src/protobuf');
const { encodeSessionTicket, loadTicketKey, signTicket } = require('../src/ticket');
const { test, DEV_KEY, openTicket } = require('./helpers');

const PROTO_DIR = path.resolve(__dirname, '../../../crv-proto');
const KEY_FILE = path.resolve(__dirname, '../../../tests/keys/dev-ticket-key.json');

const SAMPLE = {
  ticketId: 't-1',
  sessionId: 'sess-\u00e9',
  viewerUserId: 'viewer-1',
  hostId: 'host-1',
  hostKind: 2,
  mode: -1,
  permissions: { view: true, control: false, clipboard: true, audio: false },
  features: { support: true },
  issuedAt: 1_700_000_000,
  expiresAt: 1_700_000_900,
  kid: 'crv-dev-1',
};

test('varints', () => {
  const cases = [
    [0, '00'],
    [1, '01'],
    [127, '7f'],
    [128, '8001'],
    [300, 'ac02'],
    [2 ** 32, '8080808010'],
    [1_700_000_000, '80e2cfaa06'],
    [-1, 'ffffffffffffffffff01'], // negative int32/int64: ten bytes
  ];
  for (const [value, hex] of cases) assert.equal(varint(value).toString('hex'), hex, String(value));
});

test('the ticket encoding is what protoc reads from the corvane.v1 schema', (t) => {
  const probe = spawnSync('protoc', ['--version']);
  if (probe.error) {
    t.skip('protoc is not installed');
    return;
  }
  const run = spawnSync(
    'protoc',
    ['--decode=corvane.v1.SessionTicket', `-I${PROTO_DIR}`, path.join(PROTO_DIR, 'corvane.proto')],
    { input: encodeSessionTicket(SAMPLE) },
  );
  assert.equal(run.status, 0, run.stderr.toString());
  assert.equal(
    run.stdout.toString(),
    [
      'ticket_id: "t-1"',
      'session_id: "sess-\\303\\251"',
      'viewer_user_id: "viewer-1"',
      'host_id: "host-1"',
      'host_kind: 2',
      'mode: -1',
      'permissions {',
      '  view: true',
      '  clipboard: true',
      '}',
      'features {',
      '  support: true',
      '}',
      'issued_at: 1700000000',
      'expires_at: 1700000900',
      'kid: "crv-dev-1"',
      '',
    ].join('\n'),
  );
});

test('a signed ticket verifies with the published dev key and keeps its fields', () => {
  const key = loadTicketKey(KEY_FILE);
  assert.equal(key.publicKeyBase64, DEV_KEY.publicKey);
  const ticket = openTicket(signTicket(key, SAMPLE));
  assert.equal(ticket.valid, true);
  assert.deepEqual(ticket.bytes, encodeSessionTicket(SAMPLE));
  assert.equal(ticket.sessionId, SAMPLE.sessionId);
});

test('a key file whose public key does not match its seed is refused', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-service-key-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    [{ ...DEV_KEY, publicKey: Buffer.alloc(32).toString('base64') }, /does not belong/],
    [{ ...DEV_KEY, seed: 'short' }, /32 bytes/],
    [{ seed: DEV_KEY.seed }, /"kid"/],
  ];
  for (const [doc, error] of cases) {
    const file = path.join(dir, 'key.json');
    fs.writeFileSync(file, JSON.stringify(doc));
    assert.throws(() => loadTicketKey(file), error);
  }
});
