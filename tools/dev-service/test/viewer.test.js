'use strict';
// The viewer page's own pieces that run without a browser: the data-channel codec, the scan-code
// table, the page's files, and the page's signaling socket at /viewer/signal.

const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { test, VIEWER, startService, request, connectAgent, onlineSupportHost } = require('./helpers');
const { encode, decode } = require('../src/viewer/data-message');
const { scanCode } = require('../src/viewer/keymap');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const PROTO_DIR = path.resolve(__dirname, '../../../crv-proto');

test('data messages are written in the wire form the agent reads', () => {
  const cases = [
    // Empty bodies are still written: key and a zero length.
    [{ refreshRequest: {} }, '920200'],
    [{ selectMonitor: { id: 0 } }, 'c20100'],
    [{ pointerMove: { x: 1, y: 65535 } }, '52060801' + '10ffff03'],
    // int32 negatives are sign-extended to ten bytes.
    [{ scroll: { dx: 0, dy: -1 } }, '5a0b' + '10ffffffffffffffffff01'],
    [{ pointerButton: { button: 2, down: true, x: 0, y: 3 } }, 'a201' + '06' + '0802' + '1001' + '2003'],
    [{ key: { scancode: 0x48, extended: true, down: false } }, 'aa01' + '04' + '0848' + '1001'],
    [{ textInput: { text: 'é' } }, 'b201' + '04' + '0a02c3a9'],
    [{ audioToggle: { enabled: false } }, 'ea0100'],
    // A 64-bit t beyond a JavaScript number keeps every bit.
    [{ ping: { t: '9007199254740993' } }, 'f201' + '09' + '0881808080808080 10'.replace(' ', '')],
    [{ specialAction: { kind: 2 } }, '8a02' + '02' + '0802'],
  ];
  for (const [message, expected] of cases) {
    assert.equal(hex(encode(message)), expected, JSON.stringify(message));
    const back = decode(encode(message));
    const name = Object.keys(message)[0];
    assert.equal(back.body, name);
  }
  assert.throws(() => encode({ ping: { t: 1 }, pong: { t: 1 } }), /one body/);
});

test('every body is encoded as protoc encodes it from the corvane.v1 schema', (t) => {
  if (spawnSync('protoc', ['--version']).error) {
    t.skip('protoc is not installed');
    return;
  }
  // Each body with every field set, beside the same message in protoc's text form.
  const cases = [
    [{ pointerMove: { x: 65535, y: 3 } }, 'pointer_move { x: 65535 y: 3 }'],
    [{ scroll: { dx: -120, dy: 240 } }, 'scroll { dx: -120 dy: 240 }'],
    [{ pointerButton: { button: 5, down: true, x: 1, y: 2 } }, 'pointer_button { button: 5 down: true x: 1 y: 2 }'],
    [{ key: { scancode: 0x1d, extended: true, down: true } }, 'key { scancode: 29 extended: true down: true }'],
    [{ textInput: { text: 'héllo' } }, 'text_input { text: "h\\303\\251llo" }'],
    [{ clipboardData: { text: 'a\nb' } }, 'clipboard_data { text: "a\\nb" }'],
    [{ selectMonitor: { id: 2 } }, 'select_monitor { id: 2 }'],
    [{ monitorList: { monitors: [{ id: 1, name: 'm', x: -1, y: 2, width: 3, height: 4, scale: 1, primary: true }], activeId: 1 } },
      'monitor_list { monitors { id: 1 name: "m" x: -1 y: 2 width: 3 height: 4 scale: 1 primary: true } active_id: 1 }'],
    [{ cursorShape: { id: '18446744073709551615', width: 1, height: 1, hotX: 2, hotY: 3, rgba: [1, 2, 3, 4] } },
      'cursor_shape { id: 18446744073709551615 width: 1 height: 1 hot_x: 2 hot_y: 3 rgba: "\\001\\002\\003\\004" }'],
    [{ cursorPosition: { x: 9, y: 8, visible: true } }, 'cursor_position { x: 9 y: 8 visible: true }'],
    [{ streamSettings: { maxFps: 30, maxBitrateKbps: 2500, scale: 0.5 } }, 'stream_settings { max_fps: 30 max_bitrate_kbps: 2500 scale: 0.5 }'],
    [{ audioToggle: { enabled: true } }, 'audio_toggle { enabled: true }'],
    [{ ping: { t: '-9223372036854775808' } }, 'ping { t: -9223372036854775808 }'],
    [{ pong: { t: 1700000000000 } }, 'pong { t: 1700000000000 }'],
    [{ stats: { fps: 1, bitrateKbps: 2, encodeMs: 3, captureMs: 4 } }, 'stats { fps: 1 bitrate_kbps: 2 encode_ms: 3 capture_ms: 4 }'],
    [{ specialAction: { kind: -1 } }, 'special_action { kind: -1 }'],
    [{ refreshRequest: {}, seq: 4 }, 'seq: 4 refresh_request { }'],
  ];
  for (const [message, text] of cases) {
    const run = spawnSync('protoc', ['--encode=corvane.v1.DataMessage', `-I${PROTO_DIR}`, path.join(PROTO_DIR, 'corvane.proto')],
      { input: text });
    assert.equal(run.status, 0, run.stderr.toString());
    assert.equal(hex(encode(message)), hex(run.stdout), text);
  }
});

