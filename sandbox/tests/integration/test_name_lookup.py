"""Name lookups run side by side, each with a deadline: lookups that never get an answer do not
hold up the lookup of another name, and end without addresses.

The proxy runs in a network and mount namespace of its own, where /etc/resolv.conf names a
loopback name server that reads queries and never answers; "localhost" still comes from
/etc/hosts."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import WINDOWS
from proxy_harness import DEADLINE, Proxy, Reader, Server, connect, exchange, recv_until, wait_until


class SilentNameServer:
    """Reads DNS queries on 127.0.0.1:53 and remembers the names asked for; answers none."""

    def __init__(self):
        self.names = set()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            packet, _ = self.socket.recvfrom(4096)
            labels, i = [], 12
            while i < len(packet) and packet[i]:
                labels.append(packet[i + 1:i + 1 + packet[i]].decode("ascii", "replace"))
                i += 1 + packet[i]
            self.names.add(".".join(labels))


def answer_ok(conn):
    recv_until(conn, b"\r\n\r\n")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


def in_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as conf:
        # glibc itself would wait 30 s for each name.
        conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    dns = SilentNameServer()
    with Server(answer_ok) as origin, Proxy({"allow": ["localhost"]}) as proxy:
        # One stuck name per event loop of the proxy, so that every loop has one.
        names = [f"stuck{i}.lookup.test" for i in range(min(os.cpu_count() or 2, 8))]
        stuck = []
        for name in names:
            conn = connect(proxy.http_port)
            conn.sendall(f"GET http://{name}/ HTTP/1.1\r\n\r\n".encode())
            stuck.append(conn)
        wait_until(lambda: all(name in dns.names for name in names), "every stuck lookup")

        local = exchange(proxy.http_port,
                         f"GET http://localhost:{origin.port}/ HTTP/1.1\r\n\r\n".encode())
        assert (local.status, local.body) == (200, b"ok"), (local.status, local.body)
        waiting, _, _ = select.select(stuck, [], [], 0)
        assert not waiting, "a stuck lookup ended before the other name was looked up"

        # Past the deadline the stuck names have no addresses, so the allow list refuses them.
        for conn in stuck:
            with conn:
                response = Reader(conn).response()
                assert response.status == 403, response.status
                assert b"Reason: not on allow list" in response.body, response.body


def namespaces_available():
    unshare = shutil.which("unshare")
    return unshare and subprocess.run([unshare, "-rmn", "true"],
                                      capture_output=True).returncode == 0


@unittest.skipIf(WINDOWS, "the stand-in name server is set up with Linux namespaces")
class NameLookupTest(unittest.TestCase):
    @unittest.skipUnless(namespaces_available(), "no user namespaces to run the proxy in")
    def test_stuck_lookups_hold_up_no_other_name(self):
        result = subprocess.run(["unshare", "-rmn", sys.executable, __file__, "--in-namespace"],
                                capture_output=True, timeout=DEADLINE * 4)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))


if __name__ == "__main__" and sys.argv[1:] == ["--in-namespace"]:
    in_namespace()
