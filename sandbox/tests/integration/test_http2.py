"""HTTP/2 with prior knowledge on the proxy's HTTP port: plain requests forwarded as HTTP/1.1 with
streamed bodies, CONNECT streams as tunnels, errors kept to their stream or connection. Driven by
curl, nghttp, h2load and a small client of our own on Python's h2."""
import hashlib
import json
import os
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

from harness import SANITIZED, WINDOWS
from proxy_harness import DEADLINE, Proxy, Server, wait_until

ALLOWED = "127.0.0.2"
DENIED = "127.0.0.3"
BLOCKED_BODY = "Blocked by sandbox network policy\nDestination: {}\nReason: {}\n{}"
SESSION = "h2-session"


def echo_server():
    """Echoes until end of stream, then half-closes in turn; counts the connections it ended."""
    def echo(conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    conn.shutdown(socket.SHUT_WR)
                    return
                conn.sendall(data)
        finally:
            server.finished += 1

    server = Server(echo, ALLOWED)
    server.finished = 0
    return server


class Origin:
    """An HTTP/1.1 origin. GET /bytes/N answers N bytes of a fixed pattern; any other request is
    answered with a JSON description of what arrived (method, target, headers, body length and
    digest), reading bodies of both framings."""

    def __init__(self, host=ALLOWED):
        self.requests = []
        self.server = Server(self._handle, host)
        self.port = self.server.port
        self.authority = self.server.authority

    @staticmethod
    def pattern(n):
        block = bytes(range(256)) * 256
        return (block * (n // len(block) + 1))[:n]

    def _handle(self, conn):
        reader = conn.makefile("rb")
        while True:
            line = reader.readline()
            if not line:
                return
            method, target, _ = line.decode("latin-1").split(" ", 2)
            headers = []
            while True:
                line = reader.readline().rstrip(b"\r\n")
                if not line:
                    break
                name, value = line.decode("latin-1").split(":", 1)
                headers.append([name, value.strip()])
            lower = {k.lower(): v for k, v in reversed(headers)}
            digest, length = hashlib.sha256(), 0
            if "content-length" in lower:
                left = int(lower["content-length"])
                while left:
                    piece = reader.read(min(left, 65536))
                    digest.update(piece)
                    length += len(piece)
                    left -= len(piece)
            elif lower.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size = int(reader.readline().split(b";")[0], 16)
                    if size == 0:
                        while reader.readline().strip():
                            pass
                        break
                    piece = reader.read(size)
                    digest.update(piece)
                    length += size
                    reader.readline()
            record = {"method": method, "target": target, "headers": headers,
                      "body_length": length, "body_sha256": digest.hexdigest()}
            self.requests.append(record)
            if method == "GET" and target.startswith("/bytes/"):
                payload = self.pattern(int(target[len("/bytes/"):]))
                kind = b"application/octet-stream"
            else:
                payload = json.dumps(record).encode()
                kind = b"application/json"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + kind + b"\r\nConnection: keep-alive"
                         b"\r\nKeep-Alive: timeout=5\r\nContent-Length: " +
                         str(len(payload)).encode() + b"\r\n\r\n" + payload)

    def close(self):
        self.server.close()


class H2Client:
    """One HTTP/2 connection with prior knowledge, driven step by step. Received DATA is
    acknowledged (the window reopened) only while `auto_ack` is true."""

    def __init__(self, port, auto_ack=True, validate=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                           validate_outbound_headers=validate,
                                           normalize_outbound_headers=validate)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.auto_ack = auto_ack
        self.streams = {}
        self.terminated = None  # the ConnectionTerminated event
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def stream(self, sid):
        return self.streams.setdefault(sid, {"status": None, "headers": [], "interim": [],
                                             "data": bytearray(), "ended": False,
                                             "reset": None})

    def request(self, headers, end_stream=True):
        sid = self.conn.get_next_available_stream_id()
        self.stream(sid)
        self.conn.send_headers(sid, headers, end_stream=end_stream)
        self.flush()
        return sid

    def get(self, authority, path="/"):
        return self.request([(":method", "GET"), (":scheme", "http"),
                             (":authority", authority), (":path", path)])

    def connect(self, authority):
        # Python's h2 checks requests for :scheme and :path, which a CONNECT must not carry.
        validate = self.conn.config.validate_outbound_headers
        self.conn.config.validate_outbound_headers = False
        try:
            return self.request([(":method", "CONNECT"), (":authority", authority)],
                                end_stream=False)
        finally:
            self.conn.config.validate_outbound_headers = validate

    def send(self, sid, data, end_stream=False):
        """Sends all of `data`, waiting for flow control as needed."""
        view = memoryview(data)
        while view:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room <= 0:
                self.pump()
                continue
            self.conn.send_data(sid, view[:room].tobytes())
            view = view[room:]
            self.flush()
        if end_stream:
            self.conn.end_stream(sid)
            self.flush()

    def pump(self):
        """Reads once and handles what arrived."""
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            raise EOFError("connection closed")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                s = self.stream(event.stream_id)
                s["headers"] = event.headers
                s["status"] = int(dict(event.headers)[":status"])
            elif isinstance(event, h2.events.InformationalResponseReceived):
                self.stream(event.stream_id)["interim"].append(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.stream(event.stream_id)["data"] += event.data
                if self.auto_ack:
                    self.ack(event.stream_id, event.flow_controlled_length)
            elif isinstance(event, h2.events.StreamEnded):
                self.stream(event.stream_id)["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                self.stream(event.stream_id)["reset"] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event
        self.flush()

    def ack(self, sid, n):
        if n:
            try:
                self.conn.acknowledge_received_data(n, sid)
            except h2.exceptions.StreamClosedError:
                self.conn.increment_flow_control_window(n)
            self.flush()

    def wait(self, predicate, what):
        end = time.monotonic() + DEADLINE
        while not predicate():
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}")
            self.pump()

    def response(self, sid):
        """Waits for the stream to end or be reset; returns its record."""
        s = self.stream(sid)
        self.wait(lambda: s["ended"] or s["reset"] is not None, f"stream {sid}")
        return s

    def close(self):
        self.sock.close()


def curl(*args):
    """One prior-knowledge request with curl; returns (status, body)."""
    result = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "--max-time", str(DEADLINE),
         "-o", "-", "-w", "\n%{http_code} %{http_version}", *args],
        capture_output=True, timeout=DEADLINE + 5)
    body, _, status = result.stdout.rpartition(b"\n")
    code, version = status.decode().split()
    return int(code), version, body


class Http2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.echo = echo_server()
        cls.log_dir = tempfile.TemporaryDirectory(prefix="tarnel-h2-")
        cls.log_path = os.path.join(cls.log_dir.name, "decisions.jsonl")
        cls.proxy = Proxy({"allow": [ALLOWED], "deny": [DENIED],
                           "logging": {"decisionLogPath": cls.log_path}}, session_id=SESSION)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.origin.close()
        cls.echo.close()
        cls.log_dir.cleanup()

    def decisions(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_curl_prior_knowledge(self):
        # One URL per call: curl 7.88 breaks when several share a prior-knowledge connection.
        refused = socket.socket()
        refused.bind((ALLOWED, 0))
        closed_port = refused.getsockname()[1]
        refused.close()
        cases = [
            # Host header (becomes :authority), path, expected status, expected body (None: origin)
            (self.origin.authority, "/a?b=1", 200, None),
            (f"{DENIED}:81", "/", 403,
             BLOCKED_BODY.format(f"{DENIED}:81", "deny list", f"Matched rule: {DENIED}\n")),
            ("127.0.0.4:8080", "/", 403,
             BLOCKED_BODY.format("127.0.0.4:8080", "not on allow list", "")),
            (f"{ALLOWED}:99999", "/", 400,
             "proxy request error: number too large to fit in target type"),
            (f"{ALLOWED}:{closed_port}", "/", 400, "error trying to connect: "),
        ]
        for host, path, status, body in cases:
            with self.subTest(host=host):
                code, version, received = curl("-H", f"Host: {host}",
                                               "-H", "Cookie: a=1", "-H", "Cookie: b=2",
                                               self.proxy.url + path)
                self.assertEqual(version, "2")
                self.assertEqual(code, status)
                if body is None:
                    seen = json.loads(received)
                    self.assertEqual(seen["target"], path)
                    names = {n.lower(): v for n, v in seen["headers"]}
                    self.assertEqual(names["host"], host)
                    self.assertEqual(names["cookie"], "a=1; b=2")
                elif status == 400 and body.endswith(": "):
                    self.assertTrue(received.decode().startswith(body), received)
                else:
                    self.assertEqual(received.decode(), body)

    @unittest.skipIf(WINDOWS, "the platform-neutral paths are covered by the native build")
    def test_nghttp_many_streams_and_decision_log(self):
        paths = [f"/n{i}" for i in range(8)]
        har = os.path.join(self.log_dir.name, "nghttp.har")
        result = subprocess.run(
            ["nghttp", "-n", "-t", str(int(DEADLINE)), f"--har={har}",
             "-H", f":authority: {self.origin.authority}", "-H", "x-case: Kept",
             *[self.proxy.url + p for p in paths]],
            capture_output=True, timeout=DEADLINE + 5)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(har) as f:
            entries = json.load(f)["log"]["entries"]
        self.assertEqual(sorted(e["request"]["url"][-3:] for e in entries), paths)
        self.assertEqual({e["response"]["status"] for e in entries}, {200})
        seen = [r for r in self.origin.requests if r["target"] in paths]
        self.assertEqual(sorted(r["target"] for r in seen), paths)
        for record in seen:
            headers = dict((n.lower(), v) for n, v in record["headers"])
            self.assertEqual(headers["host"], self.origin.authority)
            self.assertEqual(headers["x-case"], "Kept")
            # HTTP/2 carries no connection fields, so none reach the destination either.
            self.assertNotIn("connection", headers)
        logged = [d for d in self.decisions()
                  if d.get("port") == self.origin.port and d.get("protocol") == "http"]
        self.assertGreaterEqual(len(logged), len(paths))
        self.assertEqual({d["decision"] for d in logged}, {"allow"})
        self.assertEqual({d["reason"] for d in logged}, {"allow_list"})

    @unittest.skipIf(WINDOWS, "the platform-neutral paths are covered by the native build")
    def test_h2load_allowed_and_denied(self):
        for authority, counted in ((self.origin.authority, "200 2xx"), (f"{DENIED}:80", "200 4xx")):
            with self.subTest(authority=authority):
                result = subprocess.run(
                    ["h2load", "-n", "200", "-c", "2", "-m", "10",
                     "-H", f":authority: {authority}", self.proxy.url + "/load"],
                    capture_output=True, timeout=DEADLINE + 5, text=True)
                self.assertIn("200 done", result.stdout)
                self.assertIn("0 errored, 0 timeout", result.stdout)
                counts = [line for line in result.stdout.splitlines()
                          if line.startswith("status codes:")][0]
                self.assertIn(counted, counts)

    @unittest.skipIf(WINDOWS, "the platform-neutral paths are covered by the native build")
    def test_bodies_streamed_both_ways(self):
        upload = os.urandom(3 * 1024 * 1024 + 17)
        path = os.path.join(self.log_dir.name, "upload.bin")
        with open(path, "wb") as f:
            f.write(upload)
        # nghttp sends a content-length; curl reading stdin does not, so the body goes chunked.
        result = subprocess.run(["nghttp", "-t", str(int(DEADLINE)), "-d", path, "-H",
                                 f":authority: {self.origin.authority}",
                                 self.proxy.url + "/upload"],
                                capture_output=True, timeout=DEADLINE + 5)
        self.assertEqual(result.returncode, 0, result.stderr)
        chunked = subprocess.run(
            ["curl", "-sS", "--http2-prior-knowledge", "-T", "-", "-X", "PUT", "-H",
             f"Host: {self.origin.authority}", self.proxy.url + "/chunked"],
            input=upload, capture_output=True, timeout=DEADLINE + 5)
        self.assertEqual(chunked.returncode, 0, chunked.stderr)
        for output, framing in ((result.stdout, "content-length"),
                                (chunked.stdout, "transfer-encoding")):
            seen = json.loads(output)
            self.assertEqual(seen["body_length"], len(upload))
            self.assertEqual(seen["body_sha256"], hashlib.sha256(upload).hexdigest())
            self.assertIn(framing, [n.lower() for n, _ in seen["headers"]])

        size = 8 * 1024 * 1024
        code, _, body = curl("-H", f"Host: {self.origin.authority}",
                             f"{self.proxy.url}/bytes/{size}")
        self.assertEqual(code, 200)
        self.assertEqual(hashlib.sha256(body).digest(),
                         hashlib.sha256(Origin.pattern(size)).digest())

    @unittest.skipIf(WINDOWS, "the platform-neutral paths are covered by the native build")
    def test_response_waits_for_a_client_that_does_not_read(self):
        # The origin writes a large body; the client reopens no window. The proxy must stop
        # reading from the origin rather than hold the body.
        total = 16 * 1024 * 1024
        progress = {"sent": 0, "stalled": None, "done": False}

        def slow_reader_origin(conn):
            reader = conn.makefile("rb")
            while reader.readline().strip():
                pass
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(total).encode() +
                         b"\r\n\r\n")
            block = bytes(65536)
            conn.setblocking(False)
            while progress["sent"] < total:
                if not select.select([], [conn], [], 1.0)[1]:
                    progress["stalled"] = progress["sent"]  # no room for a second: blocked
                    select.select([], [conn], [], None)
                try:
                    progress["sent"] += conn.send(block[:total - progress["sent"]])
                except BlockingIOError:
                    pass
            progress["done"] = True

        origin = Server(slow_reader_origin, ALLOWED)
        client = H2Client(self.proxy.http_port, auto_ack=False)
        try:
            sid = client.get(origin.authority, "/big")
            s = client.stream(sid)
            client.wait(lambda: s["status"] is not None, "response head")
            wait_until(lambda: progress["stalled"] is not None, "the origin to be held back")
            self.assertLess(progress["stalled"], total // 4)
            # Reading on drains it all.
            received = 0
            while True:
                got = len(s["data"])
                client.ack(sid, got)
                received += got
                s["data"].clear()
                if s["ended"]:
                    break
                client.pump()
            self.assertEqual(received, total)
            self.assertIsNone(s["reset"])
        finally:
            client.close()
            origin.close()

    def test_two_tunnels_and_a_request_on_one_connection(self):
        ended = self.echo.finished
        client = H2Client(self.proxy.http_port)
        try:
            one = client.connect(self.echo.authority)
            two = client.connect(self.echo.authority)
            get = client.get(self.origin.authority, "/beside-tunnels")
            client.wait(lambda: all(client.stream(s)["status"] for s in (one, two)), "tunnels")
            self.assertEqual(client.stream(one)["status"], 200)
            self.assertEqual(client.stream(two)["status"], 200)
            # Interleaved traffic; the second tunnel carries more than a stream window.
            client.send(one, b"first tunnel")
            big = os.urandom(1024 * 1024)
            client.send(two, big)
            client.wait(lambda: client.stream(one)["data"] == b"first tunnel", "echo one")
            response = client.response(get)
            self.assertEqual(response["status"], 200)
            self.assertEqual(json.loads(bytes(response["data"]))["target"], "/beside-tunnels")
            client.wait(lambda: len(client.stream(two)["data"]) >= len(big), "echo two")
            self.assertEqual(bytes(client.stream(two)["data"]), big)
            # END_STREAM half-closes: the echo server sees end of stream and closes in turn,
            # which ends the stream from the other side; the first tunnel stays open meanwhile.
            client.send(two, b"", end_stream=True)
            self.assertTrue(client.response(two)["ended"])
            self.assertIsNone(client.stream(two)["reset"])
            client.send(one, b" still open")
            client.wait(lambda: client.stream(one)["data"] == b"first tunnel still open",
                        "echo after the other tunnel ended")
            # RST_STREAM ends a tunnel: its destination connection goes away.
            client.conn.reset_stream(one, h2.errors.ErrorCodes.CANCEL)
            client.flush()
            wait_until(lambda: self.echo.finished == ended + 2, "the reset tunnel to close")
            # The connection still serves.
            again = client.get(self.origin.authority, "/after-reset")
            self.assertEqual(client.response(again)["status"], 200)
        finally:
            client.close()
        self.assertEqual(self.echo.errors, [])

    @unittest.skipIf(WINDOWS, "the platform-neutral paths are covered by the native build")
    def test_connect_answers(self):
        refused = socket.socket()
        refused.bind((ALLOWED, 0))
        closed_port = refused.getsockname()[1]
        refused.close()
        cases = [
            (f"{DENIED}:443", 403,
             BLOCKED_BODY.format(f"{DENIED}:443", "deny list", f"Matched rule: {DENIED}\n")),
            (DENIED, 403,
             BLOCKED_BODY.format(f"{DENIED}:443", "deny list", f"Matched rule: {DENIED}\n")),
            (f"{ALLOWED}:{closed_port}", 502, "Failed to connect to target: "),
            (f"{ALLOWED}:70000", 400, "proxy request error: number too large to fit in target type"),
        ]
        client = H2Client(self.proxy.http_port)
        try:
            for authority, status, body in cases:
                with self.subTest(authority=authority):
                    response = client.response(client.connect(authority))
                    self.assertEqual(response["status"], status)
                    self.assertEqual(dict(response["headers"])["content-type"], "text/plain")
                    if body.endswith(": "):
                        self.assertTrue(response["data"].decode().startswith(body))
                    else:
                        self.assertEqual(response["data"].decode(), body)
        finally:
            client.close()
        wait_until(lambda: f"sandbox: CONNECT target connection failed (session={SESSION}): "
                   in self.proxy.stderr().decode(), "the connection failure line")
        denied = [d for d in self.decisions()
                  if d["protocol"] == "connect" and d["decision"] == "deny"]
        self.assertTrue(denied)
        self.assertEqual({d["reason"] for d in denied}, {"deny_list"})

    @unittest.skipIf(WINDOWS, "the platform-neutral paths are covered by the native build")
    def test_errors_stay_in_their_stream_or_connection(self):
        # A malformed request (an upper-case field name) resets only its own stream.
        client = H2Client(self.proxy.http_port, validate=False)
        try:
            bad = client.request([(":method", "GET"), (":scheme", "http"),
                                  (":authority", self.origin.authority), (":path", "/"),
                                  ("X-Upper", "1")])
            good = client.get(self.origin.authority, "/good")
            self.assertEqual(client.response(good)["status"], 200)
            self.assertEqual(client.response(bad)["reset"], h2.errors.ErrorCodes.PROTOCOL_ERROR)
        finally:
            client.close()

        # A frame that breaks the protocol ends only that connection, with a GOAWAY.
        client = H2Client(self.proxy.http_port)
        try:
            client.wait(lambda: client.conn.remote_settings.max_concurrent_streams == 100,
                        "the proxy's settings")
            # WINDOW_UPDATE with an increment of zero on the connection: a connection error.
            client.sock.sendall(b"\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00")
            with self.assertRaises(EOFError):
                client.wait(lambda: False, "the connection to close")
            self.assertIsNotNone(client.terminated)
            self.assertEqual(client.terminated.error_code, h2.errors.ErrorCodes.PROTOCOL_ERROR)
        finally:
            client.close()

        # Garbage right after the preface, and a connection dropped mid-frame.
        for junk in (b"\xff" * 64, b"\x00\x40\x00\x01\x05\x00\x00\x00\x01"):
            with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=DEADLINE) as s:
                s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + junk)
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
        self.assertIsNone(self.proxy.process.poll())
        code, _, _ = curl("-H", f"Host: {self.origin.authority}", self.proxy.url + "/alive")
        self.assertEqual(code, 200)


