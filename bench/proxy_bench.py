#!/usr/bin/env python3
"""Loopback measurements of the proxy-only mode, each side by side with the same work done
without the proxy, in one run; once with the decision log off and once with it on.

Usage: bench/proxy_bench.py [path/to/tarnelsandbox] [--quick]

Prints one table per log setting: the measured figures, the baseline, their ratio and the target.
Every measurement is bounded in time; the whole run takes about two minutes (--quick: about one).
Throughput, set-up and GET rates take the direct and the proxied samples in turns, five rounds;
the origin (C) and the stream sink run as processes of their own.
Only loopback addresses are used."""
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
QUICK = "--quick" in sys.argv
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SANDBOX = os.path.abspath(ARGS[0]) if ARGS else os.path.join(ROOT, "build", "linux", "sandbox", "tarnelsandbox")
TARGET_HOST = "127.0.0.2"
GIB = 1 << 30


# ---------------------------------------------------------------------------- processes

class Proxy:
    def __init__(self, log_path=None):
        policy = {"allow": [TARGET_HOST]}
        if log_path:
            policy["logging"] = {"decisionLogPath": log_path}
        env = dict(os.environ)
        env.pop("SBX_DEBUG", None)
        self.process = subprocess.Popen([SANDBOX, "--run-proxy", "--policy-json", json.dumps(policy)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        line = self.process.stdout.readline().split()
        assert line[0] == b"OK", line
        self.http_port, self.socks_port = int(line[1]), int(line[2])

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def stop(self):
        self.process.kill()
        self.process.wait()


def serve_forever(handler, host=TARGET_HOST):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, 0))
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


SINK = r"""
import socket, sys, threading
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], 0))
server.listen(64)
print(server.getsockname()[1], flush=True)
def drain(conn):
    buf = bytearray(1 << 20)
    with conn:
        while conn.recv_into(buf):
            pass
while True:
    conn, _ = server.accept()
    threading.Thread(target=drain, args=(conn,), daemon=True).start()
"""


def start_sink():
    """The stream sink, a process of its own: in the client's interpreter it would share its lock
    with the sending thread, which penalises the direct stream and the proxied one differently."""
    process = subprocess.Popen([sys.executable, "-c", SINK, TARGET_HOST], stdout=subprocess.PIPE)
    STARTED.append(process)
    return int(process.stdout.readline())


def hold(conn):
    with conn:
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


# ---------------------------------------------------------------------------- clients

def connect_tunnel(proxy_port, port, kind="connect"):
    conn = socket.create_connection(("127.0.0.1", proxy_port))
    if kind == "connect":
        conn.sendall(f"CONNECT {TARGET_HOST}:{port} HTTP/1.1\r\n\r\n".encode())
        answer = b""
        while not answer.endswith(b"\r\n\r\n"):
            chunk = conn.recv(1)
            if not chunk:
                raise EOFError("proxy closed")
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(answer)
    else:
        conn.sendall(b"\x05\x01\x00")
        assert recv_exact(conn, 2) == b"\x05\x00"
        conn.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(TARGET_HOST) + port.to_bytes(2, "big"))
        reply = recv_exact(conn, 10)
        if reply[1] != 0:
            raise RuntimeError(reply)
    return conn


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def throughput(open_conn, total):
    """Bytes per second of one stream of `total` bytes into a sink."""
    block = memoryview(bytes(1 << 20))
    conn = open_conn()
    start = time.perf_counter()
    sent = 0
    while sent < total:
        conn.sendall(block)
        sent += len(block)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the sink closes when it has read everything
    elapsed = time.perf_counter() - start
    conn.close()
    return total / elapsed


def rate(action, seconds):
    """Completed actions per second, one at a time, for about `seconds`."""
    end = time.perf_counter() + seconds
    count = 0
    start = time.perf_counter()
    while time.perf_counter() < end:
        action()
        count += 1
    return count / (time.perf_counter() - start)


async def get_once(host, port, target, authority):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(f"GET {target} HTTP/1.1\r\nHost: {authority}\r\nConnection: close\r\n\r\n"
                 .encode())
    data = await reader.read()  # until the server closes
    writer.close()
    if not data.startswith(b"HTTP/1.1 200") or not data.endswith(b"x" * 100):
        raise RuntimeError(data[:200])


async def get_rate(host, port, target, authority, clients, seconds):
    end = time.perf_counter() + seconds
    done = 0

    async def worker():
        nonlocal done
        while time.perf_counter() < end:
            await get_once(host, port, target, authority)
            done += 1

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(clients)))
    return done / (time.perf_counter() - start)


