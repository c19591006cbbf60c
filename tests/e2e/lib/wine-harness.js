'use strict';
// Windows test programs of the mingw build, run under Wine from an end-to-end test. The Wine
// session is set up as scripts/test sets up the one for ctest: the prefix inside the Windows build
// folder, an X server of its own started before Wine (a Wine session begun without a display
// cannot open windows later), and the program started through cmake/wine-run. Everything started
// goes on the `owned` list of webrtc-harness's stopAll().

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startXvfb } = require('./session-harness');
const { stopChild, until } = require('./webrtc-harness');

const root = path.resolve(__dirname, '../../..');
const wineRun = path.join(root, 'cmake/wine-run');

function windowsBuildDir() {
  return path.resolve(process.env.CRV_WINDOWS_BUILD_DIR || path.join(root, 'build/windows'));
}

// Why `exe` of the Windows build cannot be run under Wine here, or null.
function missingWindowsTest(exe) {
  if (!fs.existsSync(exe)) {
    return `${exe} is missing: build the windows preset first (or set CRV_WINDOWS_BUILD_DIR)`;
  }
  for (const tool of ['wine', 'wineboot', 'wineserver', 'Xvfb']) {
    const found = spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;
    if (!found) return `${tool} is not installed`;
  }
  return null;
}

// Runs a command to its end; resolves with { code, stdout, stderr }, rejects after `timeoutMs`.
function run(command, args, { env, cwd, timeoutMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => {
      stdout += d;
    });
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command} ${args.join(' ')} did not end within ${timeoutMs} ms\n${stdout}${stderr}`));
    }, timeoutMs);
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

// A Wine session on the prefix of `buildDir`; resolves with the environment its programs need.
// Its end (on `owned`) stops the Wine server, so no Wine process outlives the test.
async function startWineSession(owned, buildDir) {
  const display = await startXvfb(owned, { width: 1280, height: 1024 });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-wine-'));
  const xdg = path.join(tmp, 'xdg');
  fs.mkdirSync(xdg, { mode: 0o700 });
  const env = {
    ...process.env,
    DISPLAY: display,
    WINEPREFIX: path.join(buildDir, 'wine'),
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    XDG_RUNTIME_DIR: xdg,
  };
  owned.push(async () => {
    await run('wineserver', ['-k'], { env, timeoutMs: 30000 }).catch(() => {});
    await run('wineserver', ['-w'], { env, timeoutMs: 30000 }).catch(() => {});
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  // Creates the prefix when ctest has not yet; quick when it is there.
  const boot = await run('wineboot', ['--init'], { env, timeoutMs: 180000 });
  if (boot.code !== 0) throw new Error(`wineboot failed (${boot.code}):\n${boot.stderr}`);
  return env;
}

// A Windows program under Wine with its output collected; stopped with the
// rest of `owned`.
function startWine(owned, env, exe, args, { cwd } = {}) {
  const child = spawn('wine', [exe, ...args], {
    env: { ...env, NO_COLOR: '1' },
    cwd: cwd ?? path.dirname(exe),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const program = { child, log: '', lines: [] };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    program.lines.push(line);
    program.log += `${line}\n`;
  });
  child.stderr.on('data', (d) => {
    program.log += d;
  });
  owned.push(() => stopChild(child));
  return program;
}

// The approver's protocol (one JSON object a line) over a Wine program.
function approverOf(program) {
  const approver = {
    nextId: 1,
    parsed() {
      return program.lines.flatMap((l) => {
        try {
          return [JSON.parse(l)];
        } catch {
          return [];
        }
      });
    },
    // The lines read so far, as parsed(): a mark for find().
    get lines() {
      return approver.parsed();
    },
    find(what, match, from = 0, limitMs = 30000) {
      return until(what, () => approver.parsed().slice(from).find(match), limitMs);
    },
    async command(fields) {
      const id = approver.nextId++;
      program.child.stdin.write(`${JSON.stringify({ id, ...fields })}\r\n`);
      const reply = await approver.find(`the reply to ${fields.command}`, (l) => l.reply === id);
      if (reply.error) throw new Error(`${fields.command}: ${reply.error.code}: ${reply.error.message}`);
      return reply;
    },
  };
  return approver;
}

// Runs one GoogleTest test of a Windows test program as ctest would (working folder beside the
// program, CRV_TEST_SOURCE_DIR set); `extraEnv` is added to the session's environment.
function runGoogleTest(env, exe, filter, extraEnv = {}, timeoutMs = 120000) {
  return run(wineRun, [exe, `--gtest_filter=${filter}`], {
    env: { ...env, CRV_TEST_SOURCE_DIR: root, ...extraEnv },
    cwd: path.dirname(exe),
    timeoutMs,
  });
}

module.exports = {
  windowsBuildDir, missingWindowsTest, startWineSession, startWine, approverOf, runGoogleTest, run,
};
