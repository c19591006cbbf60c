// A session that loses its network path comes back on the same peer connection: our sender (the
// agent's peer connection with its test media, recovering as the agent does: a short wait after
// "disconnected", then an ICE restart with a new offer) and Debian's headless Chromium on the
// viewer page, in a network namespace of the test's own that has two paths. The address of the
// path in use is deleted mid-session; later all UDP is dropped for 8 s.
'use strict';

const { reexecInPathsNamespace, inPathsNamespace, PATHS, deleteAddress, blockUdp, unblockUdp } =
  require('./lib/netns');

if (!reexecInPathsNamespace(__filename)) {
  const { test } = require('node:test');
  const assert = require('node:assert/strict');
  const { startService, startSender, launchBrowser, openViewer, stopAll, until } =
    require('./lib/webrtc-harness');

  const skip = !inPathsNamespace() && 'needs a network namespace of its own (unshare -rn)';

  test('a session recovers from a broken network path without a new peer connection', { skip },
    async (t) => {
      const owned = [];
      t.after(() => stopAll(owned));
      const service = await startService(owned);
      // Silence is noticed after 1.5 s and ICE restarted 1 s later (the agent waits 5 s and 4 s).
      const sender = startSender(owned, ['--width', '640', '--height', '360',
        '--disconnected-after-ms', '1500', '--failed-after-ms', '15000', '--restart-after-ms', '1000']);
      const viewer = await openViewer(await launchBrowser(owned), service.url);
      viewer.connect(sender);
      await sender.waitFor('connected', (e) => e.event === 'state' && e.state === 'connected');
      await until('30 decoded frames', async () => (await viewer.peer()).framesDecoded >= 30, 20000);

      const offers = () => sender.events.filter((e) => e.type === 'sdp.offer');
      const echoed = (text) => (e) =>
        e.event === 'channel' && e.label === 'control' && e.kind === 'message' && e.text === text;

      // Waits for more frames decoded than `base`; the time they took since `since` (Date.now()).
      const framesSince = async (what, base, since, limitMs) => {
        const at = await until(what, async () => {
          const p = await viewer.peer();
          return p.framesDecoded > base ? Date.now() : null;
        }, limitMs);
        return at - since;
      };

      await t.test('the address of the path in use is deleted: ICE restart, same connection',
        async () => {
          const before = await viewer.peer();
          assert.ok(before.selected, 'a selected pair');
          const ours = before.selected.remote.address;
          assert.ok(PATHS.some((p) => p.address === ours), `the sender uses ${ours}`);
          const mark = sender.events.length;
          deleteAddress(ours);
          const state = (name) => (e) => e.event === 'state' && e.state === name;
          await sender.waitFor('disconnected', state('disconnected'), 10000, mark);
          const frozen = (await viewer.peer()).framesDecoded;
          const offer = await sender.waitFor('a new offer', (e) => e.type === 'sdp.offer', 10000, mark);
          const offerAt = sender.events.indexOf(offer);
          const ms = await framesSince('frames after the restart', frozen, sender.times[offerAt], 15000);
          t.diagnostic(`ICE restart offer to decoded frames: ${ms} ms`);

          const [first, second] = offers().map((o) => /a=ice-ufrag:(\S+)/.exec(o.description.sdp)[1]);
          assert.notEqual(second, first, 'the new offer carries new credentials');
          await sender.waitFor('connected again', state('connected'), 10000, offerAt);
          // The new pair's keyframe request reaches the media, which answers with a keyframe.
          const pli = await sender.waitFor('a keyframe request', (e) => e.event === 'pli', 5000, offerAt);
          await sender.waitFor('a keyframe', (e) => e.event === 'keyframe', 5000, sender.events.indexOf(pli));

          const after = await viewer.peer();
          assert.equal(after.peers, 1, 'no new peer connection');
          assert.equal(after.connectionState, 'connected');
          assert.notEqual(after.selected.remote.address, ours, 'a path that still exists');
          assert.ok(after.keyFramesDecoded > before.keyFramesDecoded);

          const mark2 = sender.events.length;
          await viewer.send('control', 'after the restart');
          await sender.waitFor('the data channel', echoed('after the restart'), 10000, mark2);
        });

      await t.test('all UDP dropped for 8 s: the session comes back', async () => {
        const mark = sender.events.length;
        blockUdp();
        let blocked = true;
        t.after(() => blocked && unblockUdp());
        await new Promise((r) => setTimeout(r, 8000));
        unblockUdp();
        blocked = false;
        const frozen = (await viewer.peer()).framesDecoded;
        const ms = await framesSince('frames after the outage', frozen, Date.now(), 20000);
        const restarts = offers().length - 2;
        t.diagnostic(`outage end to decoded frames: ${ms} ms; ICE restarts: ${restarts}`);
        const p = await viewer.peer();
        assert.equal(p.peers, 1, 'no new peer connection');
        assert.equal(p.connectionState, 'connected');
        assert.equal(sender.events.slice(mark).find((e) => e.event === 'end'), undefined,
          'the sender did not give up');
        const mark2 = sender.events.length;
        await viewer.send('control', 'after the outage');
        await sender.waitFor('the data channel', echoed('after the outage'), 10000, mark2);
        assert.deepEqual(sender.events.filter((e) => e.event === 'error'), []);
        assert.deepEqual(viewer.pageErrors, []);
      });
    });
}
