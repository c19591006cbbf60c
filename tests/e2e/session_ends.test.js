// What a session makes goes with its end: one agent takes session after session, each ended its
// own way (the helper ends it, the person ends it through the pipe, the viewer's page vanishes),
// and after the last end it holds as many descriptors and threads as after the first. Then the
// same with viewers that open a few hundred data channels of their own in every session.
// Runs in a loopback-only network namespace where the machine allows it.
'use strict';

const { reexecInLoopbackNamespace } = require('./lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const { test } = require('node:test');
  const assert = require('node:assert/strict');
  const { stopAll } = require('./lib/webrtc-harness');
  const h = require('./lib/session-harness');
  const { startSupportAgent, usageAfterEachEnd, countsComingBackTo, counts } = require('./lib/session-ends');

  const missing = h.missingTools();

  async function sessionsLeaveNothing(t, roads, options) {
    const owned = [];
    t.after(() => stopAll(owned));
    const started = await startSupportAgent(owned);
    const after = await usageAfterEachEnd(started, roads, options);
    t.diagnostic(`after each end (${roads.join(', ')}): ${JSON.stringify(after)}`);
    assert.deepEqual(await countsComingBackTo(started.pid, after[0]), counts(after[0]),
      `threads: ${h.threadNames(started.pid).join(', ')}`);
  }

  test('the agent holds as many descriptors and threads after its eighth session as after its first',
    { skip: missing ?? false, timeout: 240000 }, async (t) => {
      await sessionsLeaveNothing(t, ['viewer', 'host', 'viewer', 'vanish', 'host', 'viewer', 'host', 'viewer']);
    });

  test('sessions whose viewers open 300 data channels of their own leave nothing behind either',
    { skip: missing ?? false, timeout: 300000 }, async (t) => {
      await sessionsLeaveNothing(t, ['viewer', 'host', 'viewer', 'host'], { channels: 300 });
    });
}
