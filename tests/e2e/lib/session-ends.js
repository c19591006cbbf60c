'use strict';
// Sessions one after another on one agent, each ended its own way, and what the agent holds
// after each end. Shared by the session-end test and the session churn benchmark.

const assert = require('node:assert/strict');
const { startService, launchBrowser, until } = require('./webrtc-harness');
const h = require('./session-harness');
const { startLinuxAgent, startWineAgent, connect } = require('./flood');

// Starts an agent in support mode with its approver, the service and a browser (on `owned`):
// the Linux agent on an X server of its own, or with `wine` ({env, buildDir}) the Windows agent
// under that Wine session. `pid` is the agent's own process.
async function startSupportAgent(owned, { wine } = {}) {
  const service = await startService(owned);
  const started = wine
    ? await startWineAgent(owned, wine.env, wine.buildDir, service)
    : await startLinuxAgent(owned, service);
  return { ...started, service, browser: await launchBrowser(owned) };
}

// One session from a page of its own, ended by `road`: 'viewer' (the helper's end), 'host' (the
// person's, through the pipe) or 'vanish' (the page is closed and the agent gives up on it).
// `channels` more data channels are opened by the page first. Resolves once the agent has told
// the desktop that no session is left.
async function runSession({ service, agent, approver, browser, host }, road, { channels = 0 } = {}) {
  const failure = (err) => {
    throw h.withAgentLog(err, agent);
  };
  const viewer = await h.openPage(browser, service.url);
  const { code } = await h.json(`${service.url}/dev/agents/${host.hostId}`);
  const sessionId = await connect({ agent, approver, viewer, host: { ...host, code }, control: true, clipboard: false });
  if (channels > 0) {
    const opened = await viewer.page.evaluate((count) => new Promise((resolve) => {
      const list = [];
      for (let i = 0; i < count; i++) list.push(window.viewer.pc.createDataChannel(`side door ${i}`));
      const started = Date.now();
      const check = () => {
        const open = list.filter((c) => c.readyState === 'open').length;
        if (open === count || Date.now() - started > 15000) resolve(open);
        else setTimeout(check, 100);
      };
      check();
    }), channels);
    assert.ok(opened >= channels / 2, `${opened} of ${channels} channels opened`);
  }
  const mark = approver.lines.length;
  const expected = { viewer: 'USER', host: 'HOST', vanish: 'ICE_FAILED' }[road];
  if (road === 'viewer') await viewer.call('end');
  else if (road === 'host') await approver.command({ command: 'end', session_id: sessionId });
  else await viewer.page.close();
  const state = await until(`the end at the service (${road})`, async () => {
    const s = await h.json(`${service.url}/dev/sessions/${sessionId}`);
    return s.state === 'ended' ? s : null;
  }, road === 'vanish' ? 60000 : 15000).catch(failure);
  assert.equal(state.endReason, expected);
  await approver.find('no session at the desktop', (l) => l.event === 'sessions' && l.sessions.length === 0, mark)
    .catch(failure);
  if (!viewer.page.isClosed()) await viewer.page.close();
}

const counts = ({ fds, threads }) => ({ fds, threads });

// The agent's descriptors, threads and resident memory once they have stayed the same for two
// seconds (what a session ended is let go of on threads of its own, and a streaming thread
// waits half a second for more work).
async function settledUsage(pid) {
  let last = null;
  let same = 0;
  let usage = null;
  await until('the agent to settle', async () => {
    await new Promise((resolve) => setTimeout(resolve, 500));
    usage = h.processUsage(pid);
    same = last && usage.fds === last.fds && usage.threads === last.threads ? same + 1 : 0;
    last = usage;
    return same >= 4;
  }, 20000).catch(() => {});
  return usage;
}

// Runs a session for each of `roads` on the agent of startSupportAgent; resolves with what the
// agent holds after each end.
async function usageAfterEachEnd(started, roads, options) {
  const after = [];
  for (const road of roads) {
    await runSession(started, road, options);
    after.push(await settledUsage(started.pid));
  }
  return after;
}

// Waits up to 60 s for the agent's counts (or the part of them that `pick` keeps) to equal those
// of `expected`, since a thread may still be on its way out (stopping a pipeline with hundreds
// of data channels takes seconds); resolves with the counts last seen.
async function countsComingBackTo(pid, expected, pick = counts) {
  let seen = null;
  await until('the counts of the first end', () => {
    seen = pick(h.processUsage(pid));
    return JSON.stringify(seen) === JSON.stringify(pick(expected));
  }, 60000).catch(() => {});
  return seen;
}

module.exports = { startSupportAgent, runSession, usageAfterEachEnd, countsComingBackTo, counts };
