// Our WebRTC stack against a browser we did not write: a sender program runs one session of the
// agent's peer connection with its test media (1280x720 H.264 and Opus), and Debian's headless
// Chromium answers it on the development service's viewer page. Signaling passes through this
// test: the sender's JSON lines go to the page, the page's messages to the sender's input.
// Where the machine allows it the test runs in a network namespace that has only loopback.
'use strict';

const { reexecInLoopbackNamespace } = require('./lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const { test } = require('node:test');
  const assert = require('node:assert/strict');
  const { startService, startSender, launchBrowser, openViewer, stopAll, until } =
    require('./lib/webrtc-harness');

  test('a Chromium viewer receives our WebRTC session', async (t) => {
    t.diagnostic(`network: ${process.env.CRV_E2E_NETNS}`);
    const owned = [];
    t.after(() => stopAll(owned));
    const service = await startService(owned);
    // Short liveness limits so that the vanished viewer is noticed within the test's time.
    const sender = startSender(owned, ['--disconnected-after-ms', '3000', '--failed-after-ms', '3000']);
    const viewer = await openViewer(await launchBrowser(owned), service.url);
    viewer.connect(sender);

    await t.test('connects and shows at least 60 decoded frames of 1280x720 H.264', async () => {
      await sender.waitFor('connected', (e) => e.event === 'state' && e.state === 'connected');
      const report = await until('60 decoded frames', async () => {
        const r = await viewer.report();
        return r.inbound.video?.framesDecoded >= 60 && r.frames.count >= 60 ? r : null;
      }, 20000);
      assert.equal(report.connectionState, 'connected');
      assert.equal(report.inbound.video.mimeType, 'video/H264');
      assert.match(report.inbound.video.sdpFmtpLine, /profile-level-id=42e01f/);
      assert.match(report.inbound.video.sdpFmtpLine, /packetization-mode=1/);
      assert.equal(report.inbound.video.frameWidth, 1280);
      assert.equal(report.inbound.video.frameHeight, 720);
      assert.deepEqual([report.frames.width, report.frames.height], [1280, 720]);
      assert.deepEqual(report.tracks.map((tr) => [tr.kind, tr.id, tr.streams]),
        [['video', 'screen', ['corvane']], ['audio', 'audio', ['corvane']]]);
      assert.deepEqual(report.errors, []);
      assert.deepEqual(viewer.pageErrors, []);
    });

    await t.test('receives the Opus track', async () => {
      const report = await until('Opus packets', async () => {
        const r = await viewer.report();
        return r.inbound.audio?.packetsReceived >= 50 ? r : null;
      });
      assert.equal(report.inbound.audio.mimeType.toLowerCase(), 'audio/opus'); // MIME types ignore case
      assert.equal(report.inbound.audio.clockRate, 48000);
      assert.equal(report.inbound.audio.channels, 2);
      assert.match(report.inbound.audio.sdpFmtpLine, /useinbandfec=1/);
    });

    await t.test('sees "control" and "input" reliable and ordered',
      async () => {
        const { channels } = await viewer.report();
        assert.deepEqual(Object.keys(channels).sort(), ['control', 'input']);
        const options = (c) => [c.ordered, c.maxRetransmits, c.maxPacketLifeTime, c.protocol, c.negotiated];
        assert.deepEqual(options(channels.control), [true, null, null, '', false]);
        assert.deepEqual(options(channels.input), [true, null, null, '', false]);
      });

    await t.test('carries messages both ways on both channels', async () => {
      for (const label of ['control', 'input']) {
        await viewer.send(label, `ping on ${label}`);
      }
      for (const label of ['control', 'input']) {
        const arrived = (text) => (e) =>
          e.event === 'channel' && e.label === label && e.kind === 'message' && e.text === text;
        await sender.waitFor(`the greeting on ${label}`, arrived(`hello from the viewer on ${label}`));
        await sender.waitFor(`the ping on ${label}`, arrived(`ping on ${label}`));
      }
      const { channels } = await until('the echoes', async () => {
        const r = await viewer.report();
        return ['control', 'input'].every((l) => r.channels[l].received.length >= 3) ? r : null;
      });
      for (const label of ['control', 'input']) {
        // Order on the input channel is not promised: compare as sets.
        assert.deepEqual(channels[label].received.slice().sort(), [
          `hello from the sender on ${label}`,
          `hello from the viewer on ${label}`,
          `ping on ${label}`,
        ]);
      }
    });

    await t.test('a keyframe request from Chromium reaches the sender and brings a keyframe',
      async () => {
        const before = await viewer.report();
        const mark = sender.events.length;
        await viewer.requestKeyframe();
        const pli = await sender.waitFor('a PLI', (e) => e.event === 'pli', 10000, mark);
        const offer = sender.events.find((e) => e.type === 'sdp.offer').description.sdp;
        const videoSsrc = Number(/m=video[^]*?a=ssrc:(\d+)/.exec(offer)[1]);
        assert.equal(pli.mediaSsrc, videoSsrc, 'the PLI names the video track');
        const after = sender.events.indexOf(pli);
        await sender.waitFor('a keyframe after the PLI', (e) => e.event === 'keyframe', 5000, after);
        await until('Chromium to decode it', async () => {
          const r = await viewer.report();
          return r.inbound.video.keyFramesDecoded > before.inbound.video.keyFramesDecoded;
        });
        const report = await viewer.report();
        assert.ok(report.inbound.video.pliCount > (before.inbound.video.pliCount ?? 0));
      });

    await t.test('closing the viewer makes the sender report disconnected, then failed', async () => {
      const mark = sender.events.length;
      await viewer.closePage();
      const state = (name) => (e) => e.event === 'state' && e.state === name;
      const disconnected = await sender.waitFor('disconnected', state('disconnected'), 20000, mark);
      await sender.waitFor('failed after it', state('failed'), 20000, sender.events.indexOf(disconnected));
      const end = await sender.waitFor('the end of the test media', (e) => e.event === 'end', 5000, mark);
      assert.equal(end.end, 'failed');
      assert.ok(end.frames >= 60);
      assert.ok(end.keyframeRequests >= 1);
      assert.deepEqual(sender.events.filter((e) => e.event === 'error'), []);
    });
  });
}
