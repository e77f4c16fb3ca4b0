"""Request framing through the proxy port: what reaches the destination is exactly one request
whose body is the one the proxy read, framed by the proxy; heads whose framing could be read two
ways are refused and their connection closed."""
import threading
import unittest

from proxy_harness import DEADLINE, Proxy, Reader, Server, connect, recv_all

ORIGIN = "127.0.0.2"


class Incomplete(Exception):
    """The bytes end before the request does."""


def split_request(data):
    """One request out of raw bytes, read strictly: (head lines, body, rest). ValueError for any
    framing other than one Content-Length, one Transfer-Encoding list that ends in chunked, or
    none; Incomplete when more bytes are needed."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise Incomplete()
    lines = head.split(b"\r\n")
    fields = [line.split(b":", 1) for line in lines[1:]]
    if any(len(f) != 2 or f[0] != f[0].strip() for f in fields):
        raise ValueError(f"malformed field in {lines!r}")
    values = {}
    for name, value in fields:
        values.setdefault(name.lower(), []).append(value.strip())
    lengths = values.get(b"content-length", [])
    codings = values.get(b"transfer-encoding", [])
    if lengths and codings or len(lengths) > 1 or len(codings) > 1:
        raise ValueError(f"conflicting framing: {lines!r}")
    if not codings:
        length = int(lengths[0]) if lengths else 0
        if len(rest) < length:
            raise Incomplete()
        return lines, rest[:length], rest[length:]
    if codings[0].split(b",")[-1].strip().lower() != b"chunked":
        raise ValueError(f"body length unknown: {lines!r}")
    body = b""
    while True:
        size_line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            raise Incomplete()
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            trailer, sep, rest = rest.partition(b"\r\n")
            if not sep:
                raise Incomplete()
            if trailer:
                raise ValueError("trailers")
            return lines, body, rest
        if len(rest) < size + 2:
            raise Incomplete()
        if rest[size:size + 2] != b"\r\n":
            raise ValueError("chunk without its line end")
        body, rest = body + rest[:size], rest[size + 2:]


class Origin:
    """Records every byte each connection brings until the proxy closes it; answers the first
    request it can read (or refuses one it cannot) and reads on."""

    def __init__(self):
        self.received = []
        self.done = threading.Semaphore(0)
        self.server = Server(self._handle, ORIGIN)

    def _handle(self, conn):
        conn.settimeout(DEADLINE)
        data = b""
        try:
            while True:
                try:
                    split_request(data)
                    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                    break
                except ValueError:
                    answer = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
                    break
                except Incomplete:
                    pass
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            conn.sendall(answer)
            data += recv_all(conn)
        finally:
            self.received.append(data)
            self.done.release()

    def close(self):
        self.server.close()


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy({"allow": [ORIGIN]})

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def setUp(self):
        self.origin = Origin()
        self.addCleanup(self.origin.close)
        self.target = f"http://{ORIGIN}:{self.origin.server.port}/p".encode()

    def send(self, fields, body, then_closed=False):
        """One request on its own connection, and its answer; with `then_closed`, also whether
        the proxy closed the connection after the answer, sending nothing more."""
        with connect(self.proxy.http_port) as conn:
            conn.sendall(b"POST " + self.target + b" HTTP/1.1\r\n" + fields + b"\r\n" + body)
            reader = Reader(conn)
            response = reader.response()
            if not then_closed:
                return response, None
            return response, not reader.data and not conn.recv(1)

    def test_forwarded_as_one_request_with_the_body_read(self):
        smuggled = b"GET /admin HTTP/1.1\r\nHost: x\r\n\r\n"
        chunked = b"5\r\nhello\r\n" + b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"
        cases = [
            (b"Transfer-Encoding: chunked\r\n", chunked, b"hello" + smuggled,
             b"transfer-encoding: chunked"),
            (b"Transfer-Encoding: gzip, chunked\r\n", chunked, b"hello" + smuggled,
             b"transfer-encoding: gzip, chunked"),
            (b"Content-Length: 5\r\nConnection: X-Hop\r\nX-Hop: 1\r\n", b"hello", b"hello",
             b"content-length: 5"),
            (b"Content-Length: 0\r\n", b"", b"", b"content-length: 0"),
        ]
        for fields, sent, body, framing in cases:
            with self.subTest(fields=fields):
                response, _ = self.send(fields, sent)
                self.assertEqual((response.status, response.body), (200, b"ok"))
                self.assertTrue(self.origin.done.acquire(timeout=DEADLINE))
                lines, received_body, rest = split_request(self.origin.received.pop())
                self.assertEqual((received_body, rest), (body, b""))
                lowered = [line.lower() for line in lines]
                self.assertIn(framing, lowered)
                self.assertFalse(any(line.startswith(b"x-hop") for line in lowered))

    def test_ambiguous_framing_is_refused(self):
        smuggle = b"0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            (b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400),
            (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400),
            (b"Transfer-Encoding: chunked, identity\r\n", 400),
            (b"Transfer-Encoding: xchunked\r\n", 400),
            (b"Transfer-Encoding: chunked\r\nX-Folded: a\r\n b\r\n", 400),
            (b"X-Folded: a\r\n\tTransfer-Encoding: chunked\r\n", 400),
            (b"Transfer-Encoding: br, chunked\r\n", 501),
        ]
        for fields, status in cases:
            with self.subTest(fields=fields):
                response, closed = self.send(fields, smuggle, then_closed=True)
                self.assertEqual(response.status, status, response.body)
                self.assertTrue(closed)
        self.origin.close()
        self.assertEqual((self.origin.server.accepted, self.origin.received), (0, []))


if __name__ == "__main__":
    unittest.main()
