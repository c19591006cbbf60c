// The built page in Chromium, served the way the Linux shell serves it: below a secret folder on
// loopback, with a fake command bridge (POST <secret>/ipc/<command>, server-sent "vl:change" at
// <secret>/events) whose state the test sets. Screenshots of each screen go to
// build/artifacts/web-ui/ (CRV_WEB_ARTIFACTS to change).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const artifacts = process.env.CRV_WEB_ARTIFACTS || path.resolve(webDir, '../../../build/artifacts/web-ui');
const SECRET = 'k9Vq2x7TtZ';
const NOW = Date.UTC(2026, 0, 15, 10, 0, 0);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

const owned = [];
let dist, server, bridge, browser, page;

// The fake shell: assets and bridge below /<SECRET>/, nothing elsewhere.
function startBridge(root) {
  const b = { state: { connection: 'starting', supportId: null, code: null, codeExpiresAt: null, approval: null, session: null } };
  b.calls = [];
  b.requested = [];
  b.streams = new Set();
  b.push = (state) => {
    b.state = state;
    for (const res of b.streams) res.write(`event: vl:change\ndata: ${JSON.stringify(state)}\n\n`);
  };
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const prefix = `/${SECRET}/`;
    if (!url.pathname.startsWith(prefix)) return res.writeHead(404).end();
    const rest = url.pathname.slice(prefix.length - 1);
    b.requested.push(rest);
    if (req.method === 'POST' && rest.startsWith('/ipc/')) {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const command = decodeURIComponent(rest.slice('/ipc/'.length));
        b.calls.push({ command, args: JSON.parse(body) });
        res.writeHead(200, { 'content-type': 'application/json' });
        const reply = command === 'vl_state' ? JSON.stringify(b.state) : 'null';
        // With holdState, a state read is answered (with the state it was asked in) by release().
        if (command === 'vl_state' && b.holdState) b.release = () => res.end(reply);
        else res.end(reply);
      });
      return;
    }
    if (rest === '/events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
      res.write(': hello\n\n');
      b.streams.add(res);
      req.on('close', () => b.streams.delete(res));
      return;
    }
    const file = path.join(root, rest === '/' ? 'index.html' : rest);
    if (!file.startsWith(root) || !fs.existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv))).then((s) => {
    b.url = `http://127.0.0.1:${s.address().port}/${SECRET}/`;
    return [s, b];
  });
}

async function until(what, fn) {
  for (let i = 0; i < 100; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const callsOf = (command) => bridge.calls.filter((c) => c.command === command);
const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
const checkbox = (key) => page.locator(`#permission-${key}`);
const online = {
  connection: 'online',
  supportId: '123 456 789',
  code: 'AB3-9XZ',
  codeExpiresAt: NOW + 61_000,
  approval: null,
  session: null,
};

beforeAll(async () => {
  dist = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-web-dist-'));
  owned.push(() => fs.rmSync(dist, { recursive: true, force: true }));
  const built = spawnSync(path.join(webDir, 'node_modules/.bin/vite'), ['build', '--outDir', dist, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: webDir,
    encoding: 'utf8',
  });
  if (built.status !== 0) throw new Error(`vite build failed:\n${built.stdout}${built.stderr}`);
  fs.mkdirSync(artifacts, { recursive: true });

  [server, bridge] = await startBridge(dist);
  owned.push(() => {
    for (const res of bridge.streams) res.destroy();
    return new Promise((r) => server.close(r));
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  owned.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 440, height: 620 }, colorScheme: 'dark' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(bridge.url).origin });
  page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // The browser's own favicon probe at the origin's root is not the page's doing.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) page.errors.push(`${m.text()} ${m.location().url}`);
  });
  await page.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.setDefaultTimeout(5_000);
  // The page's clock stands still from NOW on and moves only when the test says.
  await page.clock.install({ time: NOW - 60_000 });
}, 60_000);

afterAll(async () => {
  for (const stop of owned.splice(0).reverse()) await stop();
});

