// A process's CPU share and resident memory over time, sampled once a second from
// /proc/<pid>/stat (utime + stime, all threads) and /proc/<pid>/status (VmRSS). Prints one JSON
// summary: CPU % of one core (mean over the whole span, and the median and 95th percentile of the
// per-second shares), RSS at the first sample, after one minute and at the last, its maximum, and
// the RSS trend over the second half of the span (KiB per minute; near zero when memory stays
// flat). Asserts nothing.
//
//   node bench/process_usage.js <pid> [seconds=300]
//
// Also used as a module by browser_latency_bench.js (sampleProcess).
'use strict';

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// utime + stime in clock ticks (fields 14 and 15; the name in field 2 may hold spaces).
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function rssKiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

function percentile(values, p) {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(p * (s.length - 1))];
}

// Least-squares slope of y over t (seconds), per minute.
function slopePerMinute(points) {
  if (points.length < 2) return 0;
  const n = points.length;
  const mt = points.reduce((a, p) => a + p.t, 0) / n;
  const my = points.reduce((a, p) => a + p.y, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.t - mt) * (p.y - my);
    den += (p.t - mt) ** 2;
  }
  return den ? (60 * num) / den : 0;
}

// Samples `pid` every second for `seconds` (fewer if it ends first); resolves with the summary.
async function sampleProcess(pid, seconds) {
  const samples = [];
  const loads = [loadAverage()];
  const started = process.hrtime.bigint();
  const take = () => {
    try {
      samples.push({ t: Number(process.hrtime.bigint() - started) / 1e9, ticks: cpuTicks(pid), rss: rssKiB(pid) });
      return true;
    } catch {
      return false; // the process has ended
    }
  };
  take();
  for (let i = 1; i <= seconds; i++) {
    // Paced against the start, so the samples do not drift with the reads' own time.
    const due = Number(started) / 1e6 + i * 1000;
    await new Promise((r) => setTimeout(r, Math.max(0, due - Number(process.hrtime.bigint()) / 1e6)));
    if (!take()) break;
  }
  loads.push(loadAverage());
  const first = samples[0];
  const last = samples[samples.length - 1];
  const shares = samples.slice(1).map((s, i) => (100 * (s.ticks - samples[i].ticks)) / ticksPerSecond / (s.t - samples[i].t));
  const half = samples.filter((s) => s.t >= last.t / 2).map((s) => ({ t: s.t, y: s.rss }));
  const r1 = (x) => Math.round(x * 10) / 10;
  return {
    pid,
    seconds: r1(last.t - first.t),
    samples: samples.length,
    cpuPercentOfOneCore: {
      mean: r1((100 * (last.ticks - first.ticks)) / ticksPerSecond / (last.t - first.t)),
      p50: r1(percentile(shares, 0.5)),
      p95: r1(percentile(shares, 0.95)),
    },
    rssKiB: {
      start: first.rss,
      after1Min: (samples.find((x) => x.t >= 60) ?? last).rss, // past the start-up allocations
      end: last.rss,
      max: Math.max(...samples.map((s) => s.rss)),
      secondHalfTrendPerMinute: r1(slopePerMinute(half)),
    },
    loadAverage: { start: loads[0], end: loads[1] },
  };
}

module.exports = { sampleProcess, loadAverage, percentile };

if (require.main === module) {
  const pid = Number(process.argv[2]);
  const seconds = Number(process.argv[3] || 300);
  if (!pid) {
    console.error('usage: node bench/process_usage.js <pid> [seconds=300]');
    process.exit(2);
  }
  sampleProcess(pid, seconds).then((r) => console.log(JSON.stringify(r, null, 2)));
}
