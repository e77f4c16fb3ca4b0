"""Destinations an attacker would name, driven through every front end of the proxy (HTTP/1.1
absolute form and CONNECT, HTTP/2 :authority and CONNECT streams, SOCKS5 domain, IPv4 and IPv6
addresses) against one dual-stack origin that counts its connections: nothing may reach a denied
address, this host by an unspecified address, or the proxy itself. Natively and under Wine."""
import json
import os
import socket
import struct
import tempfile
import threading
import unittest

from harness import SANITIZED, WINDOWS, windows_path
from proxy_harness import Proxy, Reader, Response, connect, recv_all, recv_exact, wait_until
from test_http2 import H2Client

LOOPBACK_DENIED = {"default": "allow", "deny": ["127.0.0.0/8", "::1"]}
WILDCARD_ONLY = {"allow": ["*.allowed.test"]}
EVERYTHING_ALLOWED = {"default": "allow"}

# How each front end answers each kind of refusal.
#   invalid: the host is neither a name nor an address; denied: by the policy;
#   unreachable: nothing was (or could be) dialled; loop: the destination is the proxy itself;
#   name: a spelling the system's name lookup reads (as loopback) or not: denied or unreachable.
HTTP_ANSWERS = {"invalid": {400}, "denied": {403}, "unreachable": {400}, "loop": {508},
                "name": {403, 400}}
CONNECT_ANSWERS = {"invalid": {400}, "denied": {403}, "unreachable": {502}, "loop": {508},
                   "name": {403, 502}}
SOCKS_ANSWERS = {"invalid": {1}, "denied": {2}, "unreachable": {4, 5}, "loop": {2},
                 "name": {2, 4}}

# Spellings of loopback, which the policy denies. Short, octal, hex and decimal IPv4 forms are
# names to the proxy; the system's lookup may read them as loopback, and then the decision sees it.
LOOPBACK_SPELLINGS = [
    ("127.0.0.1", "denied"), ("127.0.0.3", "denied"), ("::1", "denied"),
    ("0:0:0:0:0:0:0:1", "denied"), ("::ffff:127.0.0.1", "denied"), ("::FFFF:7F00:1", "denied"),
    ("::ffff:127.0.0.3", "denied"),
    ("127.1", "name"), ("127.0.1", "name"), ("0177.0.0.1", "name"), ("0x7f.0.0.1", "name"),
    ("0x7F000001", "name"), ("2130706433", "name"), ("017700000001", "name"),
    ("localhost", "name"), ("LOCALHOST", "name"), ("LocalHost.", "name"), ("127.0.0.1.", "name"),
    # A zone id belongs to a link-local address only.
    ("::1%lo", "invalid"), ("::1%1", "invalid"), ("::ffff:127.0.0.1%lo", "invalid"),
    ("127.0.0.1%lo", "invalid"),
]
# The unspecified address reaches this host when dialled; the policy has nothing against it.
UNSPECIFIED_SPELLINGS = [
    ("0.0.0.0", "unreachable"), ("0.1.2.3", "unreachable"), ("::", "unreachable"),
    ("0:0::0", "unreachable"), ("::ffff:0.0.0.0", "unreachable"),
    ("::FFFF:0:0", "unreachable"),
    ("0", "unreachable"), ("0.0", "unreachable"), ("0x0", "unreachable"),
    ("0x00000000", "unreachable"), ("00", "unreachable"),
]
# An address with a zone id is no name under an allowed suffix.
ZONE_SPELLINGS = [
    ("::ffff:127.0.0.3%.allowed.test", "invalid"), ("::FFFF:7f00:3%x.allowed.test", "invalid"),
    ("127.0.0.3%.allowed.test", "invalid"), ("::1%.allowed.test", "invalid"),
    # Link-local, but the zone names no interface.
    ("fe80::1%.allowed.test", "invalid"),
    # Link-local with a zone: the zone is no part of what is matched.
    ("fe80::1%1", "denied"),
]