test('starting, ready, request and session screens against the bridge', async () => {
  await page.goto(bridge.url);
  await page.clock.pauseAt(NOW);
  await page.getByText('Starting…').waitFor();
  await page.getByRole('img', { name: 'Loading' }).waitFor();
  await until('the event stream', () => bridge.streams.size === 1);
  // The state is read once the change stream is live, so that no change falls between the two.
  await until('the state read', () => callsOf('vl_state').length === 1);
  expect(bridge.requested.indexOf('/events')).toBeLessThan(bridge.requested.indexOf('/ipc/vl_state'));
  await shot('starting');

  // Ready: grouped ID and code as the state carries them, the code's countdown on the page clock.
  bridge.push(online);
  await page.getByText('Ready for support').waitFor();
  await expect(page.getByText('123 456 789').textContent()).resolves.toBe('123 456 789');
  await page.getByText('AB3-9XZ').waitFor();
  await page.getByText('New code in 2 min').waitFor();
  await page.clock.runFor(2_000);
  await page.getByText('New code in 59 s').waitFor();
  await shot('ready');

  // Copy puts the bare characters on the clipboard and shows "Copied" for 1,500 ms.
  const copyButtons = page.getByRole('button', { name: 'Copy', exact: true });
  await copyButtons.first().click();
  await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toBe('123456789');
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  await copyButtons.last().click();
  await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toBe('AB39XZ');
  await page.clock.runFor(1_600);
  await expect(page.getByRole('button', { name: 'Copied' }).count()).resolves.toBe(0);

  await page.getByRole('button', { name: 'New code' }).click();
  await until('vl_refresh_code', () => callsOf('vl_refresh_code').length === 1);

  // Minimize keeps the focus after its click: the request must take it away.
  await page.getByRole('button', { name: 'Minimize' }).click();
  await until('minimize', () => callsOf('plugin:window|minimize').length === 1);
  expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Minimize');

  const approval = {
    sessionId: 'sess-1',
    helper: { email: 'ann@example.com', name: 'Ann Lee' },
    wanted: { control: false, clipboard: true, audio: true },
    expiresAt: NOW + 3_600 + 29_500,
  };
  bridge.push({ ...online, approval });
  await page.getByText('Someone wants to connect').waitFor();
  await page.getByText('Ann Lee (ann@example.com) wants to see your screen.').waitFor();
  await page.getByText('Declines automatically in 30 s').waitFor();
  await expect(checkbox('control').isDisabled()).resolves.toBe(true);
  await expect(checkbox('control').getAttribute('aria-checked')).resolves.toBe('false');
  await expect(checkbox('clipboard').getAttribute('aria-checked')).resolves.toBe('true');
  await expect(checkbox('audio').getAttribute('aria-checked')).resolves.toBe('true');
  await expect(page.locator('[data-permission=control]').evaluate((e) => getComputedStyle(e).opacity)).resolves.toBe('0.5');
  expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
  await page.mouse.move(220, 400);
  await shot('request');

  // Enter and Space answer nothing while the person has not moved the focus, even on a decision
  // button that a script focused.
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  await page.getByRole('button', { name: 'Accept' }).focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  await page.clock.runFor(100);
  expect(callsOf('vl_answer')).toEqual([]);

  // The person unticks the clipboard and accepts: control stays off, it was not wanted.
  await checkbox('clipboard').click();
  await expect(checkbox('clipboard').getAttribute('aria-checked')).resolves.toBe('false');
  await page.getByRole('button', { name: 'Accept' }).click();
  await until('vl_answer', () => callsOf('vl_answer').length === 1);
  expect(callsOf('vl_answer')[0].args).toEqual({
    sessionId: 'sess-1',
    accept: true,
    granted: { control: false, clipboard: false, audio: true },
  });

  // Session: the helper, the elapsed time, and only the rows on at the start may be switched.
  const session = {
    sessionId: 'sess-1',
    helper: { email: 'ann@example.com', name: 'Ann Lee' },
    permissions: { control: true, clipboard: false, audio: true },
    startedAt: NOW + 3_600 - 3_725_000,
  };
  bridge.push({ ...online, session });
  await page.getByText('Ann Lee can see your screen.').waitFor();
  await page.getByText('Connected for 62:05').waitFor();
  await expect(checkbox('clipboard').isDisabled()).resolves.toBe(true);
  await shot('session');

  await checkbox('audio').click();
  await until('vl_set_permissions', () => callsOf('vl_set_permissions').length === 1);
  expect(callsOf('vl_set_permissions')[0].args).toEqual({
    sessionId: 'sess-1',
    permissions: { control: true, clipboard: false, audio: false },
  });
  // The box follows the agent, not the click.
  await expect(checkbox('audio').getAttribute('aria-checked')).resolves.toBe('true');
  bridge.push({ ...online, session: { ...session, permissions: { control: true, clipboard: true, audio: false } } });
  await until('audio off', async () => (await checkbox('audio').getAttribute('aria-checked')) === 'false');
  await expect(checkbox('clipboard').isDisabled()).resolves.toBe(true);

  await page.getByRole('button', { name: 'End session' }).click();
  await until('vl_end_session', () => callsOf('vl_end_session').length === 1);
  expect(callsOf('vl_end_session')[0].args).toEqual({ sessionId: 'sess-1' });
  await page.getByText('Closing this window ends all access.').waitFor();

  // The fonts came from the page's own origin, only the subsets the texts use.
  expect(await page.evaluate(() => document.fonts.check('16px "Geist Variable"') && document.fonts.check('16px "Geist Mono Variable"'))).toBe(true);
  const fonts = bridge.requested.filter((p) => p.endsWith('.woff2'));
  expect(fonts.some((p) => p.includes('/geist-latin-wght'))).toBe(true);
  expect(fonts.some((p) => p.includes('/geist-mono-latin-wght'))).toBe(true);
  expect(fonts.filter((p) => /cyrillic|vietnamese|symbols/.test(p))).toEqual([]);

  expect(await page.evaluate(() => window.cspViolations)).toEqual([]);
  expect(page.errors).toEqual([]);
}, 60_000);

