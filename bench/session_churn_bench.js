// Sessions one after another on one agent (support mode, test X server, headless Chromium), ended
// in turn by the helper and by the person through the pipe, as an unattended agent takes them over
// weeks. After each end, once the agent's counts have stayed the same for two seconds: its open
// descriptors and threads (/proc/<pid>), its resident memory (VmRSS), and the bytes malloc holds
// in use over all arenas (glibc's malloc_stats(), called in the agent through gdb, which stops it
// for a moment). With --channels N the viewer of each session first opens N data channels of its
// own. CRV_AGENT_EXE names another Linux agent to measure (an older build, say). Prints one JSON
// line per end; asserts nothing. Needs the linux build, gdb and tests/e2e's npm packages.
//
//   node bench/session_churn_bench.js [--sessions 20] [--channels 0]
'use strict';

const { reexecInLoopbackNamespace } = require('../tests/e2e/lib/netns');

if (!reexecInLoopbackNamespace(__filename)) {
  const { execFileSync } = require('node:child_process');
  const { stopAll, until } = require('../tests/e2e/lib/webrtc-harness');
  const { startSupportAgent, usageAfterEachEnd } = require('../tests/e2e/lib/session-ends');

  const args = { sessions: 20, channels: 0 };
  for (let i = 2; i + 1 < process.argv.length; i += 2) {
    const name = process.argv[i].replace(/^--/, '');
    if (!(name in args)) throw new Error(`unknown option ${process.argv[i]}`);
    args[name] = Number(process.argv[i + 1]);
  }

  // malloc's in-use bytes of all arenas, mmapped chunks included: malloc_stats() writes them to
  // the agent's standard error, which the harness collects. Null when gdb could not call it.
  async function mallocInUse(agent) {
    const from = agent.log.length;
    try {
      execFileSync('gdb', ['-p', String(agent.child.pid), '-batch', '-nx', '-ex', 'call (void)malloc_stats()'],
        { stdio: 'ignore', timeout: 60000 });
    } catch (err) {
      console.error(`gdb: ${err.message}`);
      return null;
    }
    const total = await until('malloc_stats in the agent\'s output', () =>
      /Total \(incl\. mmap\):\s+system bytes\s+=\s+\d+\s+in use bytes\s+=\s+(\d+)/.exec(agent.log.slice(from)), 10000);
    return Number(total[1]);
  }

  (async () => {
    const owned = [];
    try {
      const started = await startSupportAgent(owned);
      for (let n = 1; n <= args.sessions; n++) {
        const [usage] = await usageAfterEachEnd(started, [n % 2 ? 'viewer' : 'host'], { channels: args.channels });
        const inUse = await mallocInUse(started.agent);
        console.log(JSON.stringify({ session: n, ...usage, mallocInUseKiB: inUse === null ? null : Math.round(inUse / 1024) }));
      }
      console.log(JSON.stringify({ loadavg: require('node:fs').readFileSync('/proc/loadavg', 'utf8').trim() }));
    } finally {
      await stopAll(owned);
    }
  })().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
