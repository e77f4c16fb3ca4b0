// The tarnel_proclist module against live process trees that the tests start themselves.
//
// The same file runs under Linux node against the Linux build and under Wine with Windows node.exe
// against the Windows build (TARNEL_PROCLIST_ADDON names the module; by default the Linux build).
// What differs between the two:
// - the fixture tree's leaves are `cat` on Linux and `cmd.exe` on Windows;
// - under Wine, only the Windows processes of the Wine prefix exist for the module, so the host's
//   parent may be missing from the snapshot; nothing below depends on processes the tests did not
//   start except the host itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { realpathSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonPath = process.env.TARNEL_PROCLIST_ADDON ||
                  path.join(here, '..', '..', 'build', 'linux', 'proclist', 'tarnel_proclist.node');
const addon = createRequire(import.meta.url)(addonPath);
const scan = addon.tarnel_proclist_scan_async;

const hostName = path.basename(realpathSync(process.execPath));
// Never process ids: above Linux's largest pid, and odd where Windows ids are multiples of 4.
const missingIds = Array.from({ length: 100 }, (_, k) => 4294967295 - 2 * k);

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.once('line', (line) => {
      resolve(line);
      lines.close();
    });
    lines.once('close', () => reject(new Error('the process tree ended before describing itself')));
  });
}

