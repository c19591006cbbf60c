// A viewer flooding the real agent (support mode, test X server, headless Chromium), a fresh
// session per run, for 30 s with a Ping on "control" every half second. The flood (--kind):
// PointerMove on "input", 20,000 a second ('input'); ClipboardData of 65,000 characters on
// "control", 1,000 a second, while another program holds the clipboard until the flood is over
// (tests/clipboard-holder; 'clipboard'); or 1 KiB messages, 20,000 a second, on a data channel the
// viewer opens itself, which the agent ignores ('channel'). Per run: the agent's peak resident memory (VmHWM of
// /proc/<pid>/status) before and after the flood, the largest bufferedAmount Chromium kept on the
// flooded channel and what was left at the end, how many Pings came back during the flood, and
// whether the association still moved afterwards (a Ping answered within 10 s, the flooded
// channel drained within --drain seconds, and how long that took). With
// --load N, N busy processes keep the cores occupied meanwhile, as on a loaded machine; with
// --control 0 the session is granted no control, so the moves stop at the input channel reader
// and the input worker's queue plays no part; with --windows 1 the agent is the Windows build's,
// under Wine (a Wine session of the bench's own on the build's prefix). CRV_AGENT_EXE names
// another Linux agent to measure (an older build, say). Prints one JSON summary; asserts nothing.
// Needs the linux (or windows) build and tests/e2e's npm packages.
//
//   node bench/flood_bench.js [--kind input|clipboard|channel] [--runs 7] [--seconds 30]
//                             [--rate N] [--bytes N] [--load 0] [--control 1] [--drain 120]
//                             [--windows 0]
'use strict';

const { reexecInLoopbackNamespace } = require('../tests/e2e/lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const fs = require('node:fs');
  const { spawn } = require('node:child_process');
  const { stopAll, stopChild, until } = require('../tests/e2e/lib/webrtc-harness');
  const { floodSession, floodSessionOnWine, flood, holdClipboard, agentMemory } = require('../tests/e2e/lib/flood');
  const { windowsBuildDir, startWineSession } = require('../tests/e2e/lib/wine-harness');

  const KINDS = {
    input: { rate: 20000, bytes: 0 },
    clipboard: { rate: 1000, bytes: 65000 },
    channel: { rate: 20000, bytes: 1024 },
  };
  const args = { kind: 'input', runs: 7, seconds: 30, rate: null, bytes: null, load: 0, control: 1, drain: 120, windows: 0 };
  for (let i = 2; i + 1 < process.argv.length; i += 2) {
    const name = process.argv[i].replace(/^--/, '');
    if (!(name in args)) throw new Error(`unknown option ${process.argv[i]}`);
    args[name] = name === 'kind' ? process.argv[i + 1] : Number(process.argv[i + 1]);
  }
  if (!(args.kind in KINDS)) throw new Error(`unknown kind ${args.kind}`);
  args.rate ??= KINDS[args.kind].rate;
  args.bytes ??= KINDS[args.kind].bytes;

  // Busy processes of the same priority as everything else.
  function startLoad(owned, count) {
    for (let i = 0; i < count; i++) {
      const child = spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' });
      owned.push(() => stopChild(child));
    }
  }

  async function oneRun(run, wineEnv) {
    const owned = [];
    try {
      let session;
      try {
        const options = { control: args.control !== 0, clipboard: args.kind === 'clipboard' };
        session = wineEnv
          ? await floodSessionOnWine(owned, wineEnv, windowsBuildDir(), options)
          : await floodSession(owned, options);
      } catch (err) {
        // A loaded machine can keep a session from starting at all (capture too slow to start).
        console.error(err.message);
        return { run, notStarted: err.message.split('\n')[0] };
      }
      const { agent, viewer, pid, display } = session;
      const before = agentMemory(agent, pid);
      // Held a little beyond the flood, so that the whole flood meets a held clipboard.
      const held = args.kind === 'clipboard'
        ? await holdClipboard(owned, args.seconds + 2, wineEnv ? { wineEnv, buildDir: windowsBuildDir() } : { display })
        : null;
      const seen = await flood(viewer, { kind: args.kind, rate: args.rate, bytes: args.bytes, seconds: args.seconds, pingEveryMs: 500 });
      const afterFlood = agentMemory(agent, pid);
      if (held) await held.released;
      const t = await viewer.call('ping');
      const answered = await until('the Pong after the flood', async () =>
        (await viewer.report()).pongs.some((p) => p.t === t), 10000).then(() => true, () => false);
      // How long Chromium's backlog takes to drain, and what is left after --drain seconds.
      const bufferedAmount = () => viewer.page.evaluate(() =>
        (window.crvFlooded.readyState === 'closed' ? 0 : window.crvFlooded.bufferedAmount));
      const drainStart = Date.now();
      const buffered = await until('the flooded channel drained', async () => (await bufferedAmount()) === 0, args.drain * 1000)
        .then(() => 0, () => bufferedAmount());
      const drainMs = buffered === 0 ? Date.now() - drainStart : null;
      const { pongs } = await viewer.report();
      const result = {
        run,
        sent: seen.sent,
        refused: seen.refused,
        maxBufferedKiB: Math.round(seen.maxBuffered / 1024),
        bufferedAtEndKiB: Math.round(seen.bufferedAtEnd / 1024),
        readyStateAtEnd: seen.readyStateAtEnd,
        pings: seen.pings.length,
        pongsDuringFlood: seen.pings.filter((p) => p.answeredDuring).length,
        pongsInTheEnd: seen.pings.filter((p) => pongs.some((x) => x.t === p.t)).length,
        pingAfterAnswered: answered,
        bufferedAfterKiB: Math.round(buffered / 1024),
        drainMs,
        agentHwmKiB: { before: before.hwmKiB, after: afterFlood.hwmKiB },
        agentRssAfterKiB: afterFlood.rssKiB,
        agentHwmAfterDrainKiB: agentMemory(agent, pid).hwmKiB,
      };
      result.wedged = !answered || buffered > 0;
      console.error(JSON.stringify(result));
      return result;
    } finally {
      await stopAll(owned);
    }
  }

  (async () => {
    const owned = [];
    try {
      const wineEnv = args.windows ? await startWineSession(owned, windowsBuildDir()) : null;
      startLoad(owned, args.load);
      const results = [];
      for (let i = 0; i < args.runs; i++) results.push(await oneRun(i + 1, wineEnv));
      const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
      const started = results.filter((r) => !r.notStarted);
      const hwm = started.map((r) => r.agentHwmKiB.after);
      console.log(JSON.stringify({
        network: process.env.CRV_E2E_NETNS,
        ...args,
        startedRuns: started.length,
        wedgedRuns: started.filter((r) => r.wedged).length,
        agentHwmKiB: { min: Math.min(...hwm), max: Math.max(...hwm) },
        loadAverage: load,
        runs: results,
      }, null, 2));
    } finally {
      await stopAll(owned);
    }
  })().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