test('connection states of the ready screen and the window commands', async () => {
  bridge.push({ ...online, connection: 'outdated' });
  await page.getByText('This copy of Veltrin is out of date. Download the latest one to get help.').waitFor();
  await page.getByRole('button', { name: 'Download Veltrin' }).click();
  await until('vl_download', () => callsOf('vl_download').length === 1);
  await shot('outdated');

  bridge.push({ ...online, connection: 'offline' });
  await page.getByText("Can't reach Corvane. Check your internet connection; we'll keep trying.").waitFor();
  await page.getByText('Connecting to Corvane…').waitFor();
  await expect(page.getByRole('button', { name: 'Copy' }).count()).resolves.toBe(0);
  await shot('offline');

  // Pressing on the title bar drags the window; its buttons do not.
  await page.getByText('Corvane Veltrin', { exact: true }).click({ force: true });
  await until('start_dragging', () => callsOf('plugin:window|start_dragging').length === 1);
  await page.getByRole('button', { name: 'Close' }).click();
  await until('close', () => callsOf('plugin:window|close').length === 1);
  expect(callsOf('plugin:window|start_dragging')).toHaveLength(1);

  expect(await page.evaluate(() => window.cspViolations)).toEqual([]);
  expect(page.errors).toEqual([]);
}, 30_000);

test('a state read that a change overtook does not replace that change', async () => {
  const second = await page.context().newPage();
  bridge.push({ connection: 'starting', supportId: null, code: null, codeExpiresAt: null, approval: null, session: null });
  bridge.holdState = true;
  bridge.release = null;
  try {
    await second.goto(bridge.url);
    await until('the held state read', () => bridge.release);
    bridge.push(online);
    await second.getByText('123 456 789').waitFor();
    bridge.release();
    await second.waitForTimeout(300);
    await expect(second.getByText('Starting…').count()).resolves.toBe(0);
    await expect(second.getByText('123 456 789').count()).resolves.toBe(1);
  } finally {
    bridge.holdState = false;
    await second.close();
  }
}, 30_000);
