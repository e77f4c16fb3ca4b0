#!/usr/bin/env python3
"""Loopback measurements of the SOCKS5 port, each side by side with the same work done without
the proxy in the same run; once with the decision log off and once with it on.

Usage: bench/socks_bench.py [path/to/tarnelsandbox] [--quick]

Measures one-stream tunnel throughput, tunnel set-up rate (one client at a time), resident memory
per idle tunnel, and a bounded load run (SOCKS5 sessions, 200 at a time) with its errors,
descriptors and memory before and after. Throughput and set-up rate alternate direct and proxied
runs three times and compare the best of each. Every step is bounded in time; about two minutes
in all (--quick: ~40 s). Only loopback addresses are used."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
QUICK = "--quick" in sys.argv
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SANDBOX = ARGS[0] if ARGS else os.path.join(ROOT, "build", "linux", "sandbox", "tarnelsandbox")
TARGET = "127.0.0.2"
MIB = 1 << 20
ROUNDS = 3


class Proxy:
    def __init__(self, log_path=None):
        policy = {"allow": [TARGET]}
        if log_path:
            policy["logging"] = {"decisionLogPath": log_path}
        env = {k: v for k, v in os.environ.items() if k != "SBX_DEBUG"}
        self.process = subprocess.Popen([SANDBOX, "--run-proxy", "--policy-json", json.dumps(policy)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        line = self.process.stdout.readline().split()
        assert line and line[0] == b"OK", line
        self.port = int(line[2])

    def status(self, key):
        with open(f"/proc/{self.process.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))

    def fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def stop(self):
        self.process.kill()
        self.process.wait()


def serve(handler):
    """A thread-per-connection server on TARGET; returns the listener and its port."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((TARGET, 0))
    server.listen(1024)

    def loop():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server, server.getsockname()[1]


def sink(conn):
    buf = bytearray(MIB)
    with conn:
        while conn.recv_into(buf):
            pass


def hold(conn):
    with conn:
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


def echo(conn):
    with conn:
        try:
            while data := conn.recv(4096):
                conn.sendall(data)
        except OSError:
            pass


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def socks_connect(proxy_port, port):
    """A SOCKS5 tunnel to TARGET:port, the way curl opens one: greeting, then the request."""
    conn = socket.create_connection(("127.0.0.1", proxy_port))
    conn.sendall(b"\x05\x01\x00")
    if recv_exact(conn, 2) != b"\x05\x00":
        raise RuntimeError("method refused")
    conn.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(TARGET) + port.to_bytes(2, "big"))
    reply = recv_exact(conn, 10)
    if reply[1] != 0:
        raise RuntimeError(f"REP {reply[1]}")
    return conn


def throughput(open_conn, total):
    """Bytes per second of one stream of `total` bytes into a sink, until the sink has it all."""
    block = memoryview(bytes(MIB))
    conn = open_conn()
    start = time.perf_counter()
    for _ in range(total // MIB):
        conn.sendall(block)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the sink closes once it has read everything
    elapsed = time.perf_counter() - start
    conn.close()
    return total / elapsed


def rate(action, seconds):
    """Completed actions per second, one at a time, for about `seconds`."""
    count = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        action()
        count += 1
    return count / (time.perf_counter() - start)


def load(proxy, echo_port, count, concurrency=200):
    """`count` SOCKS5 sessions of one echoed message, `concurrency` at a time; the error count."""
    errors = 0

    async def session():
        nonlocal errors
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", proxy.port)
            writer.write(b"\x05\x01\x00")
            await reader.readexactly(2)
            writer.write(b"\x05\x01\x00\x01" + socket.inet_aton(TARGET) +
                         echo_port.to_bytes(2, "big"))
            if (await reader.readexactly(10))[1] != 0:
                raise RuntimeError("refused")
            writer.write(b"ping")
            if await reader.readexactly(4) != b"ping":
                raise RuntimeError("wrong echo")
            writer.close()
            await writer.wait_closed()
        except Exception:  # noqa: BLE001 - counted
            errors += 1

    async def run():
        gate = asyncio.Semaphore(concurrency)

        async def one():
            async with gate:
                await asyncio.wait_for(session(), 30)

        await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)

    asyncio.run(run())
    return errors


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while not predicate() and time.monotonic() < end:
        time.sleep(0.05)


