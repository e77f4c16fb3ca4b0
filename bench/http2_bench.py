#!/usr/bin/env python3
"""HTTP/2 on the proxy port, side by side with HTTP/1.1 in one run.

Usage: bench/http2_bench.py [path/to/tarnelsandbox] [--quick]

1. Requests: h2load with prior knowledge through the proxy against a small C origin, next to
   h2load --h1 straight at the same origin (and through the proxy as HTTP/1.1, for reference).
2. Tunnels: one stream of bytes each way through an HTTP/2 CONNECT stream (a client on Python's
   h2) next to the same through an HTTP/1.1 CONNECT tunnel and straight to the destination.

Every measurement is bounded in time (about a minute in all, --quick about 20 s); only loopback
addresses are used."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
QUICK = "--quick" in sys.argv
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SANDBOX = ARGS[0] if ARGS else os.path.join(ROOT, "build", "linux", "sandbox", "tarnelsandbox")
TARGET_HOST = "127.0.0.2"
MIB = 1 << 20
TIMEOUT = 120

# A keep-alive HTTP/1.1 origin that is not the bottleneck: one epoll thread answering every
# request head (no bodies expected) with 100 bytes, pipelining included.
ORIGIN_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
static char response[256];
static int state[65536];  /* progress through "\r\n\r\n" per descriptor */
static void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd q = {fd, POLLOUT, 0};
      poll(&q, 1, 1000);
      continue;
    }
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}
int main(int argc, char** argv) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  bind(s, (struct sockaddr*)&a, sizeof a);
  listen(s, 1024);
  socklen_t len = sizeof a;
  getsockname(s, (struct sockaddr*)&a, &len);
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  int ep = epoll_create1(0);
  struct epoll_event ev = {EPOLLIN, {.fd = s}};
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
  struct epoll_event events[256];
  static char buf[65536], out[65536];
  size_t rlen = (size_t)snprintf(response, sizeof response,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  memset(response + rlen, 'x', 100);
  rlen += 100;
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == s) {
        int c;
        while ((c = accept4(s, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= 65536) { close(c); continue; }
          setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
          state[c] = 0;
          struct epoll_event ce = {EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN)) { close(fd); continue; }
      size_t used = 0;
      for (ssize_t k = 0; k < r; ++k) {
        char c = buf[k];
        int st = state[fd];
        st = (c == (st % 2 == 0 ? '\r' : '\n')) ? st + 1 : (c == '\r' ? 1 : 0);
        if (st == 4) {
          st = 0;
          if (used + rlen > sizeof out) { send_all(fd, out, used); used = 0; }
          memcpy(out + used, response, rlen);
          used += rlen;
        }
        state[fd] = st;
      }
      if (used) send_all(fd, out, used);
    }
  }
}
"""


class Proxy:
    def __init__(self):
        env = {k: v for k, v in os.environ.items() if k != "SBX_DEBUG"}
        self.process = subprocess.Popen(
            [SANDBOX, "--run-proxy", "--policy-json", json.dumps({"allow": [TARGET_HOST]})],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = self.process.stdout.readline().split()
        assert line[0] == b"OK", line
        self.port = int(line[1])

    def stop(self):
        self.process.kill()
        self.process.wait()


def h2load(*args):
    """Requests per second of one h2load run; fails unless every request succeeded."""
    result = subprocess.run(["h2load", *args], capture_output=True, text=True, timeout=TIMEOUT)
    done = re.search(r"requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded", result.stdout)
    rate = re.search(r"finished in [^,]+, ([\d.]+) req/s", result.stdout)
    if not done or not rate or done.group(1) != done.group(2):
        raise RuntimeError(f"h2load {' '.join(args)}:\n{result.stdout}\n{result.stderr}")
    return float(rate.group(1))


def serve(handler):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((TARGET_HOST, 0))
    server.listen(128)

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
    """Reads to end of stream, then closes."""
    buf = bytearray(MIB)
    with conn:
        while conn.recv_into(buf):
            pass


def source(total):
    """Writes `total` bytes, then closes."""
    def handler(conn):
        block = bytes(MIB)
        with conn:
            left = total
            while left:
                conn.sendall(block[:min(left, len(block))])
                left -= min(left, len(block))
    return handler


# ---------------------------------------------------------------------------- byte streams

def plain_upload(conn, total):
    block = memoryview(bytes(MIB))
    sent = 0
    while sent < total:
        conn.sendall(block)
        sent += len(block)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the sink closes when it has read everything


def plain_download(conn, total):
    buf = bytearray(MIB)
    got = 0
    while True:
        n = conn.recv_into(buf)
        if not n:
            break
        got += n
    assert got == total, got


def h1_tunnel(proxy_port, port):
    conn = socket.create_connection(("127.0.0.1", proxy_port))
    conn.sendall(f"CONNECT {TARGET_HOST}:{port} HTTP/1.1\r\n\r\n".encode())
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        answer += conn.recv(1)
    assert answer.startswith(b"HTTP/1.1 200"), answer
    return conn


class H2Tunnel:
    """A CONNECT stream on a prior-knowledge connection of its own."""

    def __init__(self, proxy_port, port):
        self.sock = socket.create_connection(("127.0.0.1", proxy_port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16 * MIB})
        self.conn.increment_flow_control_window(64 * MIB)
        self.sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.sid, [(":method", "CONNECT"),
                                          (":authority", f"{TARGET_HOST}:{port}")])
        self.flush()
        self.received = 0
        self.ended = False
        self.status = None
        while self.status is None:
            self.pump()
        assert self.status == "200", self.status

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(4 * MIB)
        if not data:
            raise EOFError
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                self.status = dict(event.headers)[b":status"].decode()
            elif isinstance(event, h2.events.DataReceived):
                self.received += len(event.data)
                self.conn.acknowledge_received_data(event.flow_controlled_length, self.sid)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended = True
        self.flush()

    def upload(self, total):
        block = bytes(self.conn.max_outbound_frame_size)
        sent = unsent = 0
        while sent < total:
            room = min(self.conn.local_flow_control_window(self.sid), len(block), total - sent)
            if room <= 0:
                self.flush()
                unsent = 0
                self.pump()
                continue
            self.conn.send_data(self.sid, block[:room])
            sent += room
            unsent += room
            if unsent >= MIB:  # one write per MiB of frames
                self.flush()
                unsent = 0
        self.conn.end_stream(self.sid)
        self.flush()
        while not self.ended:  # the sink's close comes back as END_STREAM
            self.pump()

    def download(self, total):
        while not self.ended:
            self.pump()
        assert self.received == total, self.received

    def close(self):
        self.sock.close()


