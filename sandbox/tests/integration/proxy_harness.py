"""Pieces of the proxy tests: the proxy-only mode as a running process, loopback origins that
record what they receive, and a raw HTTP/1.1 client for byte-exact checks."""
import json
import os
import select
import socket
import subprocess
import tempfile
import threading
import time

from harness import RUNNER, SANDBOX, WINDOWS

DEADLINE = 20.0  # seconds any single wait in these tests may take


def wait_until(predicate, what, timeout=DEADLINE):
    """Polls `predicate` until it is true; fails with `what` after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Proxy:
    """tarnelsandbox --run-proxy with the given network policy, ready when constructed."""

    def __init__(self, policy, env=None, session_id="test-session", extra_env=None, launcher=()):
        self.dir = tempfile.TemporaryDirectory(prefix="tarnel-proxy-")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        run_env = dict(os.environ if env is None else env)
        run_env.pop("SBX_DEBUG", None)
        run_env.pop("TARNEL_SANDBOX_SESSION_ID", None)
        if session_id is not None:
            run_env["TARNEL_SANDBOX_SESSION_ID"] = session_id
        run_env.update(extra_env or {})
        self.session_id = session_id
        text = policy if isinstance(policy, str) else json.dumps(policy)
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [*launcher] + RUNNER + [SANDBOX, "--run-proxy", "--policy-json", text],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, env=run_env)
        self.line = read_line(self.process.stdout, DEADLINE * 3 if WINDOWS else DEADLINE)
        if not self.line.startswith(b"OK "):
            stderr = self.stderr()
            self.stop()
            raise AssertionError(f"proxy did not start: {self.line!r} {stderr!r}")
        _, http, socks = self.line.split()
        self.http_port, self.socks_port = int(http), int(socks)
        self.url = f"http://127.0.0.1:{self.http_port}"

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def stderr_lines(self):
        return [line for line in self.stderr().decode(errors="replace").splitlines() if line]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=DEADLINE)
        self.process.stdout.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")


def read_line(stream, timeout):
    """The first line of a pipe, within `timeout` seconds (b"" at end of stream)."""
    fd = stream.fileno()
    data = b""
    end = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no line within {timeout} s: {data!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                break
            data += chunk
    return data


def run_proxy_to_end(policy_text, extra_env=None, args=None):
    """Runs a proxy-only instance that is expected to fail at start-up."""
    env = dict(os.environ)
    env.pop("SBX_DEBUG", None)
    env.update(extra_env or {})
    argv = ["--run-proxy"] + (["--policy-json", policy_text] if args is None else args)
    return subprocess.run(RUNNER + [SANDBOX, *argv], stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, timeout=DEADLINE * 3)


def listen(host="127.0.0.1", port=0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(128)
    return server


class Server:
    """A loopback TCP server that runs `handler(connection)` on a thread per connection and
    remembers how many connections it accepted."""

    def __init__(self, handler, host="127.0.0.1", port=0):
        self.socket = listen(host, port)
        self.host = host
        self.port = self.socket.getsockname()[1]
        self.handler = handler
        self.accepted = 0
        self.errors = []
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def authority(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def _serve(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            with conn:
                self.handler(conn)
        except Exception as e:  # noqa: BLE001 - kept for the test to look at
            self.errors.append(e)

    def close(self):
        self.closed = True
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def recv_until(conn, marker, limit=1 << 20):
    data = b""
    while marker not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError(f"closed before {marker!r}: {data!r}")
        data += chunk
        if len(data) > limit:
            raise AssertionError("too much data")
    return data


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError(f"closed after {data!r}")
        data += chunk
    return data


def recv_all(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


class Response:
    def __init__(self, head, body):
        self.head = head
        self.body = body
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1])
        self.headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]
                        if line]

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return [k.lower() for k, _ in self.headers]


class Reader:
    """Reads HTTP/1.1 responses off a socket, keeping what follows for the next read."""

    def __init__(self, conn):
        self.conn = conn
        self.data = b""

    def _fill(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            raise EOFError(f"connection closed; have {self.data!r}")
        self.data += chunk

    def take(self, n):
        while len(self.data) < n:
            self._fill()
        out, self.data = self.data[:n], self.data[n:]
        return out

    def line(self):
        while b"\r\n" not in self.data:
            self._fill()
        out, self.data = self.data.split(b"\r\n", 1)
        return out

    def response(self, head_request=False):
        while b"\r\n\r\n" not in self.data:
            self._fill()
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        response = Response(head, b"")
        if head_request or response.status in (204, 304) or 100 <= response.status < 200:
            return response
        length = response.header("content-length")
        if length is not None:
            response.body = self.take(int(length))
        elif (response.header("transfer-encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():
                        pass
                    break
                body += self.take(size)
                self.take(2)
            response.body = body
        else:
            while True:
                try:
                    self._fill()
                except EOFError:
                    break
            response.body, self.data = self.data, b""
        return response


def connect(port, host="127.0.0.1"):
    conn = socket.create_connection((host, port), timeout=DEADLINE)
    return conn


def exchange(port, request):
    """Sends one raw request on a new connection and reads one response."""
    with connect(port) as conn:
        conn.sendall(request)
        return Reader(conn).response(head_request=request.startswith(b"HEAD "))


def own_response_bytes(status_line, body):
    """What a response of the proxy's own looks like, apart from its Date header."""
    return status_line, {"content-type": "text/plain", "content-length": str(len(body))}, body


class RecordingOrigin:
    """An HTTP/1.1 origin that answers every request with a JSON description of what it received
    (method, target, headers in order, body), reading bodies of both framings."""

    def __init__(self, host="127.0.0.1", port=0, extra_headers=b""):
        self.requests = []
        self.extra_headers = extra_headers
        self.server = Server(self._handle, host, port)
        self.port = self.server.port
        self.authority = self.server.authority

    def _handle(self, conn):
        reader = Reader(conn)
        while True:
            try:
                request_line = reader.line()
            except EOFError:
                return
            headers = []
            while True:
                line = reader.line()
                if not line:
                    break
                name, value = line.decode("latin-1").split(":", 1)
                headers.append([name, value.strip()])
            lower = {k.lower(): v for k, v in reversed(headers)}
            body = b""
            if "content-length" in lower:
                body = reader.take(int(lower["content-length"]))
            elif lower.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size = int(reader.line().split(b";")[0], 16)
                    if size == 0:
                        while reader.line():
                            pass
                        break
                    body += reader.take(size)
                    reader.take(2)
            method, target, _ = request_line.decode("latin-1").split(" ", 2)
            record = {"method": method, "target": target, "headers": headers,
                      "body_length": len(body), "body_head": body[:64].decode("latin-1")}
            self.requests.append(record)
            payload = json.dumps(record).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                         self.extra_headers +
                         b"Content-Length: " + str(len(payload)).encode() + b"\r\n\r\n" +
                         payload)

    def close(self):
        self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
