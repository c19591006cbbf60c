// Glass-to-glass latency of a session against headless Chromium on loopback, read from the
// latency stamp in every frame Chromium decodes (bench/latency_viewer.html): latency = the
// browser's clock when the decoded frame comes out minus the capture time stamped into it.
// The sender is bench-session-sender: our WebRTC session fed by the agent's media pipeline
// (worker, openh264 at 30 fps, stamp on) over a synthetic screen that changes at --hz.
//
// Latency mode (default): for each size, --runs sessions; in each, --seconds of frames after a
// 2 s settling time give that run's p50 and p95; the medians over the runs are printed, with the
// load average. Soak mode (--soak SECONDS): one session of that length at the first size, with the
// sender's CPU share and RSS sampled every second (process_usage.js) and the latency over the
// whole span.
//
//   cmake --preset linux -B build/bench -DCRV_BUILD_BENCH=ON
//   cmake --build build/bench --target bench-session-sender
//   node bench/browser_latency_bench.js [--runs 5] [--seconds 15] [--sizes 1280x720,1920x1080] [--hz 60]
//   node bench/browser_latency_bench.js --soak 300 --sizes 1920x1080
//
// --x11 1: the sender captures a real X display instead of the synthetic screen: an Xvfb of the
// first size, on which a second Chromium (not headless) animates bench/animated_screen.html at
// the display's refresh; the X capture then costs the sender what it costs the agent, and the
// drawing costs only Chromium. --sender-args "..." passes more options to the sender (see
// session_sender.cpp), for example "--first-duration since-start".
//
// --agent 1: the real agent instead of the sender, in support mode with CORVANE_LATENCY_STAMP=1,
// capturing an animated Xvfb of each size; the test approver accepts the request and the
// development service's viewer page (headless Chromium) shows the session; stamp_reader.js is put
// into that page and reads a copy of its video track. Soak mode then samples the agent. Needs
// crv-agent and crv-approver of the linux build (CRV_AGENT_EXE, CRV_APPROVER_EXE name others).
// CRV_BENCH_SENDER_EXE names another sender build. Needs tests/e2e's npm packages; runs in a
// loopback-only network namespace where the machine allows it. Prints figures; asserts nothing.
'use strict';