// Starts fixtures/process-tree.mjs below this process and returns its description, flattened:
// pid -> { parent, name, depth, children }.
async function startTree(fanouts) {
  const child = spawn(process.execPath,
                      [path.join(here, 'fixtures', 'process-tree.mjs'), ...fanouts.map(String)],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const root = JSON.parse(await firstLine(child.stdout));
  const nodes = new Map();
  const visit = (node, parent, depth) => {
    const children = node.children.map((c) => c.pid);
    nodes.set(node.pid, { parent, name: node.name, depth, children });
    for (const c of node.children) visit(c, node.pid, depth + 1);
  };
  visit(root, process.pid, 0);
  return {
    root: root.pid,
    nodes,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

const ids = (records) => records.map((r) => r[0]);

// The walk's answer for `roots` over `tree`, with siblings in the order `siblingOrder` shows them
// (the snapshot's order, which the tests do not know in advance).
function expectedWalk(tree, roots, siblingOrder) {
  const rank = new Map(siblingOrder.map((id, i) => [id, i]));
  const seen = new Set();
  const out = [];
  for (const root of roots) {
    if (seen.has(root) || !tree.nodes.has(root)) continue;
    seen.add(root);
    out.push(root);
    for (let queue = [root], next = 0; next < queue.length; ++next) {
      const children = [...tree.nodes.get(queue[next]).children];
      children.sort((a, b) => rank.get(a) - rank.get(b));
      for (const child of children.filter((c) => !seen.has(c))) {
        seen.add(child);
        out.push(child);
        queue.push(child);
      }
    }
  }
  return out;
}

function assertRecordLayout(record) {
  assert.equal(record.length, 9);
  const [id, parent, name, reserved3, cpu, memory, reserved6, reserved7, reserved8] = record;
  for (const n of [id, parent, cpu, memory]) assert.ok(Number.isInteger(n) && n >= 0, `${n}`);
  assert.ok(id > 0);
  assert.equal(typeof name, 'string');
  assert.ok(name.length > 0);
  assert.deepEqual([reserved3, reserved6, reserved7, reserved8], ['', [], '', '']);
}

test('exports the two functions, unnamed; the memory query is always null', () => {
  assert.deepEqual(Object.keys(addon).sort(),
                   ['tarnel_proclist_scan_async', 'tarnel_proclist_system_memory']);
  for (const fn of Object.values(addon)) {
    assert.equal(typeof fn, 'function');
    assert.equal(fn.name, '');
  }
  for (const args of [[], [1], [[process.pid]], ['x', {}]]) {
    assert.equal(addon.tarnel_proclist_system_memory(...args), null);
  }
});

describe('scans of a process tree', () => {
  let tree;
  let baseline;  // the walk from tree.root, once checked
  before(async () => {
    tree = await startTree([2, 1]);
    baseline = ids(await scan([tree.root]));
  });
  after(async () => {
    await tree?.stop();
  });

  test('lists the root and its descendants breadth first, with parents and names', async () => {
    const records = await scan([tree.root]);
    assert.equal(tree.nodes.size, 7);
    assert.deepEqual(new Set(ids(records)), new Set(tree.nodes.keys()));
    assert.equal(records.length, tree.nodes.size);
    const position = new Map(ids(records).map((id, i) => [id, i]));
    let depth = 0;
    let parentPosition = -1;
    for (const [id, parent, name] of records.slice(1)) {
      const node = tree.nodes.get(id);
      assert.equal(parent, node.parent, `parent of ${id}`);
      assert.equal(name, node.name, `name of ${id}`);
      // Breadth first: depths never decrease, and children come grouped in their parents' order.
      assert.ok(node.depth >= depth && position.get(parent) >= parentPosition, `order of ${id}`);
      depth = node.depth;
      parentPosition = position.get(parent);
    }
    assert.deepEqual(records[0].slice(0, 3), [tree.root, process.pid, hostName]);
    assert.ok(records.some((r) => r[2] !== hostName), 'the leaves run another program');
  });

  test('every process once, at the position of its first root', async () => {
    const [, first, second] = baseline;  // the root's two children
    const leaf = baseline.at(-1);
    const cases = [
      [tree.root, tree.root],
      [tree.root, first, leaf],
      [first, tree.root],
      [leaf, second, tree.root, first],
      [second, missingIds[0], second, first],
    ];
    for (const roots of cases) {
      assert.deepEqual(ids(await scan(roots)), expectedWalk(tree, roots, baseline), `${roots}`);
    }
  });

  test('records hold the layout, and the host its own CPU time and working set', async () => {
    const cpuBefore = process.cpuUsage();
    const rssBefore = process.memoryUsage.rss();
    const [host] = await scan([process.pid]);
    const cpuAfter = process.cpuUsage();
    const rssAfter = process.memoryUsage.rss();

    assertRecordLayout(host);
    assert.deepEqual(host.slice(0, 3), [process.pid, process.ppid, hostName]);
    // One clock tick of slack on each side: /proc counts CPU time in ticks of 10 ms.
    const ms = (usage) => (usage.user + usage.system) / 1000;
    assert.ok(host[4] >= ms(cpuBefore) - 20 && host[4] <= ms(cpuAfter) + 20,
              `cpu ${host[4]} ms, host says ${ms(cpuBefore)}..${ms(cpuAfter)}`);
    // The working set comes from a query that may fail and leave 0 (Windows: a limited-information
    // handle); the host's own is always readable.
    assert.ok(host[5] > 0, `memory ${host[5]} MiB`);
    const mib = (bytes) => Math.floor(bytes / 2 ** 20);
    assert.ok(host[5] >= mib(Math.min(rssBefore, rssAfter)) - 8 &&
              host[5] <= mib(Math.max(rssBefore, rssAfter)) + 8,
              `memory ${host[5]} MiB, host says ${mib(rssBefore)}..${mib(rssAfter)}`);

    for (const record of await scan([tree.root])) assertRecordLayout(record);
  });

  test('without a valid id the host is the root', async () => {
    const invalid = [0, -5, 1.5, '123', NaN, 2 ** 32, Infinity, -Infinity, -0, 4294967295.5,
                     null, undefined, true, {}, [tree.root], new Number(tree.root), 10n];
    for (const args of [[], [invalid], [tree.root], [{ 0: tree.root, length: 1 }], [[]]]) {
      const records = await scan(...args);
      assert.equal(records[0][0], process.pid, `${args}`);
      // The host's descendants follow it, the fixture tree among them.
      assert.equal(records.find((r) => r[0] === tree.root)?.[1], process.pid, `${args}`);
      for (const id of tree.nodes.keys()) assert.ok(ids(records).includes(id), `${id} (${args})`);
    }
  });

  test('looks at no more than 1024 elements and uses no more than 64 ids', async () => {
    const poisoned = (array, from) => {
      for (let i = from; i < array.length; ++i) {
        Object.defineProperty(array, i, { get: () => assert.fail(`element ${i} was read`) });
      }
      return array;
    };
    // 1024 elements without an id, then the tree root: the host is the root.
    const late = poisoned(Array(2000).fill(0), 1024);
    assert.equal((await scan(late))[0][0], process.pid);

    // 64 distinct missing ids fill the list before the tree root is reached.
    const full = poisoned([...missingIds.slice(0, 64), ...Array(1936).fill(tree.root)], 64);
    assert.deepEqual(await scan(full), []);

    // Repeats and invalid elements do not count: the 64th distinct id is the tree root.
    const last = [];
    for (const id of missingIds.slice(0, 63)) last.push(id, id, -1);
    last.push(tree.root, ...Array(2000 - last.length - 1).fill(0));
    poisoned(last, 63 * 3 + 1);
    assert.equal(last.length, 2000);
    assert.deepEqual(ids(await scan(last)), baseline);
  });

  test('a root that does not exist gives no record', async () => {
    assert.deepEqual(await scan([missingIds[0]]), []);
    assert.deepEqual(ids(await scan([missingIds[0], tree.root, missingIds[1]])), baseline);
  });

  test('concurrent scans all resolve with their own answer', async () => {
    const rootsOf = (i) => (i % 2 ? [tree.root] : [baseline[1 + (i % 3)], tree.root]);
    const scans = Array.from({ length: 48 }, (_, i) => scan(rootsOf(i)));
    const results = await Promise.all(scans);
    results.forEach((records, i) => {
      assert.deepEqual(ids(records), expectedWalk(tree, rootsOf(i), baseline), `scan ${i}`);
    });
  });
});

// Scans follow a process as it changes, however often it was scanned before.
test('a process that starts another program is named after it; one that ended is gone',
     { skip: process.platform === 'win32' && 'Windows processes do not replace their program' },
     async () => {
  const shellName = path.basename(realpathSync('/bin/sh'));
  const child = spawn('/bin/sh', ['-c', 'read line; exec sleep 30'],
                      { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    for (let i = 0; i < 3; ++i) assert.deepEqual((await scan([child.pid]))[0]?.[2], shellName);
    child.stdin.write('go\n');
    let name = shellName;
    for (const deadline = Date.now() + 10000; name === shellName && Date.now() < deadline;) {
      await new Promise((resolve) => setTimeout(resolve, 10));
      name = (await scan([child.pid]))[0]?.[2];
    }
    assert.equal(name, 'sleep');
  } finally {
    child.kill();
    await exited;
  }
  assert.deepEqual(await scan([child.pid]), []);
});
