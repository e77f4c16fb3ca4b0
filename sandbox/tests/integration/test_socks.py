"""The SOCKS5 port of the proxy-only mode: curl with local and proxy-side name resolution, raw
handshakes byte for byte, the tunnel and the decision log, natively and under Wine."""
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from harness import WINDOWS, Origin, windows_path
from proxy_harness import (DEADLINE, Proxy, Server, connect, recv_all, recv_exact, wait_until)

ALLOWED = "127.0.0.2"
DENIED = "127.0.0.3"


def curl(*args):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run(["curl", "-sS", "--noproxy", "", "--max-time", str(DEADLINE), *args],
                          capture_output=True, env=env, timeout=DEADLINE * 2)


def connect_request(host, port):
    """A CONNECT request for an IPv4 literal or a domain name."""
    try:
        address = b"\x01" + socket.inet_aton(host)
    except OSError:
        address = b"\x03" + bytes([len(host)]) + host.encode()
    return b"\x05\x01\x00" + address + struct.pack("!H", port)


class SocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="tarnel-socks-")
        cls.log = os.path.join(cls.dir.name, "decisions.jsonl")
        cls.proxy = Proxy({"allow": [ALLOWED, "localhost"], "deny": [DENIED],
                           "logging": {"decisionLogPath":
                                       windows_path(cls.log) if WINDOWS else cls.log}})
        cls.allowed = Origin(ALLOWED, "allowed")
        cls.denied = Origin(DENIED, "denied")
        cls.local = Origin("127.0.0.1", "localhost")

    @classmethod
    def tearDownClass(cls):
        for origin in (cls.allowed, cls.denied, cls.local):
            origin.close()
        cls.proxy.stop()
        cls.dir.cleanup()

    def records(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def socks(self):
        return f"127.0.0.1:{self.proxy.socks_port}"

    def test_curl_allowed(self):
        cases = [("--socks5", self.allowed.url, b"hello from allowed\n"),
                 ("--socks5-hostname", self.allowed.url, b"hello from allowed\n"),
                 ("--socks5-hostname", f"http://localhost:{self.local.port}/",
                  b"hello from localhost\n")]
        for option, url, body in cases:
            with self.subTest(option=option, url=url):
                result = curl(option, self.socks(), url)
                self.assertEqual((result.returncode, result.stdout), (0, body), result.stderr)

    def test_curl_denied(self):
        before = len(self.records())
        for option in ("--socks5", "--socks5-hostname"):
            with self.subTest(option=option):
                result = curl(option, self.socks(), self.denied.url)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
        line = (f"sandbox: SOCKS5 client error: SOCKS policy denied: "
                f"{DENIED}:{self.denied.port} denied by policy")
        wait_until(lambda: self.proxy.stderr_lines().count(line) == 2, "two error lines")
        records = [r for r in self.records()[before:] if r["port"] == self.denied.port]
        self.assertEqual([(r["protocol"], r["decision"], r["reason"]) for r in records],
                         [("socks5", "deny", "deny_list")] * 2)

    def test_refusals_byte_for_byte(self):
        cases = [
            (b"\x05\x02\x02\x01", b"\x05\xff"),
            (b"\x05\x01\x00\x05\x02\x00\x01\xc0\x00\x02\x01\x00\x50",
             b"\x05\x00\x05\x07\x00\x01\xc0\x00\x02\x01\x00\x50"),
            (b"\x05\x01\x00\x05\x01\x00\x07", b"\x05\x00\x05\x01\x00\x01" + bytes(6)),
            (b"\x05\x01\x00" + connect_request(DENIED, 443),
             b"\x05\x00\x05\x02\x00" + connect_request(DENIED, 443)[3:]),
        ]
        for sent, expected in cases:
            with self.subTest(sent=sent):
                with connect(self.proxy.socks_port) as conn:
                    conn.sendall(sent)
                    self.assertEqual(recv_all(conn), expected)

    def test_refused_destination(self):
        probe = socket.socket()
        probe.bind((ALLOWED, 0))
        port = probe.getsockname()[1]
        probe.close()
        with connect(self.proxy.socks_port) as conn:
            conn.sendall(b"\x05\x01\x00" + connect_request(ALLOWED, port))
            self.assertEqual(recv_all(conn),
                             b"\x05\x00\x05\x05\x00" + connect_request(ALLOWED, port)[3:])
        wait_until(lambda: any(line.startswith(
            f"sandbox: SOCKS5 client error: SOCKS IO error: failed to connect to "
            f"{ALLOWED}:{port}: ") for line in self.proxy.stderr_lines()), "the connect error")

    def test_tunnel(self):
        # Greeting, request and payload in one write; the origin answers and closes its side.
        peers = []
        done = threading.Event()

        def echo_then_close(conn):
            try:
                peers.append(conn.getpeername())
                data = recv_exact(conn, 5)
                conn.sendall(data + b"|bye")
                conn.shutdown(socket.SHUT_WR)
                if recv_all(conn) != b"":
                    raise AssertionError("bytes after the client's end of stream")
            finally:
                done.set()

        with Server(echo_then_close, ALLOWED) as origin, connect(self.proxy.socks_port) as conn:
            conn.sendall(b"\x05\x01\x00" + connect_request(ALLOWED, origin.port) + b"hello")
            replies = recv_exact(conn, 12)
            self.assertEqual(replies[:6], b"\x05\x00\x05\x00\x00\x01")
            # The bound address is the proxy's end of its connection to the origin.
            bound = (socket.inet_ntoa(replies[6:10]), struct.unpack("!H", replies[10:12])[0])
            self.assertEqual(recv_all(conn), b"hello|bye")
            conn.shutdown(socket.SHUT_WR)
            self.assertEqual(peers, [bound])
            wait_until(done.is_set, "the origin to see the client's end of stream")
            self.assertEqual((origin.accepted, origin.errors), (1, []))


if __name__ == "__main__":
    unittest.main()
