'use strict';
// Runs a test file again inside a new network namespace (unshare -rn) where the machine allows
// it: one that has only loopback, or one with two paths of its own that a test may break. The
// re-run inherits this process's standard streams and flags, so the test runner reads its results
// as this file's own. Elsewhere the file runs as it is, on the machine's network.

const { execFileSync, spawn, spawnSync } = require('node:child_process');

const MARK = 'CRV_E2E_NETNS';

// The namespace's loopback starts down; `ip` raises it, or a tiny fallback where `ip` is absent.
const RAISE_LO = 'ip link set lo up 2>/dev/null || ifconfig lo up';

// A veth pair, each end with an IPv4 address: two local addresses, so two host paths between any
// two programs in the namespace. IPv6 is off, so that no link-local path outlives a deleted
// address.
const PATHS = [
  { dev: 'crv0', address: '10.77.0.1' },
  { dev: 'crv1', address: '10.77.1.1' },
];
const PATHS_SETUP = [
  'ip link set lo up',
  'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6',
  'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6',
  `ip link add ${PATHS[0].dev} type veth peer name ${PATHS[1].dev}`,
  ...PATHS.flatMap(({ dev, address }) => [`ip addr add ${address}/24 dev ${dev}`, `ip link set ${dev} up`]),
].join(' && ');

function namespaceUsable(setup) {
  const probe = spawnSync('unshare', ['-rn', 'sh', '-c', setup], { stdio: 'ignore' });
  return probe.status === 0;
}

function reexecIn(file, label, setup) {
  if (process.env[MARK]) return false;
  if (!namespaceUsable(setup)) {
    process.env[MARK] = 'host';
    return false;
  }
  const child = spawn('unshare', ['-rn', 'sh', '-c', `${setup} && exec "$@"`, 'sh',
    process.execPath, ...process.execArgv, file, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, [MARK]: label },
  });
  // The inner run owns its children and ends them; a signal to us is passed on.
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
  return true;
}

// True when the file is being re-run in the namespace by this call (the caller then does nothing
// more); false when the caller should run its tests here.
function reexecInLoopbackNamespace(file) {
  return reexecIn(file, 'loopback-only', RAISE_LO);
}

// As above, in a namespace with the two paths of PATHS; inPathsNamespace() tells whether the tests
// run in it.
function reexecInPathsNamespace(file) {
  return reexecIn(file, 'two-paths', PATHS_SETUP);
}

function inPathsNamespace() {
  return process.env[MARK] === 'two-paths';
}

// --- Breaking the network, inside the two-paths namespace only

function deleteAddress(address) {
  const path = PATHS.find((p) => p.address === address);
  if (!path) throw new Error(`${address} is not an address of the test's paths`);
  execFileSync('ip', ['addr', 'del', `${address}/24`, 'dev', path.dev]);
}

// Every UDP datagram sent in the namespace is dropped until unblockUdp().
function blockUdp() {
  execFileSync('nft', ['-f', '-'], {
    input: 'table inet crv_outage {\n' +
      '  chain out { type filter hook output priority 0; meta l4proto udp drop; }\n' +
      '}\n',
  });
}

function unblockUdp() {
  execFileSync('nft', ['delete', 'table', 'inet', 'crv_outage']);
}

module.exports = {
  reexecInLoopbackNamespace, reexecInPathsNamespace, inPathsNamespace, PATHS, deleteAddress,
  blockUdp, unblockUdp,
};