test('what the agent sends is read back whole', () => {
  const monitors = {
    monitorList: {
      monitors: [
        { id: 0, name: ':0', x: 0, y: 0, width: 1280, height: 720, scale: 1, primary: true },
        { id: 1, name: 'right', x: 1280, y: -20, width: 800, height: 600, scale: 1, primary: false },
      ],
      activeId: 1,
    },
  };
  const encoded = encode(monitors);
  // scale 1.0 is field 7 as a little-endian float.
  assert.ok(hex(encoded).includes('3d0000803f'));
  assert.deepEqual(decode(encoded), { seq: 0, body: 'monitorList', ...monitors });

  const rgba = Uint8Array.from([255, 0, 0, 255, 0, 255, 0, 128]);
  const shape = decode(encode({ cursorShape: { id: '18446744073709551615', width: 2, height: 1, hotX: 1, hotY: 0, rgba } }));
  assert.equal(shape.cursorShape.id, '18446744073709551615');
  assert.deepEqual([...shape.cursorShape.rgba], [...rgba]);

  assert.deepEqual(decode(encode({ pong: { t: '-5' } })).pong, { t: '-5' });
  assert.deepEqual(decode(encode({ cursorPosition: { x: 7, y: 0, visible: false } })).cursorPosition,
    { x: 7, y: 0, visible: false });
});

test('the reader merges, replaces, skips and refuses as protobuf does', () => {
  const cases = [
    // A second PointerMove with y alone merges into the first.
    ['merge', '52020805' + '52021009', { body: 'pointerMove', pointerMove: { x: 5, y: 9 } }],
    // A different body replaces the earlier one.
    ['replace', '52020805' + 'aa01020848', { body: 'key', key: { scancode: 0x48, extended: false, down: false } }],
    // Unknown fields at both levels are skipped; seq is read.
    ['unknown', '0807' + 'f80301' + '5205f803010805', { seq: 7, body: 'pointerMove', pointerMove: { x: 5, y: 0 } }],
    ['no body', '0801', { seq: 1, body: null }],
  ];
  for (const [what, bytes, expected] of cases) {
    assert.deepEqual(decode(Buffer.from(bytes, 'hex')), { seq: 0, ...expected }, what);
  }
  const broken = [
    ['a cut body', '5205080110'],
    ['seq as a length', '0a00'],
    ['an eleven-byte varint', '08ffffffffffffffffffff01'],
    ['bad UTF-8', 'ba0103' + '0a01ff'],
  ];
  for (const [what, bytes] of broken) assert.throws(() => decode(Buffer.from(bytes, 'hex')), Error, what);
});

test('keys map to set-1 scan codes with the extended flag', () => {
  const cases = [
    ['KeyA', { scancode: 0x1e, extended: false }],
    ['Digit0', { scancode: 0x0b, extended: false }],
    ['Enter', { scancode: 0x1c, extended: false }],
    ['NumpadEnter', { scancode: 0x1c, extended: true }],
    ['ControlLeft', { scancode: 0x1d, extended: false }],
    ['ControlRight', { scancode: 0x1d, extended: true }],
    ['ArrowLeft', { scancode: 0x4b, extended: true }],
    ['Numpad4', { scancode: 0x4b, extended: false }],
    ['MetaLeft', { scancode: 0x5b, extended: true }],
    ['F12', { scancode: 0x58, extended: false }],
    ['Pause', null],
    ['constructor', null],
  ];
  for (const [code, expected] of cases) assert.deepEqual(scanCode(code), expected, code);
});

test('the viewer page and its scripts are served', async (t) => {
  const { port } = await startService(t);
  for (const [path, pattern] of [
    ['/viewer/', /<video id="screen"/],
    ['/viewer/viewer.js', /class Viewer/],
    ['/viewer/data-message.js', /CrvDataMessage/],
    ['/viewer/keymap.js', /CrvKeymap/],
  ]) {
    const res = await request(port, 'GET', path);
    assert.equal(res.status, 200, path);
    assert.match(res.text, pattern, path);
  }
});