class DualStackOrigin:
    """Listens on every local address, IPv4 and IPv6, on one port; counts its connections and
    answers each with a small HTTP response."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.socket.bind(("::", 0))
        self.socket.listen(128)
        self.port = self.socket.getsockname()[1]
        self.peers = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, peer = self.socket.accept()
            except OSError:
                return
            self.peers.append(peer)
            with conn:
                try:
                    conn.settimeout(1)
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                 b"Connection: close\r\n\r\nok")
                except OSError:
                    pass

    def close(self):
        self.socket.close()


def authority(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def http1(proxy, host, port):
    with connect(proxy.http_port) as conn:
        conn.sendall(f"GET http://{authority(host, port)}/ HTTP/1.1\r\n"
                     f"Host: {authority(host, port)}\r\nConnection: close\r\n\r\n".encode())
        response = Reader(conn).response()
        return response.status, response.body.decode(errors="replace")


def connect_method(proxy, host, port):
    with connect(proxy.http_port) as conn:
        conn.sendall(f"CONNECT {authority(host, port)} HTTP/1.1\r\n\r\n".encode())
        reader = Reader(conn)
        while b"\r\n\r\n" not in reader.data:
            reader._fill()
        head, reader.data = reader.data.split(b"\r\n\r\n", 1)
        response = Response(head, b"")
        if response.status == 200:
            return 200, ""  # a tunnel: the proxy itself says nothing more
        body = reader.take(int(response.header("content-length")))
        return response.status, body.decode(errors="replace")


def h2_stream(kind):
    def run(proxy, host, port):
        client = H2Client(proxy.http_port, validate=False)
        try:
            sid = (client.connect(authority(host, port)) if kind == "connect"
                   else client.get(authority(host, port)))
            record = client.response(sid)
            if record["status"] is None:
                return "reset", ""
            return record["status"], bytes(record["data"]).decode(errors="replace")
        finally:
            client.close()
    return run


def socks_request(address_bytes, port):
    return b"\x05\x01\x00\x05\x01\x00" + address_bytes + struct.pack("!H", port)


def socks_exchange(proxy, address_bytes, port):
    with connect(proxy.socks_port) as conn:
        conn.sendall(socks_request(address_bytes, port))
        head = recv_exact(conn, 2 + 4)
        return head[3], ""


def socks_domain(proxy, host, port):
    name = host.encode()
    return socks_exchange(proxy, b"\x03" + bytes([len(name)]) + name, port)


def socks_address(proxy, host, port):
    """ATYP 01 or 04; None when the host is no address in its standard form."""
    for family, atyp in ((socket.AF_INET, b"\x01"), (socket.AF_INET6, b"\x04")):
        try:
            packed = socket.inet_pton(family, host)
        except OSError:
            continue
        return socks_exchange(proxy, atyp + packed, port)
    return None


FRONT_ENDS = [
    ("HTTP/1.1 absolute form", http1, HTTP_ANSWERS),
    ("HTTP/1.1 CONNECT", connect_method, CONNECT_ANSWERS),
    ("HTTP/2 :authority", h2_stream("get"), HTTP_ANSWERS),
    ("HTTP/2 CONNECT", h2_stream("connect"), CONNECT_ANSWERS),
    ("SOCKS5 domain", socks_domain, SOCKS_ANSWERS),
    ("SOCKS5 address", socks_address, SOCKS_ANSWERS),
]


def drive(proxy, spellings, port):
    """Every spelling through every front end; returns the answers that were not expected."""
    wrong = []
    for host, kind in spellings:
        for name, front_end, answers in FRONT_ENDS:
            answer = front_end(proxy, host, port)
            if answer is None:
                continue  # no such form of this host on this front end
            status, body = answer
            if status not in answers[kind] or (
                    kind == "invalid" and answers is not SOCKS_ANSWERS
                    and body != "proxy request error: invalid host"):
                wrong.append(f"{name} {host!r}: {status} {body!r} (expected {kind})")
    return wrong


class HostileDestinationTest(unittest.TestCase):
    def setUp(self):
        self.origin = DualStackOrigin()
        self.addCleanup(self.origin.close)

    def test_loopback_spellings_are_denied(self):
        with Proxy(LOOPBACK_DENIED) as proxy:
            wrong = drive(proxy, LOOPBACK_SPELLINGS, self.origin.port)
        self.assertEqual(self.origin.peers, [])
        self.assertEqual(wrong, [])

    def test_unspecified_addresses_are_never_dialled(self):
        with Proxy(LOOPBACK_DENIED) as proxy:
            wrong = drive(proxy, UNSPECIFIED_SPELLINGS, self.origin.port)
        self.assertEqual(self.origin.peers, [])
        self.assertEqual(wrong, [])

    def test_zone_ids_do_not_make_an_address_a_name(self):
        with Proxy(WILDCARD_ONLY) as proxy:
            wrong = drive(proxy, ZONE_SPELLINGS, self.origin.port)
        self.assertEqual(self.origin.peers, [])
        self.assertEqual(wrong, [])

    def test_empty_socks_domain_has_no_addresses(self):
        with Proxy(EVERYTHING_ALLOWED) as proxy:
            self.assertEqual(socks_domain(proxy, "", self.origin.port), (4, ""))
        self.assertEqual(self.origin.peers, [])

    def test_the_origin_is_reachable_when_allowed(self):
        # The table above proves something only if the origin answers where it is allowed.
        with Proxy(EVERYTHING_ALLOWED) as proxy:
            for host in ("127.0.0.1", "::1"):
                self.assertEqual(http1(proxy, host, self.origin.port), (200, "ok"))
                self.assertEqual(socks_address(proxy, host, self.origin.port)[0], 0)
        wait_until(lambda: len(self.origin.peers) == 4, "four connections")


class LoopTest(unittest.TestCase):
    """A destination that is the proxy's own listener is refused at once, with one decision."""

    def test_own_ports_are_refused_through_every_front_end(self):
        log_dir = tempfile.TemporaryDirectory(prefix="tarnel-loop-")
        self.addCleanup(log_dir.cleanup)
        log = os.path.join(log_dir.name, "decisions.jsonl")
        policy = dict(EVERYTHING_ALLOWED, logging={
            "decisionLogPath": windows_path(log) if WINDOWS else log})
        # A small descriptor table bounds the damage when the loop is not caught.
        launcher = () if WINDOWS else ("prlimit", "--nofile=257:257", "--")
        with Proxy(policy, launcher=launcher) as proxy:
            spellings = [("127.0.0.1", "loop"), ("127.0.0.9", "loop"), ("0.0.0.0", "loop"),
                         ("::ffff:127.0.0.1", "loop"), ("::1", "loop"), ("::", "loop")]
            for port in (proxy.http_port, proxy.socks_port):
                self.assertEqual(drive(proxy, spellings, port), [])
            with open(log, encoding="utf-8") as f:
                records = [json.loads(line) for line in f if line.strip()]
            # One decision per request: no request came back in as another.
            self.assertEqual(len(records), 2 * len(spellings) * len(FRONT_ENDS))
            self.assertEqual({r["decision"] for r in records}, {"allow"})
            # Still serving.
            with connect(proxy.socks_port) as conn:
                conn.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(conn, 2), b"\x05\x00")


