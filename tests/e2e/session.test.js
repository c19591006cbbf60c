// The main road end to end: the real agent captures a test X server and drives its input, the
// approver on the agent's pipe stands in for the person at the desktop, and the viewer page in
// headless Chromium is the helper, joined through the development service's own signaling.
// Once in support mode (support ID and code) and once as a registered device; before them, the
// page's own half of the data-channel protocol against the echoing test sender. Where the machine
// allows it the test runs in a network namespace that has only loopback.
'use strict';

const { reexecInLoopbackNamespace } = require('./lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const { test } = require('node:test');
  const assert = require('node:assert/strict');
  const http = require('node:http');
  const { startService, startSender, launchBrowser, openViewer, stopAll, until } =
    require('./lib/webrtc-harness');
  const h = require('./lib/session-harness');

  const missing = h.missingTools();
  const missingChromium = h.missingTools({ chromiumOnly: true });
  const SCREEN = { width: 1280, height: 720 };
  const GRANTED = { view: true, control: true, clipboard: true, audio: false };

  // The X pixel that a position of 0..65535 lands on, give or take the rounding of two mappings.
  const near = (value, normalised, size) => Math.abs(value - (normalised / 65535) * (size - 1)) <= 2;

  // Sends again every second until `check` holds: the "input" channel may lose a message.
  async function sendUntil(what, send, check, limitMs = 10000) {
    let last = 0;
    return until(what, async () => {
      if (Date.now() - last > 1000) {
        last = Date.now();
        await send();
      }
      return check();
    }, limitMs);
  }

  // The loudest frequency of the received sound (Hz) and its level (dB), from an analyser over
  // the page's sound element's stream, 1.5 s after it starts listening.
  async function dominantFrequency(page) {
    return page.evaluate(async () => {
      const context = new AudioContext();
      await context.resume();
      const analyser = context.createAnalyser();
      analyser.fftSize = 8192;
      context.createMediaStreamSource(window.viewer.audio.element.srcObject).connect(analyser);
      await new Promise((r) => setTimeout(r, 1500));
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      let best = 1;
      for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      const frequency = (best * context.sampleRate) / analyser.fftSize;
      await context.close();
      return { frequency, level: bins[best] };
    });
  }

  // Asks for a session through the page's form and has the approver accept it; resolves with
  // the session id once the page shows decoded frames.
  async function connectThroughForm(viewer, approver, agent, target, granted = GRANTED) {
    const { page } = viewer;
    if (target.deviceId) {
      await page.click('#devices');
      await page.waitForSelector(`#device option[value="${target.deviceId}"]`, { state: 'attached' });
      await page.selectOption('#device', target.deviceId);
    } else {
      await page.selectOption('#device', '');
      await page.fill('#support-id', target.supportId);
      await page.fill('#code', target.code);
    }
    for (const id of ['#want-control', '#want-clipboard', '#want-audio']) await page.check(id);
    const mark = approver.lines.length;
    await page.click('#connect-button');
    const request = await approver.find('the approval request', (l) => l.event === 'approval' && l.session_id, mark);
    assert.deepEqual(request.wanted, { view: true, control: true, clipboard: true, audio: true });
    await approver.command({ command: 'accept', session_id: request.session_id, granted });
    const report = await viewer.until('decoded frames', (r) => {
      if (agent.child.exitCode !== null || agent.child.signalCode !== null) throw new Error('the agent has ended');
      return r.sessionId === request.session_id && r.inbound.video?.framesDecoded >= 5 && r.frames.count >= 5;
    }, 25000);
    return { sessionId: request.session_id, report };
  }

  async function sessionState(serviceUrl, id) {
    return h.json(`${serviceUrl}/dev/sessions/${id}`);
  }

  // The page's half of the data-channel protocol in the browser, against the test sender, which
  // echoes every message: what the page encodes comes back and is read, shown and drawn.
  test('the page encodes, reads and shows data-channel messages',
    { skip: missingChromium ?? false, timeout: 60000 }, async (t) => {
      const owned = [];
      t.after(() => stopAll(owned));
      const service = await startService(owned);
      const sender = startSender(owned);
      const viewer = await openViewer(await launchBrowser(owned), service.url);
      viewer.connect(sender);
      await until('frames', async () => (await viewer.report()).frames.count >= 5, 20000);
      const { page } = viewer;
      // A 2x2 red pointer image with its hot spot at the top left, over the middle of the picture.
      const red = [255, 0, 0, 255];
      const shape = { id: '18446744073709551615', width: 2, height: 2, hotX: 0, hotY: 0, rgba: [...red, ...red, ...red, ...red] };
      const monitors = [
        { id: 0, name: 'left', width: 800, height: 600 },
        { id: 1, name: 'main', x: 800, width: 1280, height: 720, primary: true },
      ];
      await page.evaluate(([cursorShape, list]) => {
        window.viewer.sendMessage('control', { cursorShape });
        window.viewer.sendMessage('input', { cursorPosition: { x: 32768, y: 32768, visible: true } });
        window.viewer.sendMessage('control', { monitorList: { activeId: 1, monitors: list } });
        window.viewer.sendClipboard('Grüße ✓');
        window.viewer.ping();
      }, [shape, monitors]);
      const report = await until('the echoes', async () => {
        const r = await viewer.report();
        return r.counts.ping && r.counts.clipboardData && r.counts.monitorList && r.cursor.positions ? r : null;
      });
      const ping = report.messages.find((m) => m.body === 'ping');
      assert.equal(ping.label, 'control');
      assert.match(ping.ping.t, /^\d{13}$/);
      assert.deepEqual(report.clipboard.received, ['Grüße ✓']);
      assert.deepEqual(report.monitors.list.map((m) => [m.id, m.name, m.x, m.width, m.primary]),
        [[0, 'left', 0, 800, false], [1, 'main', 800, 1280, true]]);
      assert.deepEqual(report.cursor.shapeIds, ['18446744073709551615']);
      assert.deepEqual(report.errors, []);

      // What the page shows: the monitors to choose from, the clipboard text, the pointer drawn.
      const shown = await page.evaluate(() => {
        const rect = window.viewer.pictureRect();
        const box = window.viewer.video.getBoundingClientRect();
        const x = Math.floor(rect.left - box.left + rect.width * (32768 / 65535)) + 1;
        const y = Math.floor(rect.top - box.top + rect.height * (32768 / 65535)) + 1;
        return {
          monitor: document.getElementById('monitor').value,
          options: document.getElementById('monitor').options.length,
          clipboard: document.getElementById('clipboard-in').value,
          pixel: [...document.getElementById('pointer').getContext('2d').getImageData(x, y, 1, 1).data],
        };
      });
      assert.deepEqual(shown, { monitor: '1', options: 2, clipboard: 'Grüße ✓', pixel: red });
      assert.deepEqual(viewer.pageErrors, []);
    });

  test('support mode: the helper sees and drives the desktop, within what the person allows',
    { skip: missing ?? false, timeout: 150000 }, async (t) => {
      t.diagnostic(`network: ${process.env.CRV_E2E_NETNS}`);
      const owned = [];
      t.after(() => stopAll(owned));
      const display = await h.startXvfb(owned, SCREEN);
      const input = await h.startInputWatch(owned, display, SCREEN);
      const service = await startService(owned);
      const home = h.tempHome(owned);
      const pipe = `\\\\.\\pipe\\corvane-vl-e2e-session-${process.pid}`;
      const agent = h.startAgent(owned, ['--mode', 'support', '--pipe', pipe,
        '--parent-pid', String(process.pid), '--api', service.url], { LOCALAPPDATA: home, DISPLAY: display });
      const approver = h.startApprover(owned, pipe);
      const viewer = await h.openPage(await launchBrowser(owned), service.url);
      const failure = (err) => {
        throw h.withAgentLog(err, agent);
      };
      const host = await until('the support code', async () => {
        const { agents } = await h.json(`${service.url}/dev/agents`);
        return agents.find((a) => a.kind === 'support-host' && a.code);
      }, 20000);
      await approver.find('the agent at the approver', (l) => l.event === 'support' && l.code === host.code);

      // Once Shift and the left button are both up on the X server (events after `mark`): when
      // the later of the two arrived.
      const untilReleased = async (mark) => {
        const up = await until('Shift and the button released on the X server', () => {
          const key = input.since(mark, 'KeyRelease').find((e) => e.keysym === 'Shift_L');
          const button = input.since(mark, 'ButtonRelease').find((e) => e.button === 1);
          return key && button && [key, button];
        });
        return Math.max(...up.map((e) => e.at));
      };

      let sessionId;
      // Later steps need the first session; without it they are skipped, not timed out one by one.
      const withSession = () => (sessionId ? {} : { skip: 'the first session did not start' });
      await t.test('the accepted request streams the screen; the agent greets the page with its monitors', async () => {
        const connected = await connectThroughForm(viewer, approver, agent, host).catch(failure);
        sessionId = connected.sessionId;
        const report = await viewer.until('the monitor list', (r) => r.monitors.list.length > 0);
        assert.deepEqual(report.session.granted, { control: true, clipboard: true, audio: false });
        assert.equal(report.connectionState, 'connected');
        assert.equal(report.inbound.video.mimeType, 'video/H264');
        const video = report.inbound.video;
        assert.deepEqual([video.frameWidth, video.frameHeight], [SCREEN.width, SCREEN.height]);
        const options = (c) => [c.ordered, c.maxRetransmits];
        assert.deepEqual(options(report.channels.control), [true, null]);
        assert.deepEqual(options(report.channels.input), [true, null]);
        assert.equal(report.monitors.list.length, 1);
        const [monitor] = report.monitors.list;
        assert.deepEqual([monitor.width, monitor.height, monitor.primary, report.monitors.activeId],
          [SCREEN.width, SCREEN.height, true, monitor.id]);
        assert.deepEqual(report.errors, []);
        assert.deepEqual(viewer.pageErrors, []);
      });

      await t.test('Ping is answered with the same t; RefreshRequest brings monitors and a keyframe', withSession(), async () => {
        const t1 = await viewer.call('ping');
        await viewer.until('the pong', (r) => r.pongs.some((p) => p.t === t1));
        const before = await viewer.report();
        await viewer.call('refresh');
        await viewer.until('a new monitor list and keyframe', (r) =>
          r.counts.monitorList > before.counts.monitorList &&
          r.inbound.video.keyFramesDecoded > before.inbound.video.keyFramesDecoded);
      });

      await t.test('pointer, wheel, keys and text reach the X server; the pointer comes back', withSession(), async () => {
        const [x, y] = [16384, 49151];
        let mark = input.events.length;
        await sendUntil('the pointer move on the X server', () => viewer.call('pointerMove', x, y),
          () => input.since(mark, 'MotionNotify').find((e) =>
            near(e.rootX, x, SCREEN.width) && near(e.rootY, y, SCREEN.height)));
        // Where the agent sees its pointer now, as the page draws it.
        await viewer.until('the pointer position from the agent', (r) =>
          r.cursor.positions > 0 && r.cursor.visible && Math.abs(r.cursor.x - x) < 200 && Math.abs(r.cursor.y - y) < 200);

        // Buttons (protocol 1 left, 2 right → X buttons 1 and 3) and the wheel (up → X button 4).
        mark = input.events.length;
        for (const button of [1, 2]) {
          await viewer.call('pointerButton', button, true, x, y);
          await viewer.call('pointerButton', button, false, x, y);
        }
        await viewer.call('scroll', 0, 120);
        await until('the buttons on the X server', () => {
          const presses = input.since(mark, 'ButtonPress').map((e) => e.button);
          const releases = input.since(mark, 'ButtonRelease').map((e) => e.button);
          return [1, 3, 4].every((b) => presses.includes(b)) && [1, 3].every((b) => releases.includes(b));
        });

        // Keys by their scan codes: "a" and, with the extended flag, the left arrow.
        mark = input.events.length;
        for (const code of ['KeyA', 'ArrowLeft']) {
          assert.equal(await viewer.call('key', code, true), true);
          assert.equal(await viewer.call('key', code, false), true);
        }
        await until('the keys on the X server', () => {
          const keysyms = (type) => input.since(mark, type).map((e) => e.keysym);
          return ['a', 'Left'].every((k) => keysyms('KeyPress').includes(k) && keysyms('KeyRelease').includes(k));
        }).catch((err) => {
          err.message += `\nX events: ${JSON.stringify(input.since(mark))}`;
          throw err;
        });

        mark = input.events.length;
        await viewer.call('typeText', 'Hi');
        await until('the typed text on the X server', () => input.since(mark, 'KeyPress').length >= 2);
      });

      await t.test('clipboard text goes both ways', withSession(), async () => {
        const toDesktop = 'from the helper: Grüße ✓';
        await viewer.call('sendClipboard', toDesktop);
        await until('the text on the X clipboard', () => h.readClipboard(display) === toDesktop);
        const toHelper = 'from the desktop';
        h.ownClipboard(owned, display, toHelper);
        await viewer.until('the text at the page', (r) => r.clipboard.received.includes(toHelper));
      });

      await t.test('once the person takes control away, what the helper holds is let go and input no longer reaches the X server', withSession(), async () => {
        // The helper holds Shift and the left button.
        let held = input.events.length;
        assert.equal(await viewer.call('key', 'ShiftLeft', true), true);
        await viewer.call('pointerButton', 1, true, 2000, 2000);
        await until('Shift and the button down on the X server', () =>
          input.since(held, 'KeyPress').some((e) => e.keysym === 'Shift_L') &&
          input.since(held, 'ButtonPress').some((e) => e.button === 1));
        held = input.events.length;
        const mark = approver.lines.length;
        const asked = Date.now();
        await approver.command({ command: 'permissions', session_id: sessionId,
          permissions: { view: true, control: false, clipboard: true, audio: false } });
        await approver.find('the narrowed session', (l) => l.event === 'sessions' &&
          l.sessions.some((s) => s.session_id === sessionId && s.permissions.control === false), mark);
        const released = await untilReleased(held);
        t.diagnostic(`held input released ${released - asked} ms after the person took control away`);
        const inputMark = input.events.length;
        await viewer.call('pointerMove', 60000, 1000);
        await viewer.call('sendMessage', 'control', { pointerMove: { x: 1000, y: 60000 } });
        await viewer.call('pointerButton', 1, true, 1000, 1000);
        await viewer.call('pointerButton', 1, false, 1000, 1000);
        await viewer.call('key', 'KeyB', true);
        await viewer.call('key', 'KeyB', false);
        await viewer.call('sendMessage', 'input', { key: { scancode: 0x30, extended: false, down: true } });
        await viewer.call('sendMessage', 'input', { key: { scancode: 0x30, extended: false, down: false } });
        // "control" is ordered: once the pong is back, what was sent before it has been handled.
        const t2 = await viewer.call('ping');
        await viewer.until('the pong', (r) => r.pongs.some((p) => p.t === t2));
        await new Promise((r) => setTimeout(r, 500)); // "input" has no order to wait on
        const INPUT = ['MotionNotify', 'ButtonPress', 'ButtonRelease', 'KeyPress', 'KeyRelease'];
        const arrived = input.since(inputMark).filter((e) => INPUT.includes(e.type));
        assert.deepEqual(arrived, []);
      });

      await t.test('what the helper holds is let go when control goes, also after the helper closed its "control" channel', withSession(), async () => {
        let mark = approver.lines.length;
        await approver.command({ command: 'permissions', session_id: sessionId,
          permissions: { view: true, control: true, clipboard: true, audio: false } });
        await approver.find('control given back', (l) => l.event === 'sessions' &&
          l.sessions.some((s) => s.session_id === sessionId && s.permissions.control === true), mark);
        let held = input.events.length;
        assert.equal(await viewer.call('key', 'ShiftLeft', true), true);
        await viewer.call('pointerButton', 1, true, 3000, 3000);
        await until('Shift and the button down on the X server', () =>
          input.since(held, 'KeyPress').some((e) => e.keysym === 'Shift_L') &&
          input.since(held, 'ButtonPress').some((e) => e.button === 1));
        // Nothing the helper sends can reach the agent's control-channel handler any more.
        await viewer.page.evaluate(() => window.viewer.channels.get('control').channel.close());
        await viewer.until('"control" closed', (r) => r.channels.control.readyState === 'closed');
        held = input.events.length;
        mark = approver.lines.length;
        const asked = Date.now();
        await approver.command({ command: 'permissions', session_id: sessionId,
          permissions: { view: true, control: false, clipboard: true, audio: false } });
        const released = await untilReleased(held).catch(failure);
        t.diagnostic(`held input released ${released - asked} ms after the person took control away, "control" closed`);
        await approver.find('the narrowed session', (l) => l.event === 'sessions' &&
          l.sessions.some((s) => s.session_id === sessionId && s.permissions.control === false), mark);
      });

      await t.test('the helper ends the session', withSession(), async () => {
        const mark = approver.lines.length;
        await viewer.call('end');
        const state = await until('the end at the service', async () => {
          const s = await sessionState(service.url, sessionId);
          return s.state === 'ended' ? s : null;
        });
        assert.equal(state.endReason, 'USER');
        await approver.find('no session at the desktop', (l) => l.event === 'sessions' && l.sessions.length === 0, mark);
      });

      await t.test('the person ends the next session: the page hears "HOST"', withSession(), async () => {
        const code = (await h.json(`${service.url}/dev/agents/${host.hostId}`)).code;
        const { sessionId: second } = await connectThroughForm(viewer, approver, agent, { ...host, code }).catch(failure);
        await approver.command({ command: 'end', session_id: second });
        await viewer.until('the end at the page', (r) => r.session.ended === 'HOST');
        const state = await sessionState(service.url, second);
        assert.deepEqual([state.state, state.endReason, state.endedBy], ['ended', 'HOST', 'host']);
      });

      await t.test('sessions start, run and end one after another while update checks hang', withSession(), async (st) => {
        // An update server that takes the connection and never answers.
        const hanging = http.createServer(() => {});
        st.after(() => {
          hanging.closeAllConnections();
          hanging.close();
        });
        await new Promise((resolve) => hanging.listen(0, '127.0.0.1', resolve));
        let connections = 0;
        hanging.on('connection', () => connections++);
        // A pipe client of its own for each check: the agent answers a client's requests in turn.
        const checkers = await Promise.all([1, 2, 3, 4].map(async () => {
          const checker = h.startApprover(owned, pipe);
          await checker.find('the checker at the agent', (l) => l.event === 'status');
          return checker;
        }));
        const outcomes = [];
        for (const checker of checkers) {
          checker.command({ command: 'check-update', api_url: `http://127.0.0.1:${hanging.address().port}` })
            .then((reply) => reply.body, (err) => err.message).then((outcome) => outcomes.push(outcome));
        }
        // One check takes the update lane; the others are refused without waiting for it.
        await until('three checks refused', () => outcomes.length >= 3);
        assert.deepEqual(outcomes.slice(0, 3), Array(3).fill('check-update: UPDATE_CHECK_FAILED: ' +
          'another update check or installation is running; try again once it has ended'));
        await until('the check at the hanging server', () => connections > 0);

        // Two sessions: the second one starts only once the first one's threads are joined.
        const logMark = agent.log.length;
        for (let round = 0; round < 2; round++) {
          const code = (await h.json(`${service.url}/dev/agents/${host.hostId}`)).code;
          const { sessionId: id } = await connectThroughForm(viewer, approver, agent, { ...host, code }).catch(failure);
          await approver.command({ command: 'end', session_id: id });
          const state = await until('the end at the service', async () => {
            const s = await sessionState(service.url, id);
            return s.state === 'ended' ? s : null;
          });
          assert.equal(state.endReason, 'HOST');
        }
        assert.doesNotMatch(agent.log.slice(logMark), /CAPTURE_FAILED/);
      });

      await t.test('a viewer that vanishes ends its session with "ICE_FAILED"', withSession(), async () => {
        const code = (await h.json(`${service.url}/dev/agents/${host.hostId}`)).code;
        const { sessionId: third } = await connectThroughForm(viewer, approver, agent, { ...host, code }).catch(failure);
        await viewer.page.close();
        // Silence until "disconnected", the wait to recover, an ICE restart that nobody answers.
        const state = await until('the agent to give up', async () => {
          const s = await sessionState(service.url, third);
          return s.state === 'ended' ? s : null;
        }, 60000).catch(failure);
        assert.deepEqual([state.endReason, state.endedBy], ['ICE_FAILED', 'host']);
        assert.equal(agent.child.exitCode, null, 'the agent keeps running');
      });
    });

  test('device mode: a registered device is reached by picking it on the page, and its sound is heard there',
    { skip: missing ?? false, timeout: 90000 }, async (t) => {
      const owned = [];
      t.after(() => stopAll(owned));
      const display = await h.startXvfb(owned, SCREEN);
      const input = await h.startInputWatch(owned, display, SCREEN);
      const service = await startService(owned);
      const home = h.tempHome(owned);
      // The device agent's pipe and single-instance guard are named after the user.
      const user = `e2e${process.pid}`;
      const env = { LOCALAPPDATA: home, DISPLAY: display, USERNAME: user };
      const deviceId = h.registerDevice(service.url, env);
      const agent = h.startAgent(owned, [], env);
      const approver = h.startApprover(owned, `\\\\.\\pipe\\corvane-agent-${user}`);
      const viewer = await h.openPage(await launchBrowser(owned), service.url);
      await until('the device online', async () =>
        (await h.json(`${service.url}/dev/agents`)).agents.some((a) => a.hostId === deviceId), 20000);
      await approver.find('the agent at the approver', (l) => l.event === 'status' && l.status?.connection === 3);

      const { sessionId } = await connectThroughForm(viewer, approver, agent, { deviceId },
        { ...GRANTED, audio: true }).catch((err) => {
        throw h.withAgentLog(err, agent);
      });
      const t1 = await viewer.call('ping');
      await viewer.until('the pong', (r) => r.pongs.some((p) => p.t === t1));
      const mark = input.events.length;
      await sendUntil('the pointer move on the X server', () => viewer.call('pointerMove', 32768, 32768),
        () => input.since(mark, 'MotionNotify').find((e) => near(e.rootX, 32768, SCREEN.width)));

      // No sound server runs here, so the agent's loopback plays its 1 kHz tone: the page hears it.
      await viewer.until('the sound playing', (r) => r.audio.playing);
      const tone = await until('the tone in the received sound', async () => {
        const heard = await dominantFrequency(viewer.page);
        return heard.level > -60 && Math.abs(heard.frequency - 1000) < 25 ? heard : null;
      }, 20000).catch((err) => { throw h.withAgentLog(err, agent); });
      assert.ok(Math.abs(tone.frequency - 1000) < 25, `heard ${tone.frequency} Hz`);

      await viewer.call('end');
      const state = await until('the end at the service', async () => {
        const s = await sessionState(service.url, sessionId);
        return s.state === 'ended' ? s : null;
      });
      assert.equal(state.endReason, 'USER');
      assert.deepEqual(viewer.pageErrors, []);
    });
}
