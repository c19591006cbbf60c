import { describe, expect, test } from 'vitest';
import { bridgeBase, commandUrl, httpTransport, webviewTransport } from '../src/bridge.js';
import {
  clipboardText,
  decisionKeyBlocked,
  formatDuration,
  grantedFrom,
  helperLabel,
  permissionsWith,
  readyView,
  screenFor,
  secondsLeft,
  sessionName,
  switchablePermissions,
} from '../src/logic.js';
import { texts } from '../src/texts.js';

const NOW = 1_700_000_000_000;
const base = { connection: 'online', supportId: '123 456 789', code: 'ABC-DEF', codeExpiresAt: null, approval: null, session: null };
const approval = { sessionId: 's1', helper: { email: 'e@x', name: null }, wanted: { control: true, clipboard: true, audio: true }, expiresAt: 0 };
const session = { sessionId: 's1', helper: null, permissions: { control: true, clipboard: true, audio: true }, startedAt: 0 };

describe('screen selection', () => {
  test.each([
    ['no snapshot', null, 'starting'],
    ['starting, even with a request', { ...base, connection: 'starting', approval }, 'starting'],
    ['request before session', { ...base, approval, session }, 'request'],
    ['outdated with a session', { ...base, connection: 'outdated', session }, 'session'],
    ['nothing pending', base, 'ready'],
  ])('%s', (_, state, screen) => expect(screenFor(state)).toBe(screen));

  test.each([
    ['online with ID and code', base, texts.readyBody, 'cards'],
    ['online with an empty code', { ...base, code: '' }, texts.connecting, 'spinner'],
    ['online before the first support state', { ...base, supportId: null, code: null }, texts.connecting, 'spinner'],
    ['connecting', { ...base, connection: 'connecting' }, texts.connecting, 'spinner'],
    ['offline', { ...base, connection: 'offline' }, texts.connecting, 'offline'],
    ['outdated', { ...base, connection: 'outdated' }, texts.connecting, 'outdated'],
  ])('ready screen: %s', (_, state, subtitle, body) => expect(readyView(state)).toEqual({ subtitle, body }));
});

describe('countdowns and durations', () => {
  test.each([
    ['absent', null, 0, 'New code in 0 s'],
    ['zero', 0, 0, 'New code in 0 s'],
    ['61 s', NOW + 61_000, 61, 'New code in 2 min'],
    ['60 s', NOW + 60_000, 60, 'New code in 60 s'],
    ['29.5 s rounds up', NOW + 29_500, 30, 'New code in 30 s'],
    ['29.4 s rounds down', NOW + 29_400, 29, 'New code in 29 s'],
    ['in the past', NOW - 5_000, 0, 'New code in 0 s'],
    ['half a second past', NOW - 500, 0, 'New code in 0 s'],
    ['10 min', NOW + 600_000, 600, 'New code in 10 min'],
  ])('code expiry %s', (_, at, seconds, text) => {
    expect(secondsLeft(at, NOW)).toBe(seconds);
    expect(texts.codeExpires(seconds)).toBe(text);
  });

  test('request countdown text', () => {
    expect(texts.autoDecline(secondsLeft(NOW + 29_500, NOW))).toBe('Declines automatically in 30 s');
  });

  test.each([
    [3_725_000, '62:05'],
    [4_503_000, '75:03'],
    [59_499, '0:59'],
    [59_500, '1:00'],
    [0, '0:00'],
    [-4_000, '0:00'],
  ])('elapsed %i ms shows %s', (elapsed, text) => expect(formatDuration(NOW - elapsed, NOW)).toBe(text));
});

describe('who is shown', () => {
  test.each([
    [{ email: 'ann@example.com', name: 'Ann Lee' }, 'Ann Lee (ann@example.com)'],
    [{ email: 'ann@example.com', name: '' }, 'ann@example.com'],
    [{ email: 'ann@example.com', name: null }, 'ann@example.com'],
    [{ email: '', name: null }, ''],
  ])('request label of %j', (helper, label) => expect(helperLabel(helper)).toBe(label));

  test('request body', () => {
    expect(texts.requestBody('Ann Lee (ann@example.com)')).toBe('Ann Lee (ann@example.com) wants to see your screen.');
  });

  test.each([
    [{ email: 'ann@example.com', name: 'Ann' }, 'Ann'],
    [{ email: 'ann@example.com', name: null }, 'ann@example.com'],
    [null, 'Your helper'],
  ])('session name of %j', (helper, name) => expect(sessionName({ ...session, helper })).toBe(name));
});

describe('copy', () => {
  test.each([
    ['123 456 789', '123456789'],
    ['ABC-DEF', 'ABCDEF'],
    ['12\u00a03\t4\n5-6', '123456'],
    ['x'.repeat(70), 'x'.repeat(64)],
    // 64 UTF-16 units: a character outside the BMP counts twice.
    ['😀'.repeat(40), '😀'.repeat(32)],
  ])('%j copies %j', (shown, copied) => expect(clipboardText(shown)).toBe(copied));
});