// Opens the page's signaling socket for a session; its frames arrive through next().
function connectViewer(t, port, sessionId, headers) {
  return connectAgent(t, port, { path: `/viewer/signal?session=${encodeURIComponent(sessionId)}`, headers });
}

test('the page joins a session: the offer waits for it, its answer and end reach the agent', async (t) => {
  const { port } = await startService(t, { renewTickets: false });
  const { agent, code } = await onlineSupportHost(t, port);
  const wants = { control: true, clipboard: true, audio: false };
  const pending = request(port, 'POST', '/dev/sessions',
    { json: { viewer: VIEWER, supportId: code.supportId, code: code.code, wants } });
  const incoming = await agent.next('session.incoming');
  agent.send({ type: 'session.accept', sessionId: incoming.sessionId, granted: wants });
  await agent.next('session.ready');
  const { body: outcome } = await pending;
  assert.equal(outcome.outcome, 'accepted');
  const id = outcome.sessionId;

  // Sent before the page joined: kept for it, in order.
  const offer = { type: 'sdp.offer', sessionId: id, description: { sdp: 'v=0\r\n', type: 'offer' } };
  const candidate = { type: 'ice.candidate', sessionId: id, candidate: { candidate: 'candidate:1 1 UDP 1 127.0.0.1 5000 typ host', sdpMLineIndex: 0 } };
  agent.send(offer);
  agent.send(candidate);
  await new Promise((r) => setTimeout(r, 50));
  const page = connectViewer(t, port, id, { origin: `http://127.0.0.1:${port}` });
  await page.opened;
  assert.deepEqual(await page.next('sdp.offer'), offer);
  assert.deepEqual(await page.next('ice.candidate'), candidate);

  // Whatever session id the page writes, its messages go to the agent under this session's.
  const answer = { type: 'answer', sdp: 'v=0\r\n' };
  page.send({ type: 'sdp.answer', sessionId: 'other', description: answer });
  page.send({ type: 'ice.candidate', sessionId: id, candidate: { candidate: 'c', sdpMid: '0' } });
  assert.deepEqual(await agent.next('sdp.answer'), { type: 'sdp.answer', sessionId: id, description: answer });
  assert.deepEqual(await agent.next('ice.candidate'), { type: 'ice.candidate', sessionId: id, candidate: { candidate: 'c', sdpMid: '0' } });

  page.send({ type: 'hello' });
  assert.equal((await page.next('error')).code, 'BAD_MESSAGE');

  page.send({ type: 'session.end', sessionId: id, reason: 'USER' });
  assert.deepEqual(await agent.next('session.end'), { type: 'session.end', sessionId: id, reason: 'USER' });
  assert.equal((await page.next('session.end')).reason, 'USER');
});

test('a newer page takes over; a page that closes only detaches; the end reaches the next page', async (t) => {
  const { port } = await startService(t, { renewTickets: false });
  const { agent, code } = await onlineSupportHost(t, port);
  const pending = request(port, 'POST', '/dev/sessions',
    { json: { viewer: VIEWER, supportId: code.supportId, code: code.code, wants: { control: false, clipboard: false, audio: false } } });
  const incoming = await agent.next('session.incoming');
  agent.send({ type: 'session.accept', sessionId: incoming.sessionId, granted: { control: false, clipboard: false, audio: false } });
  await agent.next('session.ready');
  const id = (await pending).body.sessionId;

  // A newer page takes over; the older one is closed.
  const first = connectViewer(t, port, id);
  await first.opened;
  const newer = connectViewer(t, port, id);
  await newer.opened;
  assert.equal((await first.closed).code, 4000);
  await newer.close();
  const state = await request(port, 'GET', `/dev/sessions/${id}`);
  assert.deepEqual([state.body.state, state.body.viewerAttached], ['ready', false]);

  agent.send({ type: 'session.end', sessionId: id, reason: 'ICE_FAILED' });
  await new Promise((r) => setTimeout(r, 50));
  const second = connectViewer(t, port, id);
  await second.opened;
  assert.equal((await second.next('session.end')).reason, 'ICE_FAILED');
});

test('the page socket is refused for an unknown session and for foreign origins', async (t) => {
  const { port } = await startService(t);
  const unknown = connectViewer(t, port, 'no-such-session');
  await unknown.opened;
  assert.equal((await unknown.next('error')).code, 'SESSION_NOT_FOUND');
  assert.equal((await unknown.closed).code, 1008);

  const foreign = connectViewer(t, port, 'x', { origin: 'https://attacker.example' });
  await assert.rejects(foreign.opened, /403/);
});
