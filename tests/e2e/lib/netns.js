'use strict';
// Runs a test file again inside a new network namespace that has only loopback (unshare -rn),
// where the machine allows it. The re-run inherits this process's standard streams and flags, so
// the test runner reads its results as this file's own. Elsewhere the file runs as it is, on the
// machine's loopback.

const { spawn, spawnSync } = require('node:child_process');

const MARK = 'CRV_E2E_NETNS';

// The namespace's loopback starts down; `ip` raises it, or a tiny fallback where `ip` is absent.
const RAISE_LO = 'ip link set lo up 2>/dev/null || ifconfig lo up';

function namespaceUsable() {
  const probe = spawnSync('unshare', ['-rn', 'sh', '-c', RAISE_LO], { stdio: 'ignore' });
  return probe.status === 0;
}

// True when the file is being re-run in the namespace by this call (the caller then does nothing
// more); false when the caller should run its tests here.
function reexecInLoopbackNamespace(file) {
  if (process.env[MARK]) return false;
  if (!namespaceUsable()) {
    process.env[MARK] = 'host';
    return false;
  }
  const child = spawn('unshare', ['-rn', 'sh', '-c', `${RAISE_LO} && exec "$@"`, 'sh',
    process.execPath, ...process.execArgv, file, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, [MARK]: 'loopback-only' },
  });
  // The inner run owns its children and ends them; a signal to us is passed on.
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
  return true;
}

module.exports = { reexecInLoopbackNamespace };
