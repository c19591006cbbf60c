'use strict';
// The Windows agent's main road: crv-agent.exe of the mingw build runs under Wine in support mode,
// the Windows approver accepts over the real named pipe, the agent captures Wine's screen (GDI),
// encodes with openh264 and streams over the cross-built WebRTC stack to the viewer page in
// Chromium on the Linux side, and the viewer's pointer moves Wine's cursor. The agent runs as a
// copy alone in an empty folder, as a person who downloaded it would start it. Before that, the
// usage errors of both Windows executables against the Linux ones; after it, sessions one after
// another, ended by the helper and by the person, after which the agent runs as many threads as
// after the first.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startService, launchBrowser, stopAll, until } = require('./lib/webrtc-harness');
const h = require('./lib/session-harness');
const { windowsBuildDir, missingWindowsTest, startWineSession, startWine, approverOf, run } =
  require('./lib/wine-harness');
const { startSupportAgent, usageAfterEachEnd, countsComingBackTo } = require('./lib/session-ends');

const root = path.resolve(__dirname, '../..');
const build = windowsBuildDir();
const agentExe = path.join(build, 'bin/crv-agent/crv-agent.exe');
const veltrinExe = path.join(build, 'bin/crv-veltrin/crv-veltrin.exe');
const approverExe = path.join(build, 'tests/approver/crv-approver.exe');
// What a user gets (scripts/test installs it), else the build's own executable.
const shipped = path.join(root, 'dist/windows/crv-agent.exe');
const linuxAgent = process.env.CRV_AGENT_EXE || path.join(root, 'build/linux/bin/crv-agent/crv-agent');
// Wine's screen: the session's X server.
const SCREEN = { width: 1280, height: 1024 };

function missing() {
  for (const exe of [agentExe, veltrinExe, approverExe]) {
    const why = missingWindowsTest(exe);
    if (why) return why;
  }
  return h.missingTools({ chromiumOnly: true });
}

// What a run printed, without the time stamps and Wine's line ends.
const normalised = (text) => text.replace(/\r/g, '').replace(/^\S+Z +/gm, '');