ORIGIN = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  static const char response[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
      "xxxxxxxx";
  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  bind(s, (struct sockaddr*)&a, sizeof a);
  listen(s, 1024);
  socklen_t n = sizeof a;
  getsockname(s, (struct sockaddr*)&a, &n);
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  struct timeval timeout = {1, 0};
  char head[8192];
  for (;;) {
    int c = accept(s, 0, 0);
    if (c < 0) continue;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    size_t got = 0;
    ssize_t r;
    while (got < sizeof head - 1 && (r = read(c, head + got, sizeof head - 1 - got)) > 0) {
      got += (size_t)r;
      head[got] = 0;
      if (strstr(head, "\r\n\r\n")) {
        write(c, response, sizeof response - 1);
        break;
      }
    }
    close(c);
  }
}
"""


def start_origin():
    """A one-connection-at-a-time origin in C, a process of its own: 100-byte bodies, no
    keep-alive. It costs next to nothing, so the rates compare the proxy with the client alone
    rather than with a Python server sharing the client's interpreter."""
    process = subprocess.Popen([ORIGIN_BINARY, TARGET_HOST], stdout=subprocess.PIPE)
    STARTED.append(process)
    return int(process.stdout.readline())


STARTED = []
ORIGIN_BINARY = None


ROUNDS = 5


def interleaved(variants):
    """Runs every variant once per round, rotating their order; returns the samples by name."""
    names = list(variants)
    samples = {name: [] for name in names}
    for r in range(ROUNDS):
        for name in names[r % len(names):] + names[:r % len(names)]:
            samples[name].append(variants[name]())
    return samples


def ratio_row(label, samples, name, target):
    """A table row: medians of the variant and of the baseline, the median of the per-round
    ratios and their range (how far a single sample could be trusted)."""
    ratios = [v / d for v, d in zip(samples[name], samples["direct"])]
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
    return (label, statistics.median(samples[name]), statistics.median(samples["direct"]),
            statistics.median(ratios), f"{target}  (rounds {spread})")


# ---------------------------------------------------------------------------- start-up time

MINIMAL_LISTENER = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
int main(void) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (struct sockaddr*)&a, sizeof a);
  listen(s, 128);
  socklen_t n = sizeof a;
  getsockname(s, (struct sockaddr*)&a, &n);
  printf("OK %d 0\n", ntohs(a.sin_port));
  fflush(stdout);
  pause();
  return 0;
}
"""


# The least a CONNECT relay can do on this machine: blocking reads and writes of up to 4 MiB (the
# proxy's own read size), one thread per direction, no policy, no log. Its throughput is the
# ceiling any relay reaches here, which tells how much of the gap to the direct stream is the
# second loopback hop itself. (Here large copies beat splice(2) through a pipe, which reached only
# about 0.45 of the direct stream.)
REFERENCE_RELAY = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
enum { CHUNK = 4 << 20 };
struct direction { int from, to; };
static void* move(void* arg) {
  struct direction* d = arg;
  char* buffer = malloc(CHUNK);
  for (;;) {
    ssize_t n = read(d->from, buffer, CHUNK);
    if (n <= 0) break;
    for (ssize_t sent = 0, m; sent < n; sent += m) {
      if ((m = write(d->to, buffer + sent, n - sent)) <= 0) goto done;
    }
  }
  shutdown(d->to, SHUT_WR);
done:
  free(buffer);
  return 0;
}
static void* serve(void* arg) {
  int client = (int)(long)arg, upstream = socket(AF_INET, SOCK_STREAM, 0);
  char head[4096];
  int got = 0;
  while (got < 4 || memcmp(head + got - 4, "\r\n\r\n", 4)) {
    if (got == sizeof head || read(client, head + got, 1) != 1) goto done;
    got++;
  }
  char host[64];
  int port;
  if (sscanf(head, "CONNECT %63[^:]:%d", host, &port) != 2) goto done;
  struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, host, &target.sin_addr);
  if (connect(upstream, (struct sockaddr*)&target, sizeof target)) goto done;
  const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (write(client, ok, strlen(ok)) < 0) goto done;
  struct direction up = {client, upstream}, down = {upstream, client};
  pthread_t t;
  pthread_create(&t, 0, move, &down);
  move(&up);
  pthread_join(t, 0);
done:
  close(client), close(upstream);
  return 0;
}
int main(void) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t n = sizeof a;
  if (bind(s, (struct sockaddr*)&a, sizeof a) || listen(s, 64)) return 1;
  getsockname(s, (struct sockaddr*)&a, &n);
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int c = accept(s, 0, 0);
    pthread_t t;
    if (c >= 0 && pthread_create(&t, 0, serve, (void*)(long)c) == 0) pthread_detach(t);
  }
}
"""
REFERENCE_RELAY_BINARY = None


