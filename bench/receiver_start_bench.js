// The receiver's start-up: from spawning crv-veltrin to its support code being visible on its
// page, median of several runs against the development service, each with a fresh data folder
// (so the agent child registers as a new support host every time). Also the steps on the way:
// the shell printing its page address, and the agent child's log lines "crv-agent starting" and
// "registered with signaling" (their timestamps against the spawn's wall clock). Chromium is started once beforehand, as a window's browser would run
// alongside the shell; the page is opened as soon as the address is known. Prints the figures;
// asserts nothing. Needs the linux build of crv-veltrin and tests/e2e's npm packages. Runs in a
// loopback-only network namespace where the machine allows it.
//
//   node bench/receiver_start_bench.js [runs=7]
'use strict';

const { reexecInLoopbackNamespace } = require('../tests/e2e/lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const fs = require('node:fs');
  const { startService, stopAll } = require('../tests/e2e/lib/webrtc-harness');
  const { startReceiver, launchReceiverBrowser, openReceiverPage } = require('../tests/e2e/lib/receiver-harness');

  const runs = Number(process.argv[2] || 7);

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };

  async function oneRun(browser, serviceUrl) {
    const owned = [];
    try {
      const receiver = await startReceiver(owned, serviceUrl);
      const addressMs = performance.now() - receiver.started;
      const { page } = await openReceiverPage(owned, receiver.url, { browser, artifacts: fs.mkdtempSync('/tmp/crv-bench-') });
      // The code card holds six digits once the agent has its code.
      await page.locator('.font-mono').nth(1).filter({ hasText: /\d/ }).waitFor({ timeout: 30_000 }).catch(async (err) => {
        console.error(`receiver log:\n${receiver.log.slice(-3000)}`);
        console.error('screen', await page.locator('main').getAttribute('data-screen'), await page.locator('main').innerText());
        console.error('vl_state now', await page.evaluate(async () => (await fetch('ipc/vl_state', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' })).text()));
        throw err;
      });
      const codeMs = performance.now() - receiver.started;
      const logged = (message) => {
        const stamp = new RegExp(`^(\\S+Z)\\s+\\w+\\s+crv_agent: ${message}`, 'm').exec(receiver.log)?.[1];
        return stamp ? Date.parse(stamp) - receiver.startedAt : NaN;
      };
      return { addressMs, agentMs: logged('crv-agent starting'), signalingMs: logged('registered with signaling'), codeMs };
    } finally {
      await stopAll(owned);
    }
  }

  (async () => {
    const owned = [];
    try {
      const service = await startService(owned);
      const browser = await launchReceiverBrowser(owned);
      const steps = { addressMs: 'page address', agentMs: 'agent started', signalingMs: 'agent on signaling', codeMs: 'code shown' };
      const figures = Object.fromEntries(Object.keys(steps).map((k) => [k, []]));
      const line = (values) => Object.entries(steps).map(([k, name]) => `${name} ${values[k].toFixed(0)} ms`).join(', ');
      for (let i = 0; i < runs; i++) {
        const r = await oneRun(browser, service.url);
        for (const k of Object.keys(steps)) figures[k].push(r[k]);
        console.log(`run ${i + 1}: ${line(r)}`);
      }
      console.log(`load average: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
      const medians = Object.fromEntries(Object.entries(figures).map(([k, xs]) => [k, median(xs)]));
      console.log(`median over ${runs} runs: ${line(medians)}`);
    } finally {
      await stopAll(owned);
    }
  })().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