class Http2MemoryTest(unittest.TestCase):
    """Clients that push request bodies on every stream they may open, towards destinations that
    take nothing: what the proxy holds for them stays within its stated bound, and HTTP/2
    connections beyond the bound are refused."""

    CONNECTIONS = 4
    STREAMS = 100
    BODY = 256 * 1024  # per stream
    # The bound stated in docs/network.md for one HTTP/2 connection's buffered bytes, with room
    # for the session's own tables.
    PER_CONNECTION_KIB = 4 * 1024
    MAX_CONNECTIONS = 32
    QUIET = 1.0  # seconds without a window update: the proxy grants nothing more

    def setUp(self):
        self.origin = Origin()
        self.addCleanup(self.origin.close)
        self.proxy = Proxy({"allow": [ALLOWED]})
        self.addCleanup(lambda: self.proxy.stop())

    def served(self, *curl_args):
        code, _, _ = curl(*curl_args, "-H", f"Host: {self.origin.authority}",
                          self.proxy.url + "/alive")
        return code == 200

    def attack(self, authority):
        """Opens the streams on every connection and sends all that flow control lets through."""
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        left = {}
        for _ in range(self.CONNECTIONS):
            client = H2Client(self.proxy.http_port, auto_ack=False)
            clients.append(client)
            client.wait(lambda: client.conn.remote_settings.max_concurrent_streams == 100,
                        "the proxy's settings")
            for _ in range(self.STREAMS):
                sid = client.request([(":method", "POST"), (":scheme", "http"),
                                      (":authority", authority), (":path", "/upload")],
                                     end_stream=False)
                left[client, sid] = self.BODY
        end = time.monotonic() + DEADLINE * 2
        while time.monotonic() < end:
            sent = 0
            for (client, sid), n in left.items():
                room = min(n, client.conn.local_flow_control_window(sid))
                stream = client.stream(sid)
                if stream["status"] is not None or stream["reset"] is not None:
                    continue  # answered or reset by the proxy: it holds nothing more for it
                while room > 0:
                    piece = min(room, client.conn.max_outbound_frame_size)
                    client.conn.send_data(sid, bytes(piece))
                    room -= piece
                    sent += piece
                    left[client, sid] -= piece
                client.flush()
            ready, _, _ = select.select([c.sock for c in clients], [], [],
                                        0 if sent else self.QUIET)
            if not ready and not sent:
                return
            for client in clients:
                if client.sock in ready:
                    client.pump()
        raise AssertionError("the attack never settled")

    # The budgets are platform-neutral; the resident size under Wine counts Wine's own heaps.
    @unittest.skipIf(WINDOWS, "the budgets are covered by the native build")
    # A sanitizer's allocator keeps freed memory in quarantine: the resident size says nothing.
    @unittest.skipIf(SANITIZED, "the budgets are covered by the plain build")
    def test_request_bodies_towards_stalled_destinations(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        never_reads = Server(lambda conn: hold.wait(DEADLINE * 4), ALLOWED)
        self.addCleanup(never_reads.close)
        # Small buffers on its side, so that what it does not read stays with the proxy.
        never_reads.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        # A listener that never accepts: once its backlog is full, connecting to it never ends.
        never_accepts = socket.socket()
        self.addCleanup(never_accepts.close)
        never_accepts.bind((ALLOWED, 0))
        never_accepts.listen(0)
        cases = (("accepts but never reads", never_reads.authority),
                 ("never accepts", f"{ALLOWED}:{never_accepts.getsockname()[1]}"))
        for name, authority in cases:
            with self.subTest(destination=name):
                self.proxy.stop()
                self.proxy = Proxy({"allow": [ALLOWED]})
                before = self.proxy.rss_kib()
                self.attack(authority)
                grown = self.proxy.rss_kib() - before
                self.assertLess(grown, self.CONNECTIONS * self.PER_CONNECTION_KIB,
                                f"RSS grew by {grown} KiB")
                self.assertTrue(self.served(), "the proxy still serves")

    # The budgets are platform-neutral; the resident size under Wine counts Wine's own heaps.
    @unittest.skipIf(WINDOWS, "the budgets are covered by the native build")
    # A sanitizer's allocator keeps freed memory in quarantine: the resident size says nothing.
    @unittest.skipIf(SANITIZED, "the budgets are covered by the plain build")
    def test_responses_to_clients_that_read_none(self):
        # Every stream asks for an endless body; the clients reopen no window.
        def endless(conn):
            reader = conn.makefile("rb")
            while reader.readline().strip():
                pass
            conn.settimeout(DEADLINE * 4)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")
            block = bytes(65536)
            while True:
                conn.sendall(block)

        origin = Server(endless, ALLOWED)
        self.addCleanup(origin.close)
        before = self.proxy.rss_kib()
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(self.CONNECTIONS):
            client = H2Client(self.proxy.http_port, auto_ack=False)
            clients.append(client)
            client.wait(lambda: client.conn.remote_settings.max_concurrent_streams == 100,
                        "the proxy's settings")
            for _ in range(self.STREAMS):
                client.get(origin.authority, "/endless")
        end = time.monotonic() + DEADLINE * 2
        while True:
            self.assertLess(time.monotonic(), end, "the proxy never stopped sending")
            ready, _, _ = select.select([c.sock for c in clients], [], [], self.QUIET)
            if not ready:
                break
            for client in clients:
                if client.sock in ready:
                    client.pump()
        grown = self.proxy.rss_kib() - before
        self.assertLess(grown, self.CONNECTIONS * self.PER_CONNECTION_KIB,
                        f"RSS grew by {grown} KiB")
        self.assertTrue(self.served(), "the proxy still serves")

    def test_connections_beyond_the_bound_are_refused(self):
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(self.MAX_CONNECTIONS):
            client = H2Client(self.proxy.http_port)
            clients.append(client)
            client.wait(lambda: client.conn.remote_settings.max_concurrent_streams == 100,
                        "the proxy's settings")
        extra = H2Client(self.proxy.http_port)
        try:
            extra.get(f"{ALLOWED}:1")
            with self.assertRaises(EOFError):
                extra.wait(lambda: False, "the connection to close")
            self.assertIsNotNone(extra.terminated)
            self.assertEqual(extra.terminated.error_code, h2.errors.ErrorCodes.REFUSED_STREAM)
            self.assertEqual(extra.terminated.last_stream_id, 0)
        finally:
            extra.close()
        # HTTP/1.1 connections are not counted; once an HTTP/2 connection ends, another is
        # served.
        self.assertTrue(self.served("--http1.1"))
        clients.pop().close()
        wait_until(self.served, "a new HTTP/2 connection to be served")


if __name__ == "__main__":
    unittest.main()
