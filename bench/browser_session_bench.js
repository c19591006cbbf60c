// Our WebRTC session against headless Chromium (the end-to-end test's sender and viewer page):
// the time from the sender's offer to the viewer's first shown frame, median of several runs,
// and the sender's CPU share at 1280x720, 30 frames a second, from /proc/<pid>/stat over a fixed
// interval. Prints the figures; asserts nothing. Needs the linux build and tests/e2e's npm
// packages. Runs in a loopback-only network namespace where the machine allows it.
//
//   node bench/browser_session_bench.js [runs=7] [cpu-seconds=10]
'use strict';

const { reexecInLoopbackNamespace } = require('../tests/e2e/lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const fs = require('node:fs');
  const { execFileSync } = require('node:child_process');
  const h = require('../tests/e2e/lib/webrtc-harness');

  const runs = Number(process.argv[2] || 7);
  const cpuSeconds = Number(process.argv[3] || 10);
  const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

  // utime + stime of a process, in clock ticks (fields 14 and 15; the name may hold spaces).
  function cpuTicks(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  }

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };

  async function oneRun(context, serviceUrl, measureCpu) {
    const owned = [];
    try {
      const viewer = await h.openViewer(context, serviceUrl);
      const sender = h.startSender(owned);
      let offerAt = null;
      sender.onSignal((m) => {
        if (m.type === 'sdp.offer') offerAt ??= Date.now();
      });
      viewer.connect(sender);
      const first = await h.until('the first frame', async () => (await viewer.report()).frames.firstAt, 20000);
      const result = { offerToFirstFrameMs: first - offerAt };
      if (measureCpu) {
        // Past the start: the encoder and the connection have settled.
        await new Promise((r) => setTimeout(r, 2000));
        const before = { ticks: cpuTicks(sender.child.pid), at: process.hrtime.bigint(), stats: await viewer.report() };
        await new Promise((r) => setTimeout(r, cpuSeconds * 1000));
        const after = { ticks: cpuTicks(sender.child.pid), at: process.hrtime.bigint(), stats: await viewer.report() };
        const seconds = Number(after.at - before.at) / 1e9;
        result.senderCpuPercentOfOneCore = (100 * (after.ticks - before.ticks)) / ticksPerSecond / seconds;
        const rate = (name) => (after.stats.inbound.video[name] - before.stats.inbound.video[name]) / seconds;
        result.receivedFps = rate('framesReceived');
        result.decodedFps = rate('framesDecoded');
        result.frameSize = `${after.stats.inbound.video.frameWidth}x${after.stats.inbound.video.frameHeight}`;
        result.receivedKbps = (8 * (after.stats.inbound.video.bytesReceived - before.stats.inbound.video.bytesReceived)) / seconds / 1000;
      }
      await viewer.closePage();
      return result;
    } finally {
      await h.stopAll(owned);
    }
  }

  (async () => {
    const owned = [];
    try {
      const service = await h.startService(owned);
      const context = await h.launchBrowser(owned);
      // A first page warms the browser up (its first WebRTC use loads more); not counted.
      await oneRun(context, service.url, false);
      const latencies = [];
      let cpu = null;
      for (let i = 0; i < runs; i++) {
        const r = await oneRun(context, service.url, i === runs - 1);
        latencies.push(r.offerToFirstFrameMs);
        if (r.senderCpuPercentOfOneCore !== undefined) cpu = r;
      }
      const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
      console.log(JSON.stringify({
        network: process.env.CRV_E2E_NETNS,
        runs,
        offerToFirstFrameMs: { median: median(latencies), min: Math.min(...latencies), max: Math.max(...latencies), all: latencies },
        senderCpuPercentOfOneCore: Number(cpu.senderCpuPercentOfOneCore.toFixed(1)),
        cpuIntervalSeconds: cpuSeconds,
        receivedFps: Number(cpu.receivedFps.toFixed(1)),
        decodedFps: Number(cpu.decodedFps.toFixed(1)),
        frameSize: cpu.frameSize,
        receivedKbps: Math.round(cpu.receivedKbps),
        loadAverage: load,
      }, null, 2));
    } finally {
      await h.stopAll(owned);
    }
  })().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
