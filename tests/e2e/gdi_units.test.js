'use strict';
// The H.264 that the Windows media pipeline makes of a GDI capture, decoded by a decoder of its
// own: the Windows test that paints a known pattern on the screen and streams it (run under Wine,
// openh264 of the mingw build) saves its units, and ffmpeg (libavcodec) must show the pattern in
// the last picture where the test painted it.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { stopAll } = require('./lib/webrtc-harness');
const { windowsBuildDir, missingWindowsTest, startWineSession, runGoogleTest, run } =
  require('./lib/wine-harness');

const exe = path.join(windowsBuildDir(), 'bin/crv-agent/crv_agent_core_test.exe');
const TEST_NAME = 'MediaPipelineOnThisScreen.StreamsThePaintedScreenFallingBackToGdiWhereNeeded';
// Differences of a block's mean colour from the painted one, per channel in 0..255. Lossy coding
// moves the chroma most (4:2:0, coarser quantisation), and red and blue follow the chroma with a
// gain of about 1.6: blocks come out up to about 9 off, 2.5 on average. The pattern one pixel
// off is at least 27 off in some block, so the limits still place it to the pixel.
const WORST_BLOCK = 14;
const MEAN_BLOCK = 4;

function missing() {
  for (const tool of ['ffmpeg', 'ffprobe']) {
    if (spawnSync(tool, ['-version'], { stdio: 'ignore' }).error) return `${tool} is not installed`;
  }
  return missingWindowsTest(exe);
}

// The mean colour of every block in `regions` with the blocks moved by (dx, dy), against the
// expected one: the largest and the average per-channel difference.
function blockErrors(rgb, width, regions, dx = 0, dy = 0) {
  let worst = 0;
  let total = 0;
  for (const r of regions) {
    const sum = [0, 0, 0];
    for (let y = r.y + dy; y < r.y + dy + r.height; ++y) {
      for (let x = r.x + dx; x < r.x + dx + r.width; ++x) {
        const at = (y * width + x) * 3;
        for (let c = 0; c < 3; ++c) sum[c] += rgb[at + c];
      }
    }
    for (let c = 0; c < 3; ++c) {
      const error = Math.abs(sum[c] / (r.width * r.height) - r.rgb[c]);
      worst = Math.max(worst, error);
      total += error;
    }
  }
  return { worst, mean: total / (regions.length * 3) };
}

test('ffmpeg decodes the Windows pipeline\'s GDI units to the painted pattern',
  { skip: missing() ?? false, timeout: 300000 }, async (t) => {
    const owned = [];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-gdi-units-'));
    t.after(async () => {
      await stopAll(owned);
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const units = path.join(dir, 'units.h264');

    const env = await startWineSession(owned, windowsBuildDir());
    // A drive letter, so that the path means the same file whatever Wine's current drive is.
    const windows = await runGoogleTest(env, exe, TEST_NAME, { CRV_GDI_UNITS_OUT: `Z:${units}` });
    assert.equal(windows.code, 0, `the Windows test failed:\n${windows.stdout}${windows.stderr}`);
    assert.match(windows.stdout, /\[ {2}PASSED {2}\] 1 test/, windows.stdout);
    const painted = JSON.parse(fs.readFileSync(`${units}.json`, 'utf8'));
    t.diagnostic(`${painted.units} units, ${fs.statSync(units).size} bytes, ` +
      `${painted.width}x${painted.height}, pattern at ${painted.pattern.x},${painted.pattern.y}`);

    // The stream as libavcodec reads it: picture size and every unit a picture.
    const probe = await run('ffprobe', ['-v', 'error', '-f', 'h264', '-count_frames', '-select_streams', 'v:0',
      '-show_entries', 'stream=width,height,nb_read_frames', '-of', 'json', units]);
    assert.equal(probe.code, 0, probe.stderr);
    const stream = JSON.parse(probe.stdout).streams[0];
    assert.deepEqual([stream.width, stream.height, Number(stream.nb_read_frames)],
      [painted.width, painted.height, painted.units]);

    const rgbFile = path.join(dir, 'frames.rgb');
    const decode = await run('ffmpeg', ['-v', 'error', '-f', 'h264', '-i', units,
      '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-y', rgbFile]);
    assert.equal(decode.code, 0, decode.stderr);
    assert.equal(decode.stderr, '', 'ffmpeg reported errors in the stream');
    const frameBytes = painted.width * painted.height * 3;
    const all = fs.readFileSync(rgbFile);
    assert.equal(all.length, frameBytes * painted.units);
    const last = all.subarray(all.length - frameBytes);

    const fits = ({ worst, mean }) => worst <= WORST_BLOCK && mean <= MEAN_BLOCK;
    const inPlace = blockErrors(last, painted.width, painted.regions);
    t.diagnostic(`pattern blocks off by: worst ${inPlace.worst.toFixed(2)}, mean ${inPlace.mean.toFixed(2)}`);
    assert.ok(fits(inPlace), `the last picture does not show the pattern: blocks off by up to ` +
      `${inPlace.worst.toFixed(2)} (limit ${WORST_BLOCK}), ${inPlace.mean.toFixed(2)} on average (limit ${MEAN_BLOCK})`);
    // The limits are tight enough to tell the pattern from the same one a pixel away.
    for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      const shifted = blockErrors(last, painted.width, painted.regions, dx, dy);
      assert.ok(!fits(shifted), `the pattern moved by ${dx},${dy} fits too: worst ` +
        `${shifted.worst.toFixed(2)}, mean ${shifted.mean.toFixed(2)}`);
    }
  });