describe('permissions', () => {
  test('accept grants only what was wanted', () => {
    const wanted = { control: false, clipboard: true, audio: true };
    expect(grantedFrom(wanted, { control: true, clipboard: false, audio: true })).toEqual({
      control: false,
      clipboard: false,
      audio: true,
    });
    expect(grantedFrom(undefined, { control: true, clipboard: true, audio: true })).toEqual({
      control: false,
      clipboard: false,
      audio: false,
    });
  });

  test('session rows that may be switched are those on when the screen appeared', () => {
    expect([...switchablePermissions({ control: true, clipboard: false, audio: true })]).toEqual(['control', 'audio']);
    expect([...switchablePermissions(undefined)]).toEqual([]);
  });

  test('switching one row sends the whole set with that value changed', () => {
    expect(permissionsWith({ control: true, clipboard: false, audio: true }, 'audio', false)).toEqual({
      control: true,
      clipboard: false,
      audio: false,
    });
  });
});

test.each([
  ['Enter', false, true],
  [' ', false, true],
  ['Spacebar', false, true],
  ['Enter', true, false],
  [' ', true, false],
  ['Tab', false, false],
  ['a', false, false],
])('decision key %j with focus moved %s is blocked: %s', (key, moved, blocked) =>
  expect(decisionKeyBlocked(key, moved)).toBe(blocked),
);

describe('bridge', () => {
  test.each([
    ['http://127.0.0.1:4711/s3cr3t/', 'http://127.0.0.1:4711/s3cr3t/'],
    ['http://127.0.0.1:4711/s3cr3t/index.html', 'http://127.0.0.1:4711/s3cr3t/'],
    ['http://127.0.0.1:4711/s3cr3t/index.html?x=1#y', 'http://127.0.0.1:4711/s3cr3t/'],
    ['https://app.veltrin.localhost/index.html', 'https://app.veltrin.localhost/'],
  ])('base of %s', (href, expected) => expect(bridgeBase(href)).toBe(expected));

  test('window commands are one path segment', () => {
    expect(commandUrl('http://h/k/', 'plugin:window|minimize')).toBe('http://h/k/ipc/plugin%3Awindow%7Cminimize');
  });

  test('http transport posts JSON below the secret folder and reads events there', async () => {
    const calls = [];
    const fetchImpl = async (url, init) => {
      calls.push([url, init.method, init.body]);
      return { ok: url.endsWith('vl_state'), status: 403, text: async () => '{"connection":"starting"}' };
    };
    const sources = [];
    class FakeEventSource {
      constructor(url) {
        this.url = url;
        this.closed = false;
        sources.push(this);
      }
      addEventListener(name, fn) {
        if (name === 'open') {
          this.open = fn;
          return;
        }
        this.name = name;
        this.fn = fn;
      }
      close() {
        this.closed = true;
      }
    }
    const t = httpTransport('http://127.0.0.1:9/abc/index.html', { fetchImpl, EventSourceImpl: FakeEventSource });
    await expect(t.invoke('vl_state')).resolves.toEqual({ connection: 'starting' });
    await expect(t.invoke('vl_answer', { sessionId: 's' })).rejects.toThrow('vl_answer: 403');
    expect(calls).toEqual([
      ['http://127.0.0.1:9/abc/ipc/vl_state', 'POST', '{}'],
      ['http://127.0.0.1:9/abc/ipc/vl_answer', 'POST', '{"sessionId":"s"}'],
    ]);
    const seen = [];
    let lives = 0;
    const stop = t.listen('vl:change', (s) => seen.push(s), () => (lives += 1));
    expect(sources[0].url).toBe('http://127.0.0.1:9/abc/events');
    // Live only once connected, and again after each reconnection.
    expect(lives).toBe(0);
    sources[0].open();
    sources[0].open();
    expect(lives).toBe(2);
    sources[0].fn({ data: '{"connection":"online"}' });
    expect(sources[0].name).toBe('vl:change');
    expect(seen).toEqual([{ connection: 'online' }]);
    stop();
    expect(sources[0].closed).toBe(true);
  });

  test('web view transport matches replies by id and passes events', async () => {
    const posted = [];
    let deliver;
    const channel = {
      postMessage: (m) => posted.push(m),
      addEventListener: (_, fn) => (deliver = (data) => fn({ data })),
    };
    const t = webviewTransport(channel);
    const first = t.invoke('vl_state');
    const second = t.invoke('vl_end_session', { sessionId: 'x' });
    expect(posted).toEqual([
      { id: 1, cmd: 'vl_state', args: {} },
      { id: 2, cmd: 'vl_end_session', args: { sessionId: 'x' } },
    ]);
    deliver({ id: 2, ok: false, error: 'refused' });
    deliver({ id: 1, ok: true, result: { connection: 'online' } });
    await expect(first).resolves.toEqual({ connection: 'online' });
    await expect(second).rejects.toThrow('refused');

    const seen = [];
    let lives = 0;
    const stop = t.listen('vl:change', (s) => seen.push(s), () => (lives += 1));
    expect(lives).toBe(1);
    deliver({ event: 'vl:change', payload: 1 });
    deliver({ event: 'other', payload: 2 });
    stop();
    deliver({ event: 'vl:change', payload: 3 });
    expect(seen).toEqual([1]);
  });
});
