// Lists this Node process and the processes below it with tarnel_proclist.
// usage: node list-processes.js PATH/TO/tarnel_proclist.node
const { spawn } = require('node:child_process');
const path = require('node:path');

const addon = require(path.resolve(process.argv[2]));

async function main() {
  // A child that waits on its standard input, so that the tree has two levels.
  const child = spawn(process.execPath, ['-e', 'process.stdin.resume()'], { stdio: 'pipe' });
  try {
    const records = await addon.tarnel_proclist_scan_async([process.pid]);
    for (const [id, parentId, name, , cpuMs, memoryMiB] of records) {
      const role = id === process.pid ? 'root' : `child of ${parentId}`;
      console.log(`${name} (${role}): cpu ${cpuMs} ms, working set ${memoryMiB} MiB`);
    }
    console.log('system memory:', addon.tarnel_proclist_system_memory());
  } finally {
    child.stdin.end();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
