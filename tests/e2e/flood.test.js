// A viewer that floods must not wedge the session's data channels: the real agent against the
// viewer page in headless Chromium, with a Ping on "control" every half second all along. Floods
// of 20,000 PointerMove a second on "input", during which the agent stops three times for a
// moment, so that packets are lost at its socket as on a busy machine; of 64 KiB ClipboardData on
// "control" while another program holds the clipboard, of which the newest text is placed once
// the clipboard is free; and on a data channel the page opens itself, which the agent names in
// its log and otherwise ignores. Every Ping is answered, and a Ping after the flood too, promptly.
// (What the floods cost the agent's memory: bench/flood_bench.js.)
// Runs in a loopback-only network namespace where the machine allows it.
'use strict';

const { reexecInLoopbackNamespace } = require('./lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const { test } = require('node:test');
  const assert = require('node:assert/strict');
  const { stopAll, until } = require('./lib/webrtc-harness');
  const h = require('./lib/session-harness');
  const { floodSession, flood, holdClipboard, agentMemory } = require('./lib/flood');

  const missing = h.missingTools();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Stops the agent's process for `ms`, then lets it go on.
  const pause = async (agent, ms) => {
    agent.child.kill('SIGSTOP');
    await sleep(ms);
    agent.child.kill('SIGCONT');
  };

  test('a flood of pointer moves, with packets lost on the way, leaves both data channels working',
    { skip: missing ?? false, timeout: 120000 }, async (t) => {
      const owned = [];
      t.after(() => stopAll(owned));
      const session = await floodSession(owned);
      const { agent, viewer } = session;
      const failure = (err) => {
        throw h.withAgentLog(err, agent);
      };

      const flooding = flood(viewer, { rate: 20000, seconds: 6, pingEveryMs: 500 });
      // Three times the agent takes nothing from its socket for 400 ms: what arrives past the
      // socket's buffer is lost, and the viewer's SCTP has to recover from it mid-flood.
      for (let round = 0; round < 3; round++) {
        await sleep(1000);
        await pause(agent, 400);
      }
      const seen = await flooding;
      t.diagnostic(`flood: ${JSON.stringify({ ...seen, pings: seen.pings.length })}`);
      t.diagnostic(`agent memory: ${JSON.stringify(agentMemory(agent))}`);
      assert.equal(seen.refused, 0, 'Chromium took every message');
      assert.ok(seen.sent >= 100000, `sent ${seen.sent}`);

      // The association still moves: every Ping comes back, what Chromium still holds for
      // "input" drains, and a Ping after the flood is answered within seconds.
      await until('the Pongs of the flood', async () => {
        const { pongs } = await viewer.report();
        return seen.pings.every((p) => pongs.some((x) => x.t === p.t));
      }, 20000).catch(failure);
      assert.ok(seen.pings.some((p) => p.answeredDuring), 'a Ping is answered while the flood runs');
      await until('the flooded channel drained', () =>
        viewer.page.evaluate(() => window.crvFlooded.bufferedAmount === 0), 20000).catch(failure);
      const after = await viewer.call('ping');
      await viewer.until('the Pong after the flood', (r) => r.pongs.some((p) => p.t === after), 5000).catch(failure);
      assert.deepEqual(viewer.pageErrors, []);
    });

  test('clipboard texts sent while another program holds the clipboard: only the newest is placed',
    { skip: missing ?? false, timeout: 120000 }, async (t) => {
      const owned = [];
      t.after(() => stopAll(owned));
      const { agent, viewer, display } = await floodSession(owned, { clipboard: true });
      const failure = (err) => {
        throw h.withAgentLog(err, agent);
      };

      const held = await holdClipboard(owned, 5, { display });
      const seen = await flood(viewer, { kind: 'clipboard', rate: 100, seconds: 3, bytes: 65000, pingEveryMs: 500 });
      await viewer.call('sendClipboard', 'the newest text');
      t.diagnostic(`flood: ${JSON.stringify({ ...seen, pings: seen.pings.length })}`);
      assert.ok(seen.sent >= 200, `sent ${seen.sent}`);
      await held.released;
      t.diagnostic(`agent memory: ${JSON.stringify(agentMemory(agent))}`);

      await until('the newest text on the clipboard', () => h.readClipboard(display) === 'the newest text', 20000)
        .catch(failure);
      await until('the Pongs of the flood', async () => {
        const { pongs } = await viewer.report();
        return seen.pings.every((p) => pongs.some((x) => x.t === p.t));
      }, 20000).catch(failure);
      assert.deepEqual(viewer.pageErrors, []);
    });

  test('a data channel the viewer opens itself is ignored, and the session goes on',
    { skip: missing ?? false, timeout: 120000 }, async (t) => {
      const owned = [];
      t.after(() => stopAll(owned));
      const { agent, viewer } = await floodSession(owned);
      const failure = (err) => {
        throw h.withAgentLog(err, agent);
      };

      const seen = await flood(viewer, { kind: 'channel', rate: 5000, seconds: 3, bytes: 1024, pingEveryMs: 500 });
      t.diagnostic(`flood: ${JSON.stringify({ ...seen, pings: seen.pings.length })}`);
      assert.ok(seen.sent >= 1000, `sent ${seen.sent}`);
      await until('the warning naming the channel', () =>
        agent.log.includes('ignoring a data channel the remote side opened label="side door"'), 10000).catch(failure);
      await until('the Pongs of the flood', async () => {
        const { pongs } = await viewer.report();
        return seen.pings.every((p) => pongs.some((x) => x.t === p.t));
      }, 20000).catch(failure);
      assert.deepEqual(viewer.pageErrors, []);
    });
}