def best_of(rounds, direct, via):
    """Runs the two alternately and keeps each one's best: on a shared machine the best of a few
    runs is the least disturbed one."""
    results = [(direct(), via()) for _ in range(rounds)]
    return max(d for d, _ in results), max(v for _, v in results)


def measure(log_path):
    rows = []
    proxy = Proxy(log_path)
    servers = [serve(sink), serve(hold), serve(echo)]
    (_, sink_port), (_, hold_port), (_, echo_port) = servers
    start_fds = proxy.fds()
    try:
        total = (256 if QUICK else 1024) * MIB  # per round
        direct, via = best_of(
            ROUNDS, lambda: throughput(lambda: socket.create_connection((TARGET, sink_port)), total),
            lambda: throughput(lambda: socks_connect(proxy.port, sink_port), total))
        rows.append((f"tunnel throughput, one stream of {total // MIB} MiB (MiB/s)", via / MIB,
                     direct / MIB, via / direct, ">= 0.60"))

        seconds = 1.0 if QUICK else 3.0
        direct, via = best_of(
            ROUNDS, lambda: rate(lambda: socket.create_connection((TARGET, hold_port)).close(),
                                 seconds),
            lambda: rate(lambda: socks_connect(proxy.port, hold_port).close(), seconds))
        rows.append(("tunnel set-up, one client at a time (per s)", via, direct, via / direct,
                     ">= 0.25"))

        before = proxy.status("VmRSS")
        tunnels = [socks_connect(proxy.port, hold_port) for _ in range(1000)]
        for t in tunnels:  # one round trip each, so that every tunnel has carried bytes
            t.sendall(b"x")
        time.sleep(0.3)  # let the proxy go idle (a measurement, not a test)
        rows.append(("RSS per idle tunnel, 1000 open (KiB)",
                     (proxy.status("VmRSS") - before) / 1000, None, None, "<= 10"))
        for t in tunnels:
            t.close()

        wait_for(lambda: proxy.fds() <= start_fds, 10)
        count = 2000 if QUICK else 10000
        fds, rss = proxy.fds(), proxy.status("VmRSS")
        start = time.perf_counter()
        errors = load(proxy, echo_port, count)
        elapsed = time.perf_counter() - start
        wait_for(lambda: proxy.fds() <= fds, 10)
        load_line = (f"load: {count} SOCKS5 sessions, 200 at a time, in {elapsed:.1f} s: "
                     f"{errors} errors; descriptors {fds} -> {proxy.fds()}; "
                     f"RSS {rss} -> {proxy.status('VmRSS')} KiB")
    finally:
        proxy.stop()
        for server, _ in servers:
            server.close()
    return rows, load_line


def main():
    if not os.path.exists(SANDBOX):
        sys.exit(f"no binary at {SANDBOX}")
    workdir = tempfile.mkdtemp(prefix="tarnel-socks-bench-")
    try:
        for label, log_path in (("decision log off", None),
                                ("decision log on", os.path.join(workdir, "decisions.jsonl"))):
            rows, load_line = measure(log_path)
            print(f"\n== SOCKS5, {label}")
            print(f"{'measurement':52} {'proxy':>10} {'direct':>10} {'ratio':>6}  target")
            for name, value, baseline, ratio, target in rows:
                print(f"{name:52} {value:10.1f} "
                      f"{'' if baseline is None else f'{baseline:10.1f}':>10} "
                      f"{'' if ratio is None else f'{ratio:6.2f}':>6}  {target}")
            print(load_line)
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