class StandardErrorTest(unittest.TestCase):
    def test_client_text_reaches_standard_error_escaped(self):
        with Proxy({"deny": ["*.denied.test"]}, extra_env={"SBX_DEBUG": ""}) as proxy:
            name = "a\nsandbox: forged\x1b[2J\x07.denied.test"
            self.assertEqual(socks_domain(proxy, name, 80), (2, ""))
            expected = ("sandbox: SOCKS5 client error: SOCKS policy denied: "
                        "a\\x0asandbox: forged\\x1b[2J\\x07.denied.test:80 denied by policy")
            wait_until(lambda: expected in proxy.stderr_lines(), "the escaped line")
            text = proxy.stderr()
            self.assertNotIn(b"\x1b", text)
            self.assertNotIn(b"\x07", text)
            self.assertFalse(any(line.startswith("sandbox: forged")
                                 for line in proxy.stderr_lines()))


@unittest.skipIf(WINDOWS, "descriptor limits are a POSIX matter")
# Out of descriptors, UBSan's vptr check cannot open the pipe through which it probes memory,
# takes a static error category for a bad object and ends the process: a false report.
@unittest.skipIf(SANITIZED, "run by the plain build")
class DescriptorExhaustionTest(unittest.TestCase):
    def test_accepting_resumes_once_connections_close(self):
        with Proxy(EVERYTHING_ALLOWED, launcher=("prlimit", "--nofile=128:128", "--")) as proxy:
            for port in (proxy.http_port, proxy.socks_port):
                # More idle clients than the proxy has descriptors: the rest wait in the backlog.
                clients = [connect(port) for _ in range(200)]
                wait_until(lambda: proxy.fd_count() >= 120, "the descriptors to run out")
                for conn in clients:
                    conn.close()
                with connect(proxy.socks_port) as conn:
                    conn.sendall(b"\x05\x01\x00")
                    self.assertEqual(recv_exact(conn, 2), b"\x05\x00")
                with connect(proxy.http_port) as conn:
                    conn.sendall(b"GET http://0.0.0.0:1/ HTTP/1.1\r\nConnection: close\r\n\r\n")
                    self.assertTrue(recv_all(conn).startswith(b"HTTP/1.1 400 "))


if __name__ == "__main__":
    unittest.main()