def start_reference_relay():
    process = subprocess.Popen([REFERENCE_RELAY_BINARY], stdout=subprocess.PIPE)
    STARTED.append(process)
    return int(process.stdout.readline())


def time_to_line(argv):
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    line = process.stdout.readline()
    elapsed = time.perf_counter() - start
    process.kill()
    process.wait()
    assert line.startswith(b"OK"), line
    return elapsed


# ---------------------------------------------------------------------------- the run

def measure(log_path):
    results = []
    proxy = Proxy(log_path)
    sink_port = start_sink()
    hold_server, hold_port = serve_forever(hold)
    origin_port = start_origin()
    relay_port = start_reference_relay()
    try:
        # Idle memory right after start-up.
        results.append(("idle RSS (KiB)", proxy.rss_kib(), None, None, "<= 4096"))

        # Throughput, set-up and GET rates: the direct baseline and the proxied variants take
        # turns within each round (their order rotating), and each figure is the median over
        # the rounds, so a burst of other load on the machine hits both sides of a ratio alike.
        total = GIB // 4 if QUICK else GIB
        stream = {
            "direct": lambda: socket.create_connection((TARGET_HOST, sink_port)),
            "CONNECT": lambda: connect_tunnel(proxy.http_port, sink_port, "connect"),
            "SOCKS5": lambda: connect_tunnel(proxy.socks_port, sink_port, "socks"),
            "reference": lambda: connect_tunnel(relay_port, sink_port, "connect"),
        }
        samples = interleaved({k: (lambda o=o: throughput(o, total) / (1 << 20))
                               for k, o in stream.items()})
        for kind in ("CONNECT", "SOCKS5"):
            results.append(ratio_row(f"{kind} tunnel throughput (MiB/s, {total >> 20} MiB)",
                                     samples, kind, ">= 0.60"))
        results.append(ratio_row("  reference: minimal C copy relay, CONNECT", samples,
                                 "reference", "(the ceiling)"))

        seconds = 0.4 if QUICK else 1.0
        setup = {
            "direct": lambda: socket.create_connection((TARGET_HOST, hold_port)).close(),
            "CONNECT": lambda: connect_tunnel(proxy.http_port, hold_port, "connect").close(),
            "SOCKS5": lambda: connect_tunnel(proxy.socks_port, hold_port, "socks").close(),
        }
        samples = interleaved({k: (lambda a=a: rate(a, seconds)) for k, a in setup.items()})
        for kind in ("CONNECT", "SOCKS5"):
            results.append(ratio_row(f"{kind} tunnel set-up (per s)", samples, kind, ">= 0.25"))

        authority = f"{TARGET_HOST}:{origin_port}"
        for clients in (1, 32):
            gets = {
                "direct": lambda c=clients: asyncio.run(
                    get_rate(TARGET_HOST, origin_port, "/", authority, c, seconds)),
                "proxy": lambda c=clients: asyncio.run(
                    get_rate("127.0.0.1", proxy.http_port, f"http://{authority}/", authority, c,
                             seconds)),
            }
            samples = interleaved(gets)
            results.append(ratio_row(f"plain GET, {clients} client(s) (per s)", samples, "proxy",
                                     ">= 0.50"))

        # Memory per idle tunnel.
        before = proxy.rss_kib()
        tunnels = [connect_tunnel(proxy.http_port, hold_port) for _ in range(1000)]
        time.sleep(0.2)  # let the proxy settle its buffers (a measurement, not a test)
        after = proxy.rss_kib()
        results.append(("RSS per idle tunnel, 1000 open (KiB)", (after - before) / 1000, None,
                        None, "<= 10"))
        for t in tunnels:
            t.close()
    finally:
        proxy.stop()
        hold_server.close()
    return results


