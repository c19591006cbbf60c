'use strict';
// Just enough protobuf encoding for the session ticket: varints and length-delimited fields.
// Fields holding their type's default value are left out, as proto3 encoders do; a nested
// message is written whenever it is given, even when empty.

const WIRE_VARINT = 0;
const WIRE_LEN = 2;

function varint(value) {
  // int32/int64 negatives are sign-extended to 64 bits (ten bytes), as the wire format requires.
  let n = BigInt.asUintN(64, BigInt(value));
  const out = [];
  while (n >= 0x80n) {
    out.push(Number(n & 0x7fn) | 0x80);
    n >>= 7n;
  }
  out.push(Number(n));
  return Buffer.from(out);
}

function key(field, wireType) {
  return varint((field << 3) | wireType);
}

function varintField(field, value) {
  if (value === undefined || value === null || value === 0 || value === 0n || value === false) {
    return Buffer.alloc(0);
  }
  return Buffer.concat([key(field, WIRE_VARINT), varint(value === true ? 1 : value)]);
}

function bytesField(field, bytes) {
  if (bytes === undefined || bytes === null) return Buffer.alloc(0);
  const buf = typeof bytes === 'string' ? Buffer.from(bytes, 'utf8') : Buffer.from(bytes);
  if (buf.length === 0) return Buffer.alloc(0);
  return Buffer.concat([key(field, WIRE_LEN), varint(buf.length), buf]);
}

function messageField(field, encoded) {
  if (encoded === undefined || encoded === null) return Buffer.alloc(0);
  return Buffer.concat([key(field, WIRE_LEN), varint(encoded.length), encoded]);
}

module.exports = { varint, varintField, bytesField, messageField };
