'use strict';
// The helper's side of a session in a browser: answers the agent's offer, trickles candidates
// both ways, shows the screen track, keeps the data channels the agent opens, and exposes what
// it sees for tests. Signaling is left to the page's host: messages for the agent go to
// window.crvSignal (the signaling JSON objects: sdp.answer, ice.candidate), messages from the
// agent come in through viewer.receive().

class Viewer {
  constructor(video, status) {
    this.video = video;
    this.status = status;
    this.pc = null;
    this.sessionId = null;
    this.channels = new Map(); // label → {channel, options, received: [text], opened}
    this.frames = { count: 0, width: 0, height: 0, firstAt: null }; // firstAt: Date.now() of the first frame shown
    this.tracks = [];
    this.states = [];
    this.errors = [];
    this.pendingCandidates = [];
    this.keyframeWorker = null;
  }

  signal(message) {
    if (typeof window.crvSignal === 'function') window.crvSignal(message);
  }

  createPeer() {
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate) return; // the agent knows no end-of-candidates message
      this.signal({ type: 'ice.candidate', sessionId: this.sessionId, candidate: candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      this.states.push(pc.connectionState);
      this.show();
    };
    pc.ontrack = ({ track, streams }) => {
      this.tracks.push({ kind: track.kind, id: track.id, streams: streams.map((s) => s.id) });
      if (track.kind === 'video') {
        this.video.srcObject = new MediaStream([track]);
        this.countFrames();
      }
    };
    pc.ondatachannel = ({ channel }) => this.keepChannel(channel);
    return pc;
  }

  keepChannel(channel) {
    channel.binaryType = 'arraybuffer';
    const entry = {
      channel,
      options: {
        ordered: channel.ordered,
        maxRetransmits: channel.maxRetransmits,
        maxPacketLifeTime: channel.maxPacketLifeTime,
        protocol: channel.protocol,
        negotiated: channel.negotiated,
      },
      received: [],
      opened: false,
    };
    this.channels.set(channel.label, entry);
    const greet = () => {
      entry.opened = true;
      channel.send(`hello from the viewer on ${channel.label}`);
      this.show();
    };
    if (channel.readyState === 'open') greet();
    else channel.onopen = greet;
    channel.onmessage = ({ data }) => {
      entry.received.push(typeof data === 'string' ? data : new TextDecoder().decode(data));
      this.show();
    };
  }

  countFrames() {
    const onFrame = (now, meta) => {
      this.frames.count += 1;
      this.frames.firstAt ??= Date.now();
      this.frames.width = meta.width;
      this.frames.height = meta.height;
      if (this.frames.count % 30 === 1) this.show();
      this.video.requestVideoFrameCallback(onFrame);
    };
    this.video.requestVideoFrameCallback(onFrame);
  }

  // One signaling message of the agent.
  async receive(message) {
    try {
      if (message.type === 'sdp.offer') {
        this.sessionId = message.sessionId;
        this.pc = this.createPeer();
        await this.pc.setRemoteDescription(message.description);
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.signal({ type: 'sdp.answer', sessionId: this.sessionId, description: { type: answer.type, sdp: answer.sdp } });
        for (const candidate of this.pendingCandidates.splice(0)) await this.addCandidate(candidate);
      } else if (message.type === 'ice.candidate') {
        // Candidates may come before the offer.
        if (this.pc?.remoteDescription) await this.addCandidate(message.candidate);
        else this.pendingCandidates.push(message.candidate);
      } else if (message.type === 'session.end') {
        this.close();
      }
    } catch (err) {
      this.errors.push(`${message.type}: ${err.message}`);
      this.show();
    }
  }

  addCandidate(candidate) {
    if (!candidate.candidate) return Promise.resolve();
    return this.pc.addIceCandidate(candidate);
  }

  send(label, text) {
    this.channels.get(label).channel.send(text);
  }

  // Asks the agent for a keyframe (the browser sends a PLI). The transform that can ask is put on
  // the video receiver at the first request, so that plain viewing runs without it.
  async requestKeyframe() {
    if (!this.keyframeWorker) {
      const receiver = this.pc.getReceivers().find((r) => r.track.kind === 'video');
      const worker = new Worker('keyframe-worker.js');
      const ready = this.nextWorkerMessage(worker);
      receiver.transform = new RTCRtpScriptTransform(worker, { side: 'receiver' });
      await ready;
      this.keyframeWorker = worker;
    }
    const done = this.nextWorkerMessage(this.keyframeWorker);
    this.keyframeWorker.postMessage('keyframe');
    const result = await done;
    if (!result.ok) throw new Error(`keyframe request failed: ${result.error}`);
  }

  nextWorkerMessage(worker) {
    return new Promise((resolve) => worker.addEventListener('message', ({ data }) => resolve(data), { once: true }));
  }

  close() {
    this.pc?.close();
  }

  // What the viewer received, from the browser's own statistics.
  async report() {
    const stats = this.pc ? await this.pc.getStats() : new Map(); // none before the offer
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    const inbound = {};
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      const codec = byId.get(s.codecId) || {};
      inbound[s.kind] = {
        mimeType: codec.mimeType,
        sdpFmtpLine: codec.sdpFmtpLine,
        clockRate: codec.clockRate,
        channels: codec.channels,
        packetsReceived: s.packetsReceived,
        bytesReceived: s.bytesReceived,
        framesReceived: s.framesReceived,
        framesDecoded: s.framesDecoded,
        framesDropped: s.framesDropped,
        keyFramesDecoded: s.keyFramesDecoded,
        frameWidth: s.frameWidth,
        frameHeight: s.frameHeight,
        pliCount: s.pliCount,
        firCount: s.firCount,
        nackCount: s.nackCount,
        totalSamplesReceived: s.totalSamplesReceived,
      };
    });
    const channels = {};
    for (const [label, entry] of this.channels) {
      channels[label] = { ...entry.options, opened: entry.opened, readyState: entry.channel.readyState, received: entry.received };
    }
    return {
      connectionState: this.pc?.connectionState ?? 'none',
      states: this.states,
      tracks: this.tracks,
      frames: { ...this.frames },
      inbound,
      channels,
      errors: this.errors,
    };
  }

  show() {
    if (!this.status) return;
    const lines = [`connection: ${this.pc?.connectionState ?? 'none'}`,
      `frames shown: ${this.frames.count} (${this.frames.width}x${this.frames.height})`];
    for (const [label, entry] of this.channels) lines.push(`${label}: ${entry.channel.readyState}, ${entry.received.length} received`);
    for (const e of this.errors) lines.push(`error: ${e}`);
    this.status.textContent = lines.join('\n');
  }
}

window.viewer = new Viewer(document.getElementById('screen'), document.getElementById('status'));