test('the Windows executables under Wine', { skip: missing() ?? false, timeout: 720000 }, async (t) => {
  const owned = [];
  t.after(() => stopAll(owned));
  const env = await startWineSession(owned, build);

  await t.test('usage errors end crv-agent.exe and crv-veltrin.exe --agent as they end the Linux agent', async (tt) => {
    const cases = [
      { args: [], env: { CORVANE_FPS: '61' } },
      { args: ['--mode', 'support'], env: {} },
      { args: ['--mode', 'support', '--pipe', 'p', '--parent-pid', 'x'], env: {} },
      { args: ['service', 'restart'], env: {} },
    ];
    const linuxBuilt = fs.existsSync(linuxAgent);
    if (!linuxBuilt) tt.diagnostic(`${linuxAgent} is missing: the Windows runs are compared with their expected text only`);
    for (const c of cases) {
      const expected = linuxBuilt
        ? spawnSync(linuxAgent, c.args, { env: { ...process.env, NO_COLOR: '1', ...c.env }, timeout: 30000 })
        : null;
      for (const [exe, prefix] of [[agentExe, []], [veltrinExe, ['--agent']]]) {
        const ran = await run('wine', [exe, ...prefix, ...c.args],
          { env: { ...env, NO_COLOR: '1', ...c.env }, cwd: path.dirname(exe), timeoutMs: 60000 });
        const what = `${path.basename(exe)} ${[...prefix, ...c.args].join(' ')}`;
        assert.equal(ran.code, 1, `${what}: exit code\n${ran.stdout}${ran.stderr}`);
        const errors = (text) => normalised(text).split('\n').filter((l) => l.startsWith('ERROR '));
        if (expected) {
          assert.equal(expected.status, 1);
          assert.deepEqual(errors(ran.stdout + ran.stderr), errors(expected.stdout.toString() + expected.stderr.toString()), what);
        }
        if (c.args[0] === 'service') assert.equal(ran.stdout + ran.stderr, '', `${what}: no output`);
        else assert.equal(errors(ran.stdout + ran.stderr).length, 1, `${what}: one error line`);
      }
    }
  });

  await t.test('a copy of crv-agent.exe alone in a folder streams Wine\'s screen to Chromium and takes its pointer', async () => {
    const service = await startService(owned);
    const alone = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-wine-agent-'));
    owned.push(() => fs.rmSync(alone, { recursive: true, force: true }));
    const copy = path.join(alone, 'crv-agent.exe');
    fs.copyFileSync(fs.existsSync(shipped) ? shipped : agentExe, copy);
    assert.deepEqual(fs.readdirSync(alone), ['crv-agent.exe']);

    const pipe = `\\\\.\\pipe\\corvane-vl-e2e-wine-${process.pid}`;
    const agent = startWine(owned, { ...env, CORVANE_DEV: '1' }, copy,
      ['--mode', 'support', '--pipe', pipe, '--api', service.url], { cwd: alone });
    const failure = (err) => {
      err.message += `\nagent log:\n${agent.log.slice(-6000)}`;
      throw err;
    };
    const host = await until('the support code', async () => {
      if (agent.child.exitCode !== null) throw new Error(`the agent ended (${agent.child.exitCode})`);
      const { agents } = await h.json(`${service.url}/dev/agents`);
      return agents.find((a) => a.kind === 'support-host' && a.code);
    }, 60000).catch(failure);
    const approverProgram = startWine(owned, env, approverExe, ['--pipe', pipe]);
    const approver = approverOf(approverProgram);
    await approver.find('the agent at the approver', (l) => l.event === 'support' && l.code === host.code)
      .catch((err) => failure(Object.assign(err, { message: `${err.message}\napprover:\n${approverProgram.log}` })));

    const viewer = await h.openPage(await launchBrowser(owned), service.url);
    const request = await h.requestSupportSession(viewer, approver, host,
      { view: true, control: true, clipboard: false, audio: false });
    const first = await viewer.until('the first frame shown',
      (r) => r.inbound.video?.framesDecoded >= 1 && r.frames.firstAt !== null, 60000).catch(failure);
    t.diagnostic(`offer to first frame shown: ${first.frames.firstAt - first.offerAt} ms`);
    assert.equal(first.inbound.video.mimeType, 'video/H264');
    assert.deepEqual([first.inbound.video.frameWidth, first.inbound.video.frameHeight], [SCREEN.width, SCREEN.height]);
    // The copy imports no Media Foundation DLL: it loads Wine's mfplat.dll when the encoder is
    // set up, finds no hardware encoder there and falls back to openh264.
    assert.match(agent.log, /WARN crv_encode: hardware encoder unavailable; falling back to OpenH264 error="unsupported on this platform: no hardware H\.264 encoder"/);
    assert.match(agent.log, /video encoder selected encoder="OpenH264 \(software\)"/);
    await viewer.until('60 decoded frames', (r) => r.inbound.video.framesDecoded >= 60, 60000).catch(failure);

    // The viewer's pointer moves Wine's cursor: the agent reads it back and reports it.
    const [x, y] = [16384, 49151];
    let last = 0;
    await until('Wine\'s cursor where the viewer put it', async () => {
      if (Date.now() - last > 1000) {
        last = Date.now();
        await viewer.call('pointerMove', x, y);
      }
      const r = await viewer.report();
      return r.cursor.positions > 0 && Math.abs(r.cursor.x - x) < 200 && Math.abs(r.cursor.y - y) < 200;
    }, 20000).catch(failure);

    await viewer.call('end');
    const state = await until('the end at the service', async () => {
      const s = await h.json(`${service.url}/dev/sessions/${request.session_id}`);
      return s.state === 'ended' ? s : null;
    }, 20000).catch(failure);
    assert.equal(state.endReason, 'USER');
    assert.deepEqual(viewer.pageErrors, []);
    assert.equal(agent.child.exitCode, null, 'the agent keeps running after the session');
  });

  await t.test('sessions one after another leave the Windows agent with as many threads as after the first', async (st) => {
    const started = await startSupportAgent(owned, { wine: { env, buildDir: build } });
    const roads = ['viewer', 'host', 'viewer', 'host'];
    const after = await usageAfterEachEnd(started, roads);
    st.diagnostic(`after each end (${roads.join(', ')}): ${JSON.stringify(after)}`);
    const threads = ({ threads: count }) => ({ threads: count });
    assert.deepEqual(await countsComingBackTo(started.pid, after[0], threads), threads(after[0]));
  });
});
