// tarnel_proclist scan against a `ps` spawn, side by side in one run.
//
// usage: node bench/proclist_bench.mjs [--rounds N]
//   TARNEL_PROCLIST_ADDON: the module (default: the Linux build in build/linux).
//
// Starts a tree of 200 processes (sh and sleep, in a process group of its own), then alternates
// three measurements round by round so that the machine's load hits all of them alike (the two
// scans take turns at going first):
//   tree   - the module's scan of the 200-process tree;
//   system - the module's scan of the whole system (roots 1 and 2: init and kthreadd);
//   ps     - spawning `ps -eo pid,ppid,comm,time,rss` and reading its table, as ps-based process
//            listing packages do.
// Prints medians and ratios on standard output; writes nothing else.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonPath = process.env.TARNEL_PROCLIST_ADDON ||
                  path.join(here, '..', 'build', 'linux', 'proclist', 'tarnel_proclist.node');
const scan = createRequire(import.meta.url)(addonPath).tarnel_proclist_scan_async;
const roundsArg = process.argv.indexOf('--rounds');
const rounds = roundsArg > 0 ? Number(process.argv[roundsArg + 1]) : 100;
const treeSize = 200;

// Each shell starts up to 8 children and shares the processes still to be made among them; a
// shell with nothing left to make becomes `sleep`.
const treeScript = `
n=$1
[ "$n" -eq 0 ] && exec sleep 600
k=$(( n < 8 ? n : 8 )); rest=$(( n - k )); i=0
while [ $i -lt $k ]; do
  sh -c "$TREE_SCRIPT" sh $(( rest / k + (i < rest % k ? 1 : 0) )) &
  i=$(( i + 1 ))
done
wait`;

async function startTree() {
  const root = spawn('sh', ['-c', treeScript, 'sh', String(treeSize - 1)],
                     { detached: true, stdio: 'ignore', env: { ...process.env, TREE_SCRIPT: treeScript } });
  const stop = () => {
    try {
      process.kill(-root.pid, 'SIGKILL');
    } catch {}
  };
  process.on('exit', stop);
  // Poll until every process of the tree has started.
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    if ((await scan([root.pid])).length === treeSize) return { root: root.pid, stop };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  stop();
  throw new Error(`the ${treeSize}-process tree did not come up`);
}

const run = promisify(execFile);
async function psTable() {
  const { stdout } = await run('ps', ['-eo', 'pid,ppid,comm,time,rss']);
  const table = new Map();
  for (const line of stdout.split('\n').slice(1)) {
    const [pid, ppid, comm, time, rss] = line.trim().split(/\s+/);
    if (pid) table.set(Number(pid), { ppid: Number(ppid), comm, time, rss: Number(rss) });
  }
  return table;
}

// CPU time of this process and of its waited-for children, in ms. Wall time on a loaded machine is
// mostly time spent waiting for a processor; CPU time shows the work itself.
function cpuMs() {
  const { user, system } = process.cpuUsage();
  const stat = readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');  // fields[0] is field 3
  const childTicks = Number(fields[16 - 3]) + Number(fields[17 - 3]);
  return { self: (user + system) / 1000, children: (childTicks * 1000) / ticksPerSecond };
}
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

async function timed(fn) {
  const cpuStart = cpuMs();
  const start = process.hrtime.bigint();
  const result = await fn();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const cpuEnd = cpuMs();
  const cpu = cpuEnd.self - cpuStart.self + cpuEnd.children - cpuStart.children;
  return { ms, cpu, result };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const p90 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.9)];

const tree = await startTree();
try {
  const samples = { tree: [], system: [], ps: [] };
  const cpu = { tree: 0, system: 0, ps: 0 };
  const counts = {};
  const scans = { tree: () => scan([tree.root]), system: () => scan([1, 2]) };
  for (let round = -5; round < rounds; ++round) {  // five warm-up rounds
    // The scan that follows ps finds the caches cold (about 1.5 ms slower here), so the two scans
    // take turns at going first.
    const measured = {};
    for (const name of round % 2 ? ['system', 'tree'] : ['tree', 'system']) {
      measured[name] = await timed(scans[name]);
    }
    measured.ps = await timed(psTable);
    for (const [name, { ms, cpu: used, result }] of Object.entries(measured)) {
      counts[name] = result.length ?? result.size;
      if (round < 0) continue;
      samples[name].push(ms);
      cpu[name] += used;
    }
  }
  const line = (name, what) =>
    `${name.padEnd(7)} ${median(samples[name]).toFixed(3).padStart(8)} ms median ` +
    `${p90(samples[name]).toFixed(3).padStart(8)} ms p90 ` +
    `${(cpu[name] / rounds).toFixed(3).padStart(8)} ms cpu  ${String(counts[name]).padStart(4)} ${what}`;
  console.log(`proclist bench: ${rounds} rounds, ${new Date().toISOString()}`);
  console.log(line('tree', 'records (the 200-process tree)'));
  console.log(line('system', 'records (whole system)'));
  console.log(line('ps', 'rows (ps -eo pid,ppid,comm,time,rss)'));
  const ratio = (name) => (median(samples.ps) / median(samples[name])).toFixed(1);
  const cpuRatio = (name) => (cpu.ps / cpu[name]).toFixed(1);
  console.log(`ratio   wall: ps / tree ${ratio('tree')}x, ps / system ${ratio('system')}x; ` +
              `cpu: ps / tree ${cpuRatio('tree')}x, ps / system ${cpuRatio('system')}x`);
  console.log(`load    ${loadavg().map((l) => l.toFixed(2)).join(' ')} on ${cpus().length} cpus`);
} finally {
  tree.stop();
}
