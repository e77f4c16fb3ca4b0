"""Plain HTTP requests through the proxy port: forwarding, refusals and their exact answers,
streamed bodies and persistent client connections."""
import json
import socket
import threading
import time
import unittest

from harness import WINDOWS
from proxy_harness import (DEADLINE, Proxy, Reader, RecordingOrigin, Server, connect, exchange,
                           recv_until, wait_until)

ALLOWED = "127.0.0.2"
DENIED = "127.0.0.3"
POLICY = {"allow": [ALLOWED, "::1"], "deny": ["*.blocked.test", DENIED]}


def body_of(response):
    return json.loads(response.body)


class ProxyTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy(POLICY)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def assert_own_response(self, response, status_line, body):
        self.assertEqual(response.status_line, status_line)
        self.assertEqual(response.header("content-type"), "text/plain")
        self.assertEqual(response.header("content-length"), str(len(body)))
        self.assertEqual(response.body, body)


class ForwardingTest(ProxyTestCase):
    def test_absolute_form_request_reaches_destination_rewritten(self):
        with RecordingOrigin(ALLOWED) as origin:
            request = (f"GET http://{origin.authority}/a?b=1 HTTP/1.1\r\n"
                       f"Host: ignored.example\r\nAccept: first\r\nProxy-Connection: keep-alive\r\n"
                       f"Proxy-Authorization: Basic eDp5\r\nX-Case: Kept\r\nAccept: second\r\n"
                       f"\r\n").encode()
            response = exchange(self.proxy.http_port, request)
            self.assertEqual(response.status, 200)
            seen = body_of(response)
            self.assertEqual(seen["method"], "GET")
            self.assertEqual(seen["target"], "/a?b=1")
            names = [name.lower() for name, _ in seen["headers"]]
            self.assertNotIn("proxy-connection", names)
            self.assertNotIn("proxy-authorization", names)
            self.assertEqual([v for n, v in seen["headers"] if n.lower() == "accept"], ["first"])
            self.assertEqual([v for n, v in seen["headers"] if n.lower() == "host"],
                             [origin.authority])
            self.assertIn(["X-Case", "Kept"], seen["headers"])

    def test_host_header_and_default_port(self):
        # Origin-form sent straight to the proxy: the "host" header names the destination, and
        # the forwarded "host" always carries the port, 80 included.
        with RecordingOrigin(ALLOWED, port=80) as origin:
            for request in (f"GET /p HTTP/1.1\r\nHost: {ALLOWED}\r\n\r\n",
                            f"GET http://{ALLOWED}/p HTTP/1.1\r\n\r\n",
                            f"GET /p HTTP/1.1\r\nHost: user:pw@{ALLOWED}:80\r\n\r\n"):
                with self.subTest(request=request):
                    response = exchange(self.proxy.http_port, request.encode())
                    self.assertEqual(response.status, 200)
                    seen = body_of(response)
                    self.assertEqual(seen["target"], "/p")
                    self.assertIn(["Host", f"{ALLOWED}:80"], seen["headers"])
            self.assertEqual(len(origin.requests), 3)

    def test_ipv6_destination(self):
        with RecordingOrigin("::1") as origin:
            response = exchange(self.proxy.http_port,
                                f"GET http://[::1]:{origin.port}/v6 HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(response.status, 200)
            self.assertIn(["Host", f"[::1]:{origin.port}"], body_of(response)["headers"])

    def test_response_passed_back_unchanged(self):
        head = (b"HTTP/1.1 299 Fine Indeed\r\nX-Dup: one\r\nx-dup: two\r\nSet-Cookie: a=1\r\n"
                b"Set-Cookie: b=2\r\nContent-Length: 5\r\n\r\n")

        def origin(conn):
            recv_until(conn, b"\r\n\r\n")
            conn.sendall(head + b"hello")

        with Server(origin, ALLOWED) as server:
            with connect(self.proxy.http_port) as conn:
                conn.sendall(f"GET http://{server.authority}/ HTTP/1.1\r\n\r\n".encode())
                received = recv_until(conn, b"hello")
            self.assertEqual(received, head + b"hello")

    def test_close_delimited_and_chunked_responses(self):
        def close_delimited(conn):
            recv_until(conn, b"\r\n\r\n")
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end")

        def chunked(conn):
            recv_until(conn, b"\r\n\r\n")
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")

        def chunk_size_with_the_head(conn):
            # The head arrives with part of a chunk's size line and no data: the rest comes later.
            recv_until(conn, b"\r\n\r\n")
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r")
            time.sleep(0.1)
            conn.sendall(b"\nhello\r\n0\r\n\r\n")

        for handler, body in ((close_delimited, b"until the end"), (chunked, b"hello world"),
                              (chunk_size_with_the_head, b"hello")):
            with self.subTest(handler=handler.__name__), Server(handler, ALLOWED) as server:
                response = exchange(self.proxy.http_port,
                                    f"GET http://{server.authority}/ HTTP/1.1\r\n\r\n".encode())
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body, body)

    def test_head_response_has_no_body(self):
        def origin(conn):
            reader = Reader(conn)
            for _ in range(2):
                while reader.line():
                    pass
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")

        with Server(origin, ALLOWED) as server, connect(self.proxy.http_port) as conn:
            reader = Reader(conn)
            for _ in range(2):  # the connection stays usable after a HEAD
                conn.sendall(f"HEAD http://{server.authority}/ HTTP/1.1\r\n\r\n".encode())
                response = reader.response(head_request=True)
                self.assertEqual(response.header("content-length"), "1000")

    def test_persistent_connection_across_answers(self):
        # Refusals with a request body leave the connection usable for the next request.
        with RecordingOrigin(ALLOWED) as origin, connect(self.proxy.http_port) as conn:
            reader = Reader(conn)
            sequence = [
                (f"POST http://{DENIED}/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 403),
                ("POST /x HTTP/1.1\r\nHost: h:\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n", 400),
                (f"POST http://{origin.authority}/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz", 200),
                (f"GET https://{ALLOWED}/ HTTP/1.1\r\n\r\n", 403),
                (f"GET http://{origin.authority}/last HTTP/1.1\r\n\r\n", 200),
            ]
            for request, status in sequence:
                conn.sendall(request.encode())
                self.assertEqual(reader.response().status, status, request)
            self.assertEqual([r["body_head"] for r in origin.requests], ["xyz", ""])

    def test_pipelined_requests(self):
        with RecordingOrigin(ALLOWED) as origin, connect(self.proxy.http_port) as conn:
            conn.sendall("".join(f"GET http://{origin.authority}/{i} HTTP/1.1\r\n\r\n"
                                 for i in range(3)).encode())
            reader = Reader(conn)
            self.assertEqual([body_of(reader.response())["target"] for _ in range(3)],
                             ["/0", "/1", "/2"])


class StreamingTest(ProxyTestCase):
    def test_response_body_reaches_client_before_destination_finishes(self):
        go_on = threading.Event()

        def origin(conn):
            recv_until(conn, b"\r\n\r\n")
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5\r\nfirst\r\n")
            go_on.wait(DEADLINE)
            conn.sendall(b"6\r\nsecond\r\n0\r\n\r\n")

        with Server(origin, ALLOWED) as server, connect(self.proxy.http_port) as conn:
            conn.sendall(f"GET http://{server.authority}/ HTTP/1.1\r\n\r\n".encode())
            recv_until(conn, b"first")
            go_on.set()
            recv_until(conn, b"0\r\n\r\n")

    def test_request_body_reaches_destination_before_client_finishes(self):
        got_first = threading.Event()

        def origin(conn):
            recv_until(conn, b"first")
            got_first.set()
            data = recv_until(conn, b"0\r\n\r\n")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.assertIn(b"second", data)

        with Server(origin, ALLOWED) as server, connect(self.proxy.http_port) as conn:
            conn.sendall(f"POST http://{server.authority}/ HTTP/1.1\r\n"
                         f"Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n".encode())
            self.assertTrue(got_first.wait(DEADLINE))
            conn.sendall(b"6\r\nsecond\r\n0\r\n\r\n")
            self.assertEqual(Reader(conn).response().body, b"ok")
            self.assertEqual(server.errors, [])

    def test_large_bodies_both_ways(self):
        size = (2 if WINDOWS else 8) * 1024 * 1024  # Wine's sockets are much slower
        pattern = bytes(range(256)) * (size // 256)

        def origin(conn):
            reader = Reader(conn)
            while reader.line():
                pass
            received = reader.take(size)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            conn.sendall(received[::-1])

        with Server(origin, ALLOWED) as server, connect(self.proxy.http_port) as conn:
            conn.sendall(f"PUT http://{server.authority}/ HTTP/1.1\r\n"
                         f"Content-Length: {size}\r\n\r\n".encode())
            threading.Thread(target=conn.sendall, args=(pattern,), daemon=True).start()
            response = Reader(conn).response()
            self.assertEqual(len(response.body), size)
            self.assertTrue(response.body == pattern[::-1])

    def test_expect_continue_waits_for_destination(self):
        def origin(conn):
            recv_until(conn, b"\r\n\r\n")
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            recv_until(conn, b"body!")
            conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")

        with Server(origin, ALLOWED) as server, connect(self.proxy.http_port) as conn:
            conn.sendall(f"PUT http://{server.authority}/ HTTP/1.1\r\nContent-Length: 5\r\n"
                         f"Expect: 100-continue\r\n\r\n".encode())
            reader = Reader(conn)
            self.assertEqual(reader.response().status, 100)
            conn.sendall(b"body!")
            self.assertEqual(reader.response().status, 201)


class RefusalTest(ProxyTestCase):
    def test_bad_requests(self):
        cases = [
            ("GET /x HTTP/1.1\r\n\r\n", "missing host header"),
            ("GET /x HTTP/1.1\r\nHost: caf\xe9\r\n\r\n", "failed to convert header to a str"),
            ("GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", "invalid IPv6 host"),
            ("GET /x HTTP/1.1\r\nHost: example.test:\r\n\r\n",
             "cannot parse integer from empty string"),
            ("GET /x HTTP/1.1\r\nHost: example.test:99999\r\n\r\n",
             "number too large to fit in target type"),
            ("GET http://[::1]:8x/ HTTP/1.1\r\n\r\n", "invalid digit found in string"),
        ]
        for request, message in cases:
            with self.subTest(message=message):
                response = exchange(self.proxy.http_port, request.encode("latin-1"))
                self.assert_own_response(response, "HTTP/1.1 400 Bad Request",
                                         f"proxy request error: {message}".encode())

    def test_blocked_answers(self):
        cases = [
            (f"GET https://{ALLOWED}/ HTTP/1.1\r\n\r\n",
             f"Destination: {ALLOWED}:443\nReason: unsupported protocol\n"),
            ("GET ftp://files.example/x HTTP/1.1\r\n\r\n",
             "Destination: files.example:80\nReason: unsupported protocol\n"),
            ("GET http://a-1.blocked.test/ HTTP/1.1\r\n\r\n",
             "Destination: a-1.blocked.test:80\nReason: deny list\n"
             "Matched rule: *.blocked.test\n"),
            (f"GET http://{DENIED}:8080/ HTTP/1.1\r\n\r\n",
             f"Destination: {DENIED}:8080\nReason: deny list\nMatched rule: {DENIED}\n"),
            ("GET http://[::2]:8080/ HTTP/1.1\r\n\r\n",
             "Destination: __2:8080\nReason: not on allow list\n"),
        ]
        for request, lines in cases:
            with self.subTest(request=request):
                response = exchange(self.proxy.http_port, request.encode())
                self.assert_own_response(response, "HTTP/1.1 403 Forbidden",
                                         ("Blocked by sandbox network policy\n" + lines).encode())

    def test_unreachable_destination(self):
        unused = socket.socket()
        unused.bind((ALLOWED, 0))
        port = unused.getsockname()[1]
        unused.close()
        response = exchange(self.proxy.http_port,
                            f"GET http://{ALLOWED}:{port}/ HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(response.status_line, "HTTP/1.1 400 Bad Request")
        self.assertIn(b"refused", response.body.lower())
        self.assertNotIn(b"proxy request error", response.body)

    def test_destination_closing_without_answer(self):
        def origin(conn):
            recv_until(conn, b"\r\n\r\n")

        with Server(origin, ALLOWED) as server:
            response = exchange(self.proxy.http_port,
                                f"GET http://{server.authority}/ HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(response.status_line, "HTTP/1.1 400 Bad Request")
            self.assertEqual(response.body, b"connection closed before message completed")


class SlowClientTest(ProxyTestCase):
    def test_request_sent_one_byte_at_a_time(self):
        with RecordingOrigin(ALLOWED) as origin, connect(self.proxy.http_port) as conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request = (f"POST http://{origin.authority}/slow HTTP/1.1\r\nContent-Length: 4\r\n"
                       f"\r\nbody").encode()
            for i in range(len(request)):
                conn.sendall(request[i:i + 1])
            response = Reader(conn).response()
            self.assertEqual(body_of(response)["target"], "/slow")
            self.assertEqual(body_of(response)["body_head"], "body")
            wait_until(lambda: len(origin.requests) == 1, "one request at the origin")


if __name__ == "__main__":
    unittest.main()
