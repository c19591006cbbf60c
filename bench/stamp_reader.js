// Reads the latency stamp (the capture time the agent draws into the top-left corner of each
// image: 34 cells of 16 x 16 pixels, white, black, then bits 31 .. 0, white for 1) from every
// decoded frame of a video track, as it leaves the decoder, and keeps latency = this page's clock
// at that moment minus the stamp. Sender and browser share the machine's clock.
//
// Loaded by latency_viewer.html; browser_latency_bench.js injects it into the viewer page of the
// real agent's session. new StampWatch(track) starts reading; start() begins a new span of
// figures; report() gives them.
'use strict';

(() => {
  const CELL = 16;
  const CELLS = 34;

  // The brightness at the middle of each stamp cell; null without the white-black marker.
  async function readStamp(frame) {
    const width = CELL * CELLS;
    if (frame.codedWidth < width || frame.codedHeight < CELL) return null;
    const rect = { x: 0, y: 0, width, height: CELL };
    const buffer = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(buffer, { rect });
    const rgb = /^(RGB|BGR)/.test(frame.format);
    const { offset, stride } = layout[0];
    const brightness = (cell) => {
      const x = cell * CELL + CELL / 2;
      const row = offset + (CELL / 2) * stride;
      if (!rgb) return buffer[row + x];
      const p = row + x * 4;
      return (buffer[p] + buffer[p + 1] + buffer[p + 2]) / 3;
    };
    const white = (cell) => brightness(cell) > 128;
    if (!white(0) || white(1)) return null;
    let value = 0;
    for (let cell = 2; cell < CELLS; cell++) value = value * 2 + (white(cell) ? 1 : 0);
    return value;
  }

  // Two rows across the middle of the picture, as the decoder gave them.
  async function middleRows(frame) {
    const rect = { x: 0, y: (frame.codedHeight / 2) & ~1, width: frame.codedWidth & ~1, height: 2 };
    const buffer = new Uint8Array(frame.allocationSize({ rect }));
    await frame.copyTo(buffer, { rect });
    return buffer;
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  class StampWatch {
    constructor(track) {
      this.frames = 0;
      this.width = 0;
      this.height = 0;
      this.format = '';
      this.errors = [];
      this.collecting = false;
      this.latencies = [];
      this.unreadable = 0;
      this.changed = 0; // frames whose middle rows differ from the previous frame's: the screen moved
      this.lastMiddle = null;
      this.run(track);
    }

    async run(track) {
      const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) return;
        const at = Date.now();
        try {
          this.frames += 1;
          this.width = frame.displayWidth;
          this.height = frame.displayHeight;
          this.format = frame.format;
          if (this.collecting) {
            const middle = await middleRows(frame);
            if (this.lastMiddle && !sameBytes(middle, this.lastMiddle)) this.changed += 1;
            this.lastMiddle = middle;
            const stamp = await readStamp(frame);
            if (stamp === null) this.unreadable += 1;
            else this.latencies.push(((at % 2 ** 32) - stamp + 2 ** 32) % 2 ** 32);
          }
        } catch (err) {
          this.errors.push(`frame: ${err.message}`);
        } finally {
          frame.close();
        }
      }
    }

    start() {
      this.latencies = [];
      this.unreadable = 0;
      this.changed = 0;
      this.lastMiddle = null;
      this.collecting = true;
    }

    report() {
      return {
        frames: this.frames,
        size: `${this.width}x${this.height}`,
        format: this.format,
        latencies: this.latencies,
        unreadable: this.unreadable,
        changed: this.changed,
        errors: this.errors,
      };
    }
  }

  window.StampWatch = StampWatch;
})();