def cpu_seconds(pid):
    """User plus system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rate_of(action, total, pid):
    """MiB/s of the transfer, and the proxy's CPU milliseconds per 100 MiB of it."""
    cpu = cpu_seconds(pid)
    start = time.perf_counter()
    action(total)
    elapsed = time.perf_counter() - start
    return total / elapsed / MIB, (cpu_seconds(pid) - cpu) * 1000 / (total / (100 * MIB))


def main():
    if not os.path.exists(SANDBOX):
        sys.exit(f"no binary at {SANDBOX}")
    workdir = tempfile.mkdtemp(prefix="tarnel-h2bench-")
    origin = proxy = None
    try:
        binary = os.path.join(workdir, "origin")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", binary], input=ORIGIN_C.encode(),
                       check=True)
        origin = subprocess.Popen([binary, TARGET_HOST], stdout=subprocess.PIPE)
        origin_port = int(origin.stdout.readline())
        authority = f"{TARGET_HOST}:{origin_port}"
        proxy = Proxy()

        n = "2000" if QUICK else "10000"
        load = ["-n", n, "-c", "10", "-m", "10"]
        direct = h2load(*load, "--h1", f"http://{authority}/")
        via_h2 = h2load(*load, "-H", f":authority: {authority}", f"http://127.0.0.1:{proxy.port}/")
        via_h1 = h2load(*load, "--h1", "-H", f":authority: {authority}",
                        f"http://127.0.0.1:{proxy.port}/")
        print(f"requests: h2load {' '.join(load)}, 100-byte responses")
        print(f"{'':40} {'req/s':>10} {'ratio':>7}")
        print(f"{'HTTP/1.1 straight to the origin':40} {direct:10.0f} {1:7.2f}")
        print(f"{'HTTP/2 through the proxy':40} {via_h2:10.0f} {via_h2 / direct:7.2f}")
        print(f"{'HTTP/1.1 through the proxy':40} {via_h1:10.0f} {via_h1 / direct:7.2f}")

        total = (128 if QUICK else 512) * MIB
        sink_server, sink_port = serve(sink)
        source_server, source_port = serve(source(total))
        rows = []
        for label, make, up, down in (
                ("straight", lambda p: socket.create_connection((TARGET_HOST, p)),
                 plain_upload, plain_download),
                ("HTTP/1.1 CONNECT", lambda p: h1_tunnel(proxy.port, p),
                 plain_upload, plain_download),
                ("HTTP/2 CONNECT stream", lambda p: H2Tunnel(proxy.port, p),
                 lambda t, n: t.upload(n), lambda t, n: t.download(n))):
            conn = make(sink_port)
            up_rate, up_cpu = rate_of(lambda n: up(conn, n), total, proxy.process.pid)
            conn.close()
            conn = make(source_port)
            down_rate, down_cpu = rate_of(lambda n: down(conn, n), total, proxy.process.pid)
            conn.close()
            rows.append((label, up_rate, down_rate, up_cpu, down_cpu))
        print(f"\ntunnels: one stream of {total // MIB} MiB each way; the proxy's CPU time "
              "per 100 MiB")
        print(f"{'':28} {'up MiB/s':>9} {'down MiB/s':>11} {'up CPU ms':>10} {'down CPU ms':>12}")
        for label, up_rate, down_rate, up_cpu, down_cpu in rows:
            cpu = ("", "") if label == "straight" else (f"{up_cpu:.0f}", f"{down_cpu:.0f}")
            print(f"{label:28} {up_rate:9.0f} {down_rate:11.0f} {cpu[0]:>10} {cpu[1]:>12}")
        sink_server.close()
        source_server.close()
    finally:
        if proxy:
            proxy.stop()
        if origin:
            origin.kill()
            origin.wait()
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
