'use strict';
// Session tickets: corvane.v1 SessionTicket inside a SignedTicket, signed with Ed25519 by the
// development key. The agent trusts that key only when it runs with CORVANE_DEV=1.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { varintField, bytesField, messageField } = require('./protobuf');

const HOST_KIND = Object.freeze({ device: 1, 'support-host': 2 });

// DER prefixes that wrap a raw 32-byte Ed25519 seed / public key for node:crypto.
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');
const SPKI_ED25519_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

function decodeKey32(text, what) {
  const bytes = Buffer.from(String(text || ''), 'base64');
  if (bytes.length !== 32 || bytes.toString('base64') !== text) {
    throw new Error(`${what} must be the base64 text of 32 bytes`);
  }
  return bytes;
}

function publicKeyFromRaw(raw) {
  return crypto.createPublicKey({
    key: Buffer.concat([SPKI_ED25519_PREFIX, raw]),
    format: 'der',
    type: 'spki',
  });
}

function rawPublicKey(keyObject) {
  return keyObject.export({ format: 'der', type: 'spki' }).subarray(SPKI_ED25519_PREFIX.length);
}

// Reads {kid, seed, publicKey?} and refuses a file whose public key does not match its seed, so a
// mistyped key fails at start-up rather than as "ticket signature is invalid" in the agent.
function loadTicketKey(file) {
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    throw new Error(`reading the ticket key ${file}: ${err.message}`);
  }
  if (typeof doc.kid !== 'string' || doc.kid === '') {
    throw new Error(`ticket key ${file}: "kid" must be a non-empty string`);
  }
  const seed = decodeKey32(doc.seed, `ticket key ${file}: "seed"`);
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]),
    format: 'der',
    type: 'pkcs8',
  });
  const publicKey = crypto.createPublicKey(privateKey);
  const publicRaw = rawPublicKey(publicKey);
  if (doc.publicKey !== undefined) {
    const listed = decodeKey32(doc.publicKey, `ticket key ${file}: "publicKey"`);
    if (!listed.equals(publicRaw)) {
      throw new Error(`ticket key ${file}: "publicKey" does not belong to "seed"`);
    }
  }
  return { kid: doc.kid, privateKey, publicKey, publicKeyBase64: publicRaw.toString('base64') };
}

function encodePermissions(p) {
  return Buffer.concat([
    varintField(1, !!p.view),
    varintField(2, !!p.control),
    varintField(3, !!p.clipboard),
    varintField(4, !!p.audio),
  ]);
}

function encodeFeatures(f) {
  return Buffer.concat([varintField(1, !!f.support), varintField(2, f.maxDevices || 0)]);
}

// Field numbers as in crv-proto/corvane.proto.
function encodeSessionTicket(t) {
  return Buffer.concat([
    bytesField(1, t.ticketId),
    bytesField(2, t.sessionId),
    bytesField(3, t.viewerUserId),
    bytesField(4, t.hostId),
    varintField(5, t.hostKind),
    varintField(6, t.mode),
    t.permissions ? messageField(7, encodePermissions(t.permissions)) : Buffer.alloc(0),
    t.features ? messageField(8, encodeFeatures(t.features)) : Buffer.alloc(0),
    varintField(9, t.issuedAt),
    varintField(10, t.expiresAt),
    bytesField(11, t.kid),
  ]);
}

function encodeSignedTicket(ticketBytes, signature) {
  return Buffer.concat([bytesField(1, ticketBytes), bytesField(2, signature)]);
}

// Returns the ticket text (standard base64 with padding) that session.ready and session.ticket carry.
function signTicket(key, fields) {
  const ticketBytes = encodeSessionTicket({ ...fields, kid: fields.kid ?? key.kid });
  const signature = crypto.sign(null, ticketBytes, key.privateKey);
  return encodeSignedTicket(ticketBytes, signature).toString('base64');
}

module.exports = {
  HOST_KIND,
  loadTicketKey,
  publicKeyFromRaw,
  encodeSessionTicket,
  encodeSignedTicket,
  signTicket,
};
