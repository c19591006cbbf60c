'use strict';
// The data-channel message of both channels ("control" and "input"): one protobuf DataMessage
// (package corvane.v1) per channel message, in plain JavaScript so that the viewer page and
// Node's tests share it. A message is written as an object with at most one body member, e.g.
// {ping: {t: '1700000000000'}} or {pointerMove: {x: 100, y: 200}}; `seq` may stand beside it.
// 64-bit fields are read as decimal strings (their values can exceed a JavaScript number) and
// written from a string, number or BigInt.

(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.CrvDataMessage = factory();
})(typeof self !== 'undefined' ? self : this, () => {
  const VARINT = 0;
  const I64 = 1;
  const LEN = 2;
  const I32 = 5;

  // Field tables: [number, name, type]. Types: u32, i32, u64, i64, bool, float, string, bytes,
  // and a message table for nested messages (repeated ones marked with `repeated`).
  const MONITOR = [
    [1, 'id', 'u32'], [2, 'name', 'string'], [3, 'x', 'i32'], [4, 'y', 'i32'],
    [5, 'width', 'u32'], [6, 'height', 'u32'], [7, 'scale', 'float'], [8, 'primary', 'bool'],
  ];

  const BODIES = [
    [10, 'pointerMove', [[1, 'x', 'u32'], [2, 'y', 'u32']]],
    [11, 'scroll', [[1, 'dx', 'i32'], [2, 'dy', 'i32']]],
    [20, 'pointerButton', [[1, 'button', 'i32'], [2, 'down', 'bool'], [3, 'x', 'u32'], [4, 'y', 'u32']]],
    [21, 'key', [[1, 'scancode', 'u32'], [2, 'extended', 'bool'], [3, 'down', 'bool']]],
    [22, 'textInput', [[1, 'text', 'string']]],
    [23, 'clipboardData', [[1, 'text', 'string']]],
    [24, 'selectMonitor', [[1, 'id', 'u32']]],
    [25, 'monitorList', [[1, 'monitors', MONITOR, 'repeated'], [2, 'activeId', 'u32']]],
    [26, 'cursorShape', [[1, 'id', 'u64'], [2, 'width', 'u32'], [3, 'height', 'u32'],
      [4, 'hotX', 'u32'], [5, 'hotY', 'u32'], [6, 'rgba', 'bytes']]],
    [27, 'cursorPosition', [[1, 'x', 'u32'], [2, 'y', 'u32'], [3, 'visible', 'bool']]],
    [28, 'streamSettings', [[1, 'maxFps', 'u32'], [2, 'maxBitrateKbps', 'u32'], [3, 'scale', 'float']]],
    [29, 'audioToggle', [[1, 'enabled', 'bool']]],
    [30, 'ping', [[1, 't', 'i64']]],
    [31, 'pong', [[1, 't', 'i64']]],
    [32, 'stats', [[1, 'fps', 'u32'], [2, 'bitrateKbps', 'u32'], [3, 'encodeMs', 'u32'], [4, 'captureMs', 'u32']]],
    [33, 'specialAction', [[1, 'kind', 'i32']]],
    [34, 'refreshRequest', []],
  ];
  const BODY_BY_NAME = new Map(BODIES.map((b) => [b[1], b]));
  const BODY_BY_NUMBER = new Map(BODIES.map((b) => [b[0], b]));
  const BODY_NAMES = BODIES.map((b) => b[1]);

  const utf8Encoder = new TextEncoder();
  const utf8Decoder = new TextDecoder('utf-8', { fatal: true });

  // --- writing

  class Writer {
    constructor() {
      this.bytes = [];
    }

    varint(value) {
      let n = BigInt.asUintN(64, BigInt(value));
      while (n >= 0x80n) {
        this.bytes.push(Number(n & 0x7fn) | 0x80);
        n >>= 7n;
      }
      this.bytes.push(Number(n));
    }

    key(number, wireType) {
      this.varint((number << 3) | wireType);
    }

    raw(bytes) {
      for (const b of bytes) this.bytes.push(b);
    }

    result() {
      return Uint8Array.from(this.bytes);
    }
  }

  function isDefault(type, value) {
    if (value === undefined || value === null) return true;
    switch (type) {
      case 'bool':
        return value === false;
      case 'string':
      case 'bytes':
        return value.length === 0;
      case 'u64':
      case 'i64':
        return BigInt(value) === 0n;
      default:
        return value === 0;
    }
  }

  function writeMessage(writer, table, value) {
    for (const [number, name, type, repeated] of table) {
      const v = value[name];
      if (Array.isArray(type)) {
        for (const item of repeated ? v || [] : v ? [v] : []) writeNested(writer, number, type, item);
        continue;
      }
      if (isDefault(type, v)) continue;
      switch (type) {
        case 'u32':
          writer.key(number, VARINT);
          writer.varint(v >>> 0);
          break;
        case 'i32':
          writer.key(number, VARINT);
          writer.varint(v | 0); // negatives take ten bytes, as int32 is sign-extended
          break;
        case 'u64':
        case 'i64':
          writer.key(number, VARINT);
          writer.varint(v);
          break;
        case 'bool':
          writer.key(number, VARINT);
          writer.varint(v ? 1 : 0);
          break;
        case 'float': {
          writer.key(number, I32);
          const buf = new DataView(new ArrayBuffer(4));
          buf.setFloat32(0, v, true);
          writer.raw(new Uint8Array(buf.buffer));
          break;
        }
        case 'string':
        case 'bytes': {
          const bytes = type === 'string' ? utf8Encoder.encode(v) : Uint8Array.from(v);
          writer.key(number, LEN);
          writer.varint(bytes.length);
          writer.raw(bytes);
          break;
        }
        default:
          throw new Error(`unknown field type ${type}`);
      }
    }
  }

  function writeNested(writer, number, table, value) {
    const inner = new Writer();
    writeMessage(inner, table, value);
    writer.key(number, LEN);
    writer.varint(inner.bytes.length);
    writer.raw(inner.bytes);
  }

  // {seq?, <body>: {...}} → Uint8Array. A body is always written, also when it is empty.
  function encode(message) {
    const writer = new Writer();
    if (message.seq) {
      writer.key(1, VARINT);
      writer.varint(message.seq >>> 0);
    }
    const names = Object.keys(message).filter((k) => k !== 'seq');
    if (names.length > 1) throw new Error(`a message carries one body, not ${names.join(', ')}`);
    if (names.length === 1) {
      const body = BODY_BY_NAME.get(names[0]);
      if (!body) throw new Error(`unknown body ${names[0]}`);
      writeNested(writer, body[0], body[2], message[names[0]] || {});
    }
    return writer.result();
  }

  // --- reading

  class Reader {
    constructor(bytes, start = 0, end = bytes.length) {
      this.bytes = bytes;
      this.pos = start;
      this.end = end;
    }

    done() {
      return this.pos >= this.end;
    }

    varint() {
      let result = 0n;
      for (let i = 0; i < 10; i += 1) {
        if (this.pos >= this.end) throw new Error('invalid varint');
        const b = this.bytes[this.pos++];
        if (i === 9 && b > 1) throw new Error('invalid varint');
        result |= BigInt(b & 0x7f) << BigInt(7 * i);
        if (b < 0x80) return result;
      }
      throw new Error('invalid varint');
    }

    take(length) {
      if (length > this.end - this.pos) throw new Error('buffer underflow');
      const start = this.pos;
      this.pos += length;
      return [start, this.pos];
    }

    skip(wireType, depth) {
      if (depth <= 0) throw new Error('recursion limit reached');
      switch (wireType) {
        case VARINT:
          this.varint();
          return;
        case I64:
          this.take(8);
          return;
        case I32:
          this.take(4);
          return;
        case LEN:
          this.take(Number(this.varint()));
          return;
        default:
          throw new Error(`cannot skip wire type ${wireType}`);
      }
    }
  }

  function readScalar(reader, type, wireType) {
    const want = type === 'float' ? I32 : type === 'string' || type === 'bytes' ? LEN : VARINT;
    if (wireType !== want) throw new Error(`invalid wire type ${wireType} for a ${type} field`);
    switch (type) {
      case 'u32':
        return Number(BigInt.asUintN(32, reader.varint()));
      case 'i32':
        return Number(BigInt.asIntN(32, reader.varint()));
      case 'u64':
        return BigInt.asUintN(64, reader.varint()).toString();
      case 'i64':
        return BigInt.asIntN(64, reader.varint()).toString();
      case 'bool':
        return reader.varint() !== 0n;
      case 'float': {
        const [start] = reader.take(4);
        const b = reader.bytes;
        return new DataView(b.buffer, b.byteOffset + start, 4).getFloat32(0, true);
      }
      case 'string': {
        const [start, end] = reader.take(Number(reader.varint()));
        return utf8Decoder.decode(reader.bytes.subarray(start, end));
      }
      case 'bytes': {
        const [start, end] = reader.take(Number(reader.varint()));
        return reader.bytes.slice(start, end);
      }
      default:
        throw new Error(`unknown field type ${type}`);
    }
  }

  function defaults(table) {
    const out = {};
    for (const [, name, type, repeated] of table) {
      if (Array.isArray(type)) out[name] = repeated ? [] : null;
      else if (type === 'bool') out[name] = false;
      else if (type === 'string') out[name] = '';
      else if (type === 'bytes') out[name] = new Uint8Array(0);
      else if (type === 'u64' || type === 'i64') out[name] = '0';
      else out[name] = 0;
    }
    return out;
  }

  // Merges the fields between reader.pos and reader.end into `into`, as protobuf merges.
  function readMessage(reader, table, into, depth) {
    while (!reader.done()) {
      const key = reader.varint();
      const number = Number(key >> 3n);
      const wireType = Number(key & 7n);
      if (number === 0) throw new Error('invalid tag value: 0');
      const field = table.find((f) => f[0] === number);
      if (!field) {
        reader.skip(wireType, depth);
        continue;
      }
      const [, name, type, repeated] = field;
      if (Array.isArray(type)) {
        if (wireType !== LEN) throw new Error(`invalid wire type ${wireType} for ${name}`);
        const [start, end] = reader.take(Number(reader.varint()));
        const nested = repeated ? defaults(type) : into[name] || defaults(type);
        readMessage(new Reader(reader.bytes, start, end), type, nested, depth - 1);
        if (repeated) into[name].push(nested);
        else into[name] = nested;
      } else {
        into[name] = readScalar(reader, type, wireType);
      }
    }
    return into;
  }

  // Uint8Array | ArrayBuffer → {seq, body: name or null, <name>: {...}}; throws on malformed input.
  function decode(data) {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    const reader = new Reader(bytes);
    const message = { seq: 0, body: null };
    while (!reader.done()) {
      const key = reader.varint();
      const number = Number(key >> 3n);
      const wireType = Number(key & 7n);
      if (number === 0) throw new Error('invalid tag value: 0');
      if (number === 1) {
        message.seq = readScalar(reader, 'u32', wireType);
        continue;
      }
      const body = BODY_BY_NUMBER.get(number);
      if (!body) {
        reader.skip(wireType, 100);
        continue;
      }
      if (wireType !== LEN) throw new Error(`invalid wire type ${wireType} for ${body[1]}`);
      const [start, end] = reader.take(Number(reader.varint()));
      // The same body again merges into it; another body replaces it.
      const into = message.body === body[1] ? message[body[1]] : defaults(body[2]);
      if (message.body && message.body !== body[1]) delete message[message.body];
      readMessage(new Reader(bytes, start, end), body[2], into, 99);
      message.body = body[1];
      message[body[1]] = into;
    }
    return message;
  }

  return { encode, decode, BODY_NAMES };
});
