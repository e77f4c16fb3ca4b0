#!/usr/bin/env python3
"""End-to-end overhead of the normal mode: a no-op command run through tarnelsandbox in each
network mode, side by side with the same command run directly, in one run.

Usage: bench/normal_mode_bench.py [path/to/tarnelsandbox] [--rounds N] [--windows]

Rounds interleave the variants (direct, Direct, Deny, Proxy and, on Linux, a reference launcher
in C that makes only the Direct mode's system calls: the floor for any launcher) so that the
machine's load drifts across all of them alike. Every sandboxed run gets a fresh policy file (the
run deletes it) and HOME in a temporary folder. Prints median and p90 wall time per variant and the median extra
over the direct run. --windows runs the Windows build under scripts/wine-run with `cmd /c exit 0`
as the command (the direct baseline is the same command through wine-run); those figures are
information only (wall time only: Wine's processes are not our descendants). Only loopback addresses are used (the Proxy mode's child listens on 127.0.0.1)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WINDOWS = "--windows" in sys.argv


def option(name, default):
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


ROUNDS = option("--rounds", 30)
ARGS = [a for i, a in enumerate(sys.argv[1:], 1)
        if not a.startswith("--") and sys.argv[i - 1] != "--rounds"]
DEFAULT = (os.path.join(ROOT, "build", "windows", "sandbox", "tarnelsandbox.exe") if WINDOWS
           else os.path.join(ROOT, "build", "linux", "sandbox", "tarnelsandbox"))
SANDBOX = ARGS[0] if ARGS else DEFAULT
RUNNER = [os.path.join(ROOT, "scripts", "wine-run")] if WINDOWS else []
COMMAND = ["cmd", "/c", "exit 0"] if WINDOWS else ["true"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def policy(folder, mode):
    cwd = windows_path(folder) if WINDOWS else folder
    if mode == "Direct":
        return {"sandbox": {"type": "insecure_none"}}
    if mode == "Deny":
        return {"sandbox": {"type": "workspace_readwrite", "cwd": cwd}}
    return {"sandbox": {"type": "workspace_readwrite", "cwd": cwd, "networkAccess": True},
            "networkPolicy": {"allow": ["127.0.0.2"]}}


def timed(argv, env):
    """Wall time, and CPU time (user + system) of the process and every descendant it reaped."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{argv} failed with {process.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime


# The least a launcher in Direct mode can do, in C: the same system calls as tarnelsandbox (read
# the policy, make sure of the log folder, append START, posix_spawnp, waitpid, append the outcome,
# delete the policy) and nothing else. Its extra time is the floor any launcher pays here, one
# more process start above all.
REFERENCE_LAUNCHER = r"""
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
static void append(const char* folder, const char* line) {
  char path[4096];
  snprintf(path, sizeof path, "%s/sandbox_commands.qarn.log", folder);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) { write(fd, line, strlen(line)); close(fd); }
}
int main(int argc, char** argv) {
  char text[65536], folder[4096], line[4200];
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, text, sizeof text) < 0) return 1;
  close(fd);
  snprintf(folder, sizeof folder, "%s/.tarnel-sandbox", getenv("HOME"));
  struct stat st;
  if (stat(folder, &st) != 0) mkdir(folder, 0777);
  snprintf(line, sizeof line, "START: %s\n", argv[2]);
  append(folder, line);
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], 0, 0, argv + 2, environ) != 0) return 1;
  int status;
  waitpid(pid, &status, 0);
  snprintf(line, sizeof line, "SUCCESS: %s\n", argv[2]);
  append(folder, line);
  unlink(argv[1]);
  return WEXITSTATUS(status);
}
"""


def main():
    folder = tempfile.mkdtemp(prefix="tarnel-bench-")
    try:
        env = {k: v for k, v in os.environ.items() if k not in ("SBX_DEBUG", "HTTP_PROXY",
                                                                 "HTTPS_PROXY", "ALL_PROXY")}
        env["HOME"] = folder
        path = os.path.join(folder, "policy.json")
        sandbox_path = windows_path(path) if WINDOWS else path
        variants = ["direct", "Direct", "Deny", "Proxy"]
        reference = None
        if not WINDOWS:
            reference = os.path.join(folder, "launcher")
            subprocess.run(["cc", "-O2", "-w", "-x", "c", "-", "-o", reference],
                           input=REFERENCE_LAUNCHER.encode(), check=True)
            variants.append("reference")
        times = {v: [] for v in variants}
        cpu = {v: [] for v in variants}
        for round_number in range(ROUNDS + 1):
            for variant in variants:
                if variant == "direct":
                    argv = RUNNER + COMMAND
                elif variant == "reference":
                    with open(path, "w") as f:
                        json.dump(policy(folder, "Direct"), f)
                    argv = [reference, path, *COMMAND]
                else:
                    with open(path, "w") as f:
                        json.dump(policy(folder, variant), f)
                    argv = RUNNER + [SANDBOX, "--policy", sandbox_path, "--", *COMMAND]
                elapsed, cpu_time = timed(argv, env)
                if round_number > 0:  # the first round warms caches and the Wine server
                    times[variant].append(elapsed)
                    cpu[variant].append(cpu_time)
        base = statistics.median(times["direct"])
        cpu_base = statistics.median(cpu["direct"])
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"{'Windows build under Wine' if WINDOWS else 'Linux build'}, {ROUNDS} rounds, "
              f"command: {' '.join(COMMAND)}, load average {load}")
        print("| variant | wall median | wall p90 | extra wall (median) | CPU median | extra CPU |")
        print("|---|---|---|---|---|---|")
        for variant in variants:
            samples = sorted(times[variant])
            median = statistics.median(samples)
            p90 = samples[min(len(samples) - 1, int(len(samples) * 0.9))]
            cpu_median = statistics.median(cpu[variant])
            direct = variant == "direct"
            extra = "" if direct else f"{(median - base) * 1000:+.1f} ms"
            extra_cpu = "" if direct else f"{(cpu_median - cpu_base) * 1000:+.1f} ms"
            cpu_text = f"{cpu_median * 1000:.1f} ms"
            if WINDOWS:  # Wine's processes belong to the wine server, not to us: no CPU figures
                cpu_text, extra_cpu = "n/a", "n/a"
            name = ("direct run" if direct else
                    "reference: C launcher, same system calls" if variant == "reference" else
                    f"tarnelsandbox, {variant}")
            print(f"| {name} | {median * 1000:.1f} ms | {p90 * 1000:.1f} ms | {extra} | "
                  f"{cpu_text} | {extra_cpu} |")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