def load_run(log_path):
    """10 000 CONNECT tunnels and 10 000 SOCKS5 sessions (200 at a time), 10 000 plain GETs:
    errors, descriptors and memory before and after."""
    count = 2000 if QUICK else 10000
    proxy = Proxy(log_path)
    echo_server, echo_port = serve_forever(echo_once)
    origin_port = start_origin()
    fds_before, rss_before = proxy.fds(), proxy.rss_kib()
    errors = 0

    async def tunnel(kind):
        nonlocal errors
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", proxy.http_port if
                                                           kind == "connect" else proxy.socks_port)
            if kind == "connect":
                writer.write(f"CONNECT {TARGET_HOST}:{echo_port} HTTP/1.1\r\n\r\n".encode())
                await reader.readuntil(b"\r\n\r\n")
            else:
                writer.write(b"\x05\x01\x00")
                await reader.readexactly(2)
                writer.write(b"\x05\x01\x00\x01" + socket.inet_aton(TARGET_HOST) +
                             echo_port.to_bytes(2, "big"))
                reply = await reader.readexactly(10)
                assert reply[1] == 0
            writer.write(b"ping")
            assert await reader.readexactly(4) == b"ping"
            writer.close()
        except Exception:  # noqa: BLE001 - counted
            errors += 1

    async def get():
        nonlocal errors
        try:
            await get_once("127.0.0.1", proxy.http_port, f"http://{TARGET_HOST}:{origin_port}/",
                           f"{TARGET_HOST}:{origin_port}")
        except Exception:  # noqa: BLE001 - counted
            errors += 1

    async def bounded(make, n, concurrency=200):
        semaphore = asyncio.Semaphore(concurrency)

        async def one():
            async with semaphore:
                await make()

        await asyncio.gather(*(one() for _ in range(n)))

    start = time.perf_counter()
    asyncio.run(bounded(lambda: tunnel("connect"), count))
    asyncio.run(bounded(lambda: tunnel("socks"), count))
    asyncio.run(bounded(get, count))
    elapsed = time.perf_counter() - start
    deadline = time.monotonic() + 10
    while proxy.fds() > fds_before and time.monotonic() < deadline:
        time.sleep(0.05)
    result = (count, errors, fds_before, proxy.fds(), rss_before, proxy.rss_kib(), elapsed)
    proxy.stop()
    echo_server.close()
    return result


def echo_once(conn):
    with conn:
        try:
            data = conn.recv(4)
            conn.sendall(data)
            conn.recv(1)
        except OSError:
            pass


def main():
    if not os.path.exists(SANDBOX):
        sys.exit(f"no binary at {SANDBOX}")
    workdir = tempfile.mkdtemp(prefix="tarnel-bench-")
    try:
        listener = os.path.join(workdir, "listener")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", listener], input=MINIMAL_LISTENER.encode(),
                       check=True)
        global ORIGIN_BINARY
        ORIGIN_BINARY = os.path.join(workdir, "origin")
        subprocess.run(["cc", "-O2", "-w", "-x", "c", "-", "-o", ORIGIN_BINARY],
                       input=ORIGIN.encode(), check=True)
        global REFERENCE_RELAY_BINARY
        REFERENCE_RELAY_BINARY = os.path.join(workdir, "relay")
        subprocess.run(["cc", "-O2", "-pthread", "-x", "c", "-", "-o", REFERENCE_RELAY_BINARY],
                       input=REFERENCE_RELAY.encode(), check=True)
        # Taken in turns, so that a burst of load hits both alike.
        ours, base = [], []
        for _ in range(20):
            ours.append(time_to_line([SANDBOX, "--run-proxy", "--policy-json", "{}"]))
            base.append(time_to_line([listener]))
        start_row = ("exec to ready line (ms, median of 20)", statistics.median(ours) * 1000,
                     statistics.median(base) * 1000,
                     statistics.median(ours) / statistics.median(base), "<= 1.3")

        for label, log_path in (("decision log off", None),
                                ("decision log on", os.path.join(workdir, "decisions.jsonl"))):
            rows = ([start_row] if log_path is None else []) + measure(log_path)
            print(f"\n== {label}")
            print(f"{'measurement':48} {'proxy':>12} {'direct':>12} {'ratio':>7}  target")
            for name, value, baseline, ratio, target in rows:
                print(f"{name:48} {value:12.1f} "
                      f"{'' if baseline is None else f'{baseline:12.1f}':>12} "
                      f"{'' if ratio is None else f'{ratio:7.2f}':>7}  {target}")
            count, errors, fds0, fds1, rss0, rss1, elapsed = load_run(log_path)
            print(f"load: {count} CONNECT + {count} SOCKS5 (200 at a time) + {count} GETs in "
                  f"{elapsed:.1f} s: {errors} errors; descriptors {fds0} -> {fds1}; "
                  f"RSS {rss0} -> {rss1} KiB")
    finally:
        for process in STARTED:
            process.kill()
            process.wait()
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