const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { reexecInLoopbackNamespace } = require('../tests/e2e/lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const root = path.resolve(__dirname, '..');
  process.env.CRV_E2E_SENDER_EXE = process.env.CRV_BENCH_SENDER_EXE ||
    path.join(root, 'build/bench/bench/bench-session-sender');
  const h = require('../tests/e2e/lib/webrtc-harness');
  const { sampleProcess, loadAverage, percentile } = require('./process_usage');

  const options = { runs: 5, seconds: 15, sizes: '1280x720,1920x1080', hz: 60, fps: 30, soak: 0, x11: 0, agent: 0, 'sender-args': '' };
  for (let i = 2; i + 1 < process.argv.length; i += 2) {
    const name = process.argv[i].replace(/^--/, '');
    if (!(name in options)) throw new Error(`unknown option ${process.argv[i]}`);
    options[name] = typeof options[name] === 'string' ? process.argv[i + 1] : Number(process.argv[i + 1]);
  }
  const sizes = options.sizes.split(',').map((s) => s.split('x').map(Number));

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const { spawn } = require('node:child_process');
  const fs = require('node:fs');
  const os = require('node:os');

  // Ends every process of the group `child` leads (SIGTERM, SIGKILL after 5 s) and waits until
  // none is left: Chromium's helpers (zygote, renderers, GPU and utility processes) outlive the
  // browser process for a moment and go on writing its profile meanwhile.
  async function stopGroup(child) {
    const signal = (name) => {
      try {
        process.kill(-child.pid, name);
        return true;
      } catch {
        return false; // ESRCH: nobody left
      }
    };
    if (!signal('SIGTERM')) return;
    const ended = h.until('the process group to end', async () => !signal(0), 5000);
    await ended.catch(async () => {
      signal('SIGKILL');
      await h.until('the process group to end after SIGKILL', async () => !signal(0), 5000).catch((err) => console.error(err.message));
    });
  }

  // A second Chromium, not headless, showing the animated page full screen on X display
  // `display` of width x height.
  async function animate(owned, display, [width, height]) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-bench-screen-'));
    // Removed once every process of the browser's group has ended (its helpers write the profile
    // too); the retries are for a helper that outlived even the SIGKILL.
    owned.push(() => fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));
    const page = pathToFileURL(path.join(__dirname, 'animated_screen.html')).href;
    // A process group of its own, so that its helpers are ended with it.
    const browser = spawn('/usr/bin/chromium', ['--no-sandbox', '--disable-gpu', '--no-first-run', '--kiosk',
      '--window-position=0,0', `--window-size=${width},${height}`, `--user-data-dir=${profile}`, page],
    { stdio: 'ignore', env: { ...process.env, DISPLAY: display }, detached: true });
    owned.push(() => stopGroup(browser));
    await sleep(3000); // the window is up and animating
    if (browser.exitCode !== null || browser.signalCode !== null) {
      throw new Error(`the animating Chromium ended early (${browser.exitCode ?? browser.signalCode}): the screen would stand still`);
    }
  }

  // Xvfb of width x height on a free display, animated; sets DISPLAY for the senders started
  // afterwards.
  async function startAnimatedDisplay(owned, size) {
    let display = 90;
    while (fs.existsSync(`/tmp/.X11-unix/X${display}`) || fs.existsSync(`/tmp/.X${display}-lock`)) display++;
    const xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', `${size[0]}x${size[1]}x24`, '-nolisten', 'tcp'], { stdio: 'ignore' });
    owned.push(() => h.stopChild(xvfb));
    await h.until('the Xvfb socket', async () => fs.existsSync(`/tmp/.X11-unix/X${display}`), 10000);
    await animate(owned, `:${display}`, size);
    process.env.DISPLAY = `:${display}`;
    options['sender-args'] += ' --screen x11';
    return `:${display}`;
  }

  async function openStampViewer(context) {
    const page = await context.newPage();
    let sender = null;
    await page.exposeFunction('crvSignal', (message) => sender?.write(message));
    await page.goto(pathToFileURL(path.join(__dirname, 'latency_viewer.html')).href);
    return {
      page,
      connect(to) {
        sender = to;
        let chain = Promise.resolve();
        to.onSignal((message) => {
          chain = chain.then(() => page.evaluate((m) => window.bench.receive(m), message)).catch(() => {});
        });
      },
      start: () => page.evaluate(() => window.bench.start()),
      report: () => page.evaluate(() => window.bench.report()),
      videoStats: () => page.evaluate(() => window.bench.videoStats()),
    };
  }

  // One session at width x height; `measure` gets the viewer and the sender once frames decode.
  async function session(context, [width, height], measure) {
    const owned = [];
    let viewer = null;
    try {
      viewer = await openStampViewer(context);
      const sender = h.startSender(owned, ['--width', `${width}`, '--height', `${height}`,
        '--fps', `${options.fps}`, '--hz', `${options.hz}`, ...options['sender-args'].split(' ').filter(Boolean)]);
      viewer.connect(sender);
      await h.until('the first decoded frame', async () => (await viewer.report()).frames > 0, 20000);
      await sleep(2000); // the encoder's start and the receiver's jitter buffer settle
      return await measure(viewer, sender);
    } finally {
      await viewer?.page.close().catch(() => {});
      await h.stopAll(owned);
    }
  }

  // Per decoded frame over the span, in ms: the receiver's jitter-buffer wait (arrival of the
  // frame's first packet to decode), and the decode itself.
  function receiverBreakdown(before, after) {
    if (!before || !after) return {};
    const per = (total, count) => {
      const n = after[count] - before[count];
      return n > 0 ? Math.round(((1000 * (after[total] - before[total])) / n) * 10) / 10 : null;
    };
    return {
      jitterBufferMs: per('jitterBufferDelay', 'jitterBufferEmittedCount'),
      jitterBufferTargetMs: per('jitterBufferTargetDelay', 'jitterBufferEmittedCount'),
      decodeMs: per('totalDecodeTime', 'framesDecoded'),
      processingMs: per('totalProcessingDelay', 'framesDecoded'),
      framesDropped: after.framesDropped - before.framesDropped,
      nacks: after.nackCount - before.nackCount,
      plis: after.pliCount - before.pliCount,
      decoder: after.decoderImplementation,
    };
  }

  // One session of the real agent (support mode, latency stamp on) capturing an animated Xvfb of
  // width x height, accepted by the test approver, viewed by the development service's viewer
  // page; the stamp reader is put into that page and reads a copy of its video track.
  let agentRuns = 0;
  async function agentSession(context, size, measure) {
    const sh = require('../tests/e2e/lib/session-harness');
    const owned = [];
    try {
      const display = await sh.startXvfb(owned, { width: size[0], height: size[1] });
      await animate(owned, display, size);
      const service = await h.startService(owned);
      const home = sh.tempHome(owned);
      const pipe = `\\\\.\\pipe\\corvane-bench-${process.pid}-${agentRuns++}`;
      const agent = sh.startAgent(owned, ['--mode', 'support', '--pipe', pipe, '--parent-pid', String(process.pid),
        '--api', service.url], { LOCALAPPDATA: home, DISPLAY: display, CORVANE_LATENCY_STAMP: '1' });
      const approver = sh.startApprover(owned, pipe);
      const viewer = await sh.openPage(context, service.url);
      const { page } = viewer;
      try {
        const host = await h.until('the support code', async () => {
          const { agents } = await sh.json(`${service.url}/dev/agents`);
          return agents.find((a) => a.kind === 'support-host' && a.code);
        }, 20000);
        await approver.find('the agent at the approver', (l) => l.event === 'support' && l.code === host.code);
        await sh.requestSupportSession(viewer, approver, host,
          { view: true, control: false, clipboard: false, audio: false }, { wantControl: false });
        await viewer.until('decoded frames', (r) => r.inbound?.video?.framesDecoded >= 5, 25000);
      } catch (err) {
        throw sh.withAgentLog(err, agent);
      }
      await page.addScriptTag({ path: path.join(__dirname, 'stamp_reader.js') });
      await page.evaluate(() => {
        const video = [...document.querySelectorAll('video')].find((v) => v.srcObject?.getVideoTracks().length);
        window.benchWatch = new StampWatch(video.srcObject.getVideoTracks()[0].clone());
      });
      await sleep(2000);
      const watched = {
        start: () => page.evaluate(() => window.benchWatch.start()),
        report: () => page.evaluate(() => window.benchWatch.report()),
        videoStats: () => page.evaluate(async () => {
          const pc = window.viewer?.pc;
          if (!pc) return null;
          for (const s of (await pc.getStats()).values()) {
            if (s.type === 'inbound-rtp' && s.kind === 'video') return JSON.parse(JSON.stringify(s));
          }
          return null;
        }),
      };
      return await measure(watched, agent);
    } finally {
      await h.stopAll(owned);
    }
  }

  async function collect(viewer, seconds) {
    await viewer.start();
    const before = await viewer.report();
    const statsBefore = await viewer.videoStats();
    await sleep(seconds * 1000);
    const r = await viewer.report();
    const receiver = receiverBreakdown(statsBefore, await viewer.videoStats());
    return {
      receiver,
      p50: percentile(r.latencies, 0.5),
      p95: percentile(r.latencies, 0.95),
      frames: r.latencies.length,
      decodedFps: Math.round(((r.frames - before.frames) / seconds) * 10) / 10,
      changedFps: Math.round((r.changed / seconds) * 10) / 10,
      unreadable: r.unreadable,
      size: r.size,
      format: r.format,
      errors: r.errors,
    };
  }

  (async () => {
    const owned = [];
    try {
      const display = options.x11 && !options.agent ? await startAnimatedDisplay(owned, sizes[0]) : undefined;
      const run = options.agent ? agentSession : session;
      const context = await h.launchBrowser(owned);
      const out = options.agent
        ? { sender: 'crv-agent', network: process.env.CRV_E2E_NETNS }
        : { sender: process.env.CRV_E2E_SENDER_EXE, senderArgs: options['sender-args'], display, network: process.env.CRV_E2E_NETNS, sourceHz: options.hz, fps: options.fps };
      if (options.soak) {
        const load = loadAverage();
        out.soak = await run(context, sizes[0], async (viewer, sender) => {
          await viewer.start();
          const usage = await sampleProcess(sender.child.pid, options.soak);
          const r = await viewer.report();
          return {
            size: r.size,
            usage,
            latencyMs: { p50: percentile(r.latencies, 0.5), p95: percentile(r.latencies, 0.95), frames: r.latencies.length },
            changedFps: Math.round((r.changed / options.soak) * 10) / 10,
            unreadable: r.unreadable,
            errors: r.errors,
          };
        });
        out.soak.loadAverage = { start: load, end: loadAverage() };
      } else {
        // A first session warms the browser up (its first WebRTC use loads more); not counted.
        await run(context, sizes[0], (viewer) => collect(viewer, 2));
        out.latency = [];
        for (const size of sizes) {
          const loadStart = loadAverage();
          const runs = [];
          for (let i = 0; i < options.runs; i++) runs.push(await run(context, size, (viewer) => collect(viewer, options.seconds)));
          out.latency.push({
            size: `${size[0]}x${size[1]}`,
            p50MsMedian: median(runs.map((r) => r.p50)),
            p95MsMedian: median(runs.map((r) => r.p95)),
            decodedFpsMedian: median(runs.map((r) => r.decodedFps)),
            runs: runs.map(({ p50, p95, frames, decodedFps, changedFps, unreadable, errors, receiver }) => ({ p50, p95, frames, decodedFps, changedFps, unreadable, errors: errors.length, ...receiver })),
            format: runs[0].format,
            loadAverage: { start: loadStart, end: loadAverage() },
          });
        }
      }
      console.log(JSON.stringify(out, null, 2));
    } finally {
      await h.stopAll(owned);
    }
  })().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
