"""CONNECT tunnels through the proxy port: answers, the relay with its half-close, and the
standard error lines."""
import os
import resource
import socket
import threading
import unittest

from harness import WINDOWS
from proxy_harness import (DEADLINE, Proxy, Reader, Server, connect, exchange, listen, recv_all,
                           recv_exact, recv_until, wait_until)

ALLOWED = "127.0.0.2"
DENIED = "127.0.0.3"
POLICY = {"allow": [ALLOWED, "::1"], "deny": [DENIED]}
ESTABLISHED = b"HTTP/1.1 200 OK\r\n\r\n"


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def unused_port(host):
    probe = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    probe.bind((host, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class ConnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy(POLICY, session_id="tunnel-session")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def open_tunnel(self, authority, early=b""):
        conn = connect(self.proxy.http_port)
        conn.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode() + early)
        self.assertEqual(recv_exact(conn, len(ESTABLISHED)), ESTABLISHED)
        return conn

    def test_bytes_flow_both_ways(self):
        for host in (ALLOWED, "::1"):
            with self.subTest(host=host), Server(echo, host) as server:
                # Bytes sent right behind the CONNECT head belong to the tunnel too.
                with self.open_tunnel(server.authority, early=b"early ") as conn:
                    conn.sendall(b"late")
                    self.assertEqual(recv_until(conn, b"late"), b"early late")

    def test_default_port_is_443(self):
        # The test runs as a user that may bind port 443 on a loopback address of its own.
        try:
            server = Server(echo, "127.0.0.4", 443)
        except PermissionError:
            self.skipTest("cannot bind port 443")
        with Proxy({"allow": ["127.0.0.4"]}) as proxy, server:
            with connect(proxy.http_port) as conn:
                conn.sendall(b"CONNECT 127.0.0.4 HTTP/1.1\r\n\r\n")
                self.assertEqual(recv_until(conn, b"\r\n\r\n"), ESTABLISHED)
                conn.sendall(b"ping")
                self.assertEqual(recv_until(conn, b"ping"), b"ping")

    def test_half_close_in_both_orders(self):
        # Destination finishes first: its data still arrives, the client's side stays open.
        def speak_then_listen(conn):
            conn.sendall(b"from destination")
            conn.shutdown(socket.SHUT_WR)
            received.append(recv_all(conn))

        received = []
        with Server(speak_then_listen, ALLOWED) as server:
            with self.open_tunnel(server.authority) as conn:
                self.assertEqual(recv_all(conn), b"from destination")
                conn.sendall(b"client goes on")
                conn.shutdown(socket.SHUT_WR)
                wait_until(lambda: received, "the destination to see the client's end")
                self.assertEqual(received, [b"client goes on"])
                self.assertEqual(conn.recv(1), b"")

        # Client finishes first: the destination sees the end and can still answer.
        def listen_then_speak(conn):
            data = recv_all(conn)
            conn.sendall(b"got " + data)

        with Server(listen_then_speak, ALLOWED) as server:
            with self.open_tunnel(server.authority) as conn:
                conn.sendall(b"question")
                conn.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_all(conn), b"got question")
        self.assertFalse(any("tunnel error" in line for line in self.proxy.stderr_lines()))

    def test_bulk_streams_half_closed_in_turn(self):
        # Megabytes each way: the relay moves them in large pieces, and the half-close must still
        # follow the last byte of each direction.
        upload, download = os.urandom(6 << 20), os.urandom(5 << 20)
        received = []

        def take_then_give(conn):
            received.append(recv_all(conn))
            conn.sendall(download)

        with Server(take_then_give, ALLOWED) as server:
            with self.open_tunnel(server.authority) as conn:
                conn.sendall(upload)
                conn.shutdown(socket.SHUT_WR)
                self.assertTrue(recv_all(conn) == download, "download altered")
        self.assertTrue(received == [upload], "upload altered")

    def test_denied_destination_is_not_contacted(self):
        server = listen(DENIED)
        server.setblocking(False)
        try:
            port = server.getsockname()[1]
            response = exchange(self.proxy.http_port,
                                f"CONNECT {DENIED}:{port} HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(response.status_line, "HTTP/1.1 403 Forbidden")
            self.assertEqual(response.body,
                             f"Blocked by sandbox network policy\nDestination: {DENIED}:{port}\n"
                             f"Reason: deny list\nMatched rule: {DENIED}\n".encode())
            with self.assertRaises(BlockingIOError):
                server.accept()
        finally:
            server.close()

    def test_bad_authorities(self):
        cases = [("CONNECT [::1 HTTP/1.1\r\n\r\n", b"proxy request error: invalid IPv6 host"),
                 ("CONNECT /path HTTP/1.1\r\n\r\n", b"Missing CONNECT authority"),
                 (f"CONNECT {ALLOWED}:70000 HTTP/1.1\r\n\r\n",
                  b"proxy request error: number too large to fit in target type")]
        for request, body in cases:
            with self.subTest(request=request):
                response = exchange(self.proxy.http_port, request.encode())
                self.assertEqual(response.status_line, "HTTP/1.1 400 Bad Request")
                self.assertEqual(response.header("content-type"), "text/plain")
                self.assertEqual(response.body, body)

    def test_refused_destination(self):
        port = unused_port(ALLOWED)
        with connect(self.proxy.http_port) as conn:
            reader = Reader(conn)
            conn.sendall(f"CONNECT {ALLOWED}:{port} HTTP/1.1\r\n\r\n".encode())
            response = reader.response()
            self.assertEqual(response.status_line, "HTTP/1.1 502 Bad Gateway")
            self.assertTrue(response.body.startswith(b"Failed to connect to target: "))
            error = response.body[len(b"Failed to connect to target: "):].decode()
            # The connection stays usable after the answer.
            conn.sendall(f"CONNECT {DENIED}:1 HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(reader.response().status, 403)
        expected = f"sandbox: CONNECT target connection failed (session=tunnel-session): {error}"
        wait_until(lambda: expected in self.proxy.stderr_lines(), "the connection failure line")

    def test_many_tunnels_at_once(self):
        with Server(echo, ALLOWED) as server:
            results = []

            def one(i):
                with self.open_tunnel(server.authority) as conn:
                    message = f"tunnel {i} ".encode() * 100
                    conn.sendall(message)
                    conn.shutdown(socket.SHUT_WR)
                    results.append(recv_all(conn) == message)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(40)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(DEADLINE)
            self.assertEqual(results, [True] * 40)


    @unittest.skipIf(WINDOWS, "descriptor limits are a POSIX matter")
    def test_more_tunnels_than_the_inherited_soft_descriptor_limit(self):
        # Started with a soft limit of 64 descriptors, the proxy still holds 100 tunnels: 200
        # sockets of its own.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 512:
            self.skipTest(f"hard descriptor limit {hard}")
        release = threading.Event()
        launcher = ["prlimit", "--nofile=64:" + ("unlimited" if hard == resource.RLIM_INFINITY
                                                 else str(hard)), "--"]
        with Proxy(POLICY, launcher=launcher) as proxy, \
                Server(lambda conn: release.wait(DEADLINE), ALLOWED) as server:
            clients = []
            try:
                for _ in range(100):
                    conn = connect(proxy.http_port)
                    clients.append(conn)
                    conn.sendall(f"CONNECT {server.authority} HTTP/1.1\r\n\r\n".encode())
                    self.assertTrue(recv_until(conn, b"\r\n\r\n").startswith(b"HTTP/1.1 200"))
            finally:
                release.set()
                for conn in clients:
                    conn.close()

@unittest.skipIf(WINDOWS, "process file table read from /proc")
class TunnelFaultTest(unittest.TestCase):
    def test_destination_reset_mid_tunnel(self):
        started = threading.Event()

        def reset_after_data(conn):
            recv_until(conn, b"hello")
            conn.sendall(b"partial")
            started.wait(DEADLINE)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

        with Proxy(POLICY, session_id="reset-session") as proxy, \
                Server(reset_after_data, ALLOWED) as server:
            with connect(proxy.http_port) as conn:
                conn.sendall(f"CONNECT {server.authority} HTTP/1.1\r\n\r\nhello".encode())
                self.assertEqual(recv_until(conn, b"partial"), ESTABLISHED + b"partial")
                started.set()
                # The reset ends the tunnel: the client sees its end, not a hang.
                try:
                    rest = recv_all(conn)
                except ConnectionResetError:
                    rest = b""
                self.assertEqual(rest, b"")
            prefix = "sandbox: CONNECT tunnel error (session=reset-session): proxy request error: "
            lines = wait_until(
                lambda: [l for l in proxy.stderr_lines() if l.startswith(prefix)], "the error line")
            self.assertEqual(len(lines), 1)
            self.assertEqual(exchange(proxy.http_port, f"CONNECT {DENIED}:1 HTTP/1.1\r\n\r\n"
                                      .encode()).status, 403)

    def test_destination_reset_during_bulk_stream(self):
        # The destination resets while the client streams at full speed, at once or after ending
        # its own half (then writing to it is a broken pipe, which must not kill the proxy): one
        # error line, every descriptor of the tunnel released, the proxy still serving.
        for half_close_first in (False, True):
            with self.subTest(half_close_first=half_close_first):
                self.check_reset_during_bulk_stream(half_close_first)

    def check_reset_during_bulk_stream(self, half_close_first):
        client_saw_end = threading.Event()

        def reset_after_a_while(conn):
            got = 0
            while got < (4 << 20):
                got += len(conn.recv(1 << 20))
            if half_close_first:
                conn.shutdown(socket.SHUT_WR)
                client_saw_end.wait(DEADLINE)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

        with Proxy(POLICY, session_id="bulk-session") as proxy, \
                Server(reset_after_a_while, ALLOWED) as server:
            # Taken right after start-up, the count may include a descriptor held only for a
            # moment (seen in the ASan build); a leak leaves more than it, never fewer.
            baseline = proxy.fd_count()
            with connect(proxy.http_port) as conn:
                conn.sendall(f"CONNECT {server.authority} HTTP/1.1\r\n\r\n".encode())
                self.assertEqual(recv_exact(conn, len(ESTABLISHED)), ESTABLISHED)
                failures = []

                def stream():
                    block = bytes(1 << 20)
                    try:
                        for _ in range(1024):
                            conn.sendall(block)
                    except OSError as e:  # reset or broken pipe, never a hang
                        failures.append(e)

                sender = threading.Thread(target=stream)
                sender.start()
                if half_close_first:
                    self.assertEqual(recv_all(conn), b"")
                    client_saw_end.set()
                sender.join(DEADLINE)
                self.assertEqual(len(failures), 1)
            prefix = "sandbox: CONNECT tunnel error (session=bulk-session): proxy request error: "
            lines = wait_until(
                lambda: [l for l in proxy.stderr_lines() if l.startswith(prefix)], "the error line")
            self.assertEqual(len(lines), 1, lines)
            wait_until(lambda: proxy.fd_count() <= baseline, "the tunnel's descriptors to be gone")
            self.assertEqual(exchange(proxy.http_port, f"CONNECT {DENIED}:1 HTTP/1.1\r\n\r\n"
                                      .encode()).status, 403)
            self.assertEqual(proxy.process.poll(), None)

    def test_client_gone_before_reading_200(self):
        accepted = threading.Event()

        def hold(conn):
            accepted.set()
            recv_all(conn)

        with Proxy(POLICY, session_id="gone-session") as proxy, Server(hold, ALLOWED) as server:
            baseline = proxy.fd_count()
            conn = connect(proxy.http_port)
            conn.sendall(f"CONNECT {server.authority} HTTP/1.1\r\n\r\n".encode())
            # Wait until the proxy has acted on the request, then vanish with a reset.
            self.assertTrue(accepted.wait(DEADLINE))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
            prefix = "sandbox: CONNECT tunnel error (session=gone-session): proxy request error: "
            wait_until(lambda: any(l.startswith(prefix) for l in proxy.stderr_lines()),
                       "the tunnel error line")
            wait_until(lambda: proxy.fd_count() <= baseline, "the tunnel to be gone")
            self.assertEqual(len(proxy.stderr_lines()), 1, proxy.stderr_lines())

    def test_thousand_connections_dropped_at_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4096:
            self.skipTest("descriptor limit too low")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        with Proxy(POLICY) as proxy, Server(echo, ALLOWED) as server:
            baseline = proxy.fd_count()
            openings = [b"", b"GET http://127.0.0.2/ HT",
                        f"CONNECT {server.authority} HTTP/1.1\r\n\r\n".encode(),
                        f"POST http://{server.authority}/ HTTP/1.1\r\nContent-Length: 9\r\n\r\n"
                        .encode()]
            conns = []
            for i in range(1000):
                conn = connect(proxy.http_port)
                conn.sendall(openings[i % len(openings)])
                conns.append(conn)
            for i, conn in enumerate(conns):
                if i % 2:  # half of them vanish with a reset
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    b"\x01\x00\x00\x00\x00\x00\x00\x00")
                conn.close()
            wait_until(lambda: proxy.fd_count() <= baseline, "every connection to be gone")
            self.assertEqual(exchange(proxy.http_port, f"CONNECT {DENIED}:1 HTTP/1.1\r\n\r\n"
                                      .encode()).status, 403)
            self.assertEqual(proxy.process.poll(), None)


if __name__ == "__main__":
    unittest.main()
