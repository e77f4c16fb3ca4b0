"""The proxy-only mode's start-up: the readiness line, its failure forms, the listeners, the
debug events and the decision log records of each path."""
import errno
import fcntl
import json
import os
import re
import socket
import tempfile
import unittest

from harness import WINDOWS, windows_path
from proxy_harness import Proxy, connect, exchange, run_proxy_to_end, wait_until


class StartupTest(unittest.TestCase):
    def test_ready_line_and_listeners(self):
        with Proxy("{}") as proxy:
            self.assertRegex(proxy.line, rb"^OK [1-9][0-9]* [1-9][0-9]*\n$")
            self.assertNotEqual(proxy.http_port, proxy.socks_port)
            # Served right after the line; default deny refuses everything.
            response = exchange(proxy.http_port, b"GET http://127.0.0.2/ HTTP/1.1\r\n\r\n")
            self.assertEqual(response.status, 403)
            connect(proxy.socks_port).close()
            for port in (proxy.http_port, proxy.socks_port):
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.2", port), timeout=5).close()
            # The SOCKS5 connection closed before its greeting is the only complaint.
            wait_until(lambda: proxy.stderr(), "the SOCKS5 error line")
            self.assertEqual(proxy.stderr().replace(b"\r\n", b"\n"),
                             b"sandbox: SOCKS5 client error: SOCKS IO error: early eof\n")

    def test_start_up_failures(self):
        cases = [
            ('{"version": 2}',
             b"ERR proxy_policy_error__policy_validation_error__unsupported_policy_version_2_\n",
             b"Error: Failed to start proxy: proxy policy error: policy validation error "
             b"(unsupported policy version 2)\n"),
            ("not json", b"ERR proxy_policy_error__policy_parse_error__", None),
        ]
        for text, stdout, stderr in cases:
            with self.subTest(policy=text):
                result = run_proxy_to_end(text)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stdout.startswith(stdout), result.stdout)
                self.assertEqual(result.stdout.count(b"\n"), 1)
                if stderr is not None:
                    # Standard error is a text stream: Windows ends its lines with "\r\n".
                    self.assertEqual(result.stderr.replace(b"\r\n", b"\n"), stderr)

    def test_entries_compile_as_validated(self):
        # Valid entries whose normalized text would not read back as the same pattern.
        policy = json.dumps({"version": 1, "deny": [":.", "HTTPS:./x", "http://127.0.0.2/"],
                             "allow": ["127.0.0.3"]})
        with Proxy(policy) as proxy:
            for host, status in (("127.0.0.2", 403), ("127.0.0.3", 502)):
                response = exchange(proxy.http_port,
                                    f"CONNECT {host}:9 HTTP/1.1\r\n\r\n".encode())
                self.assertEqual(response.status, status, host)

    def test_missing_policy(self):
        result = run_proxy_to_end(None, args=[])
        self.assertEqual((result.returncode, result.stdout), (1, b"ERR missing_policy\n"))


class DecisionLogTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "decisions.jsonl")

    def tearDown(self):
        self.dir.cleanup()

    def policy(self, **extra):
        log_path = windows_path(self.path) if WINDOWS else self.path
        return {"allow": ["127.0.0.2"], "logging": {"decisionLogPath": log_path}, **extra}

    def records(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_debug_events_only_with_sbx_debug(self):
        with Proxy(self.policy(), session_id="abc", extra_env={"SBX_DEBUG": ""}) as proxy:
            messages = [r["message"] for r in wait_until(
                lambda: len(self.records()) >= 2 and self.records(), "two debug events")]
            self.assertEqual(messages, [
                "proxy server starting (session_id=abc, allow_rules=1, deny_rules=0)",
                f"proxy server ready (http_port={proxy.http_port}, "
                f"socks_port={proxy.socks_port})"])
        with Proxy(self.policy(), session_id="abc") as proxy:
            exchange(proxy.http_port, b"GET http://127.0.0.3/ HTTP/1.1\r\n\r\n")
            # The decision reaches the log from the log's own thread.
            records = wait_until(lambda: len(self.records()) >= 3 and self.records(), "a decision")
            self.assertEqual([r.get("event") for r in records][2:], [None])

    def test_each_path_logs_its_protocol(self):
        with Proxy(self.policy()) as proxy:
            requests = [b"GET http://127.0.0.3/ HTTP/1.1\r\n\r\n",
                        b"GET https://127.0.0.2/ HTTP/1.1\r\n\r\n",
                        b"CONNECT 127.0.0.3:9 HTTP/1.1\r\n\r\n"]
            for request in requests:
                self.assertEqual(exchange(proxy.http_port, request).status, 403)
            records = wait_until(lambda: len(self.records()) == 3 and self.records(),
                                 "three decisions")
            self.assertEqual([(r["protocol"], r["port"], r["decision"], r["reason"])
                              for r in records],
                             [("http", 80, "deny", "allow_list"),
                              ("https", 443, "deny", "unsupported_protocol"),
                              ("connect", 9, "deny", "allow_list")])
            # No lookup for a scheme that is refused anyway.
            self.assertEqual(records[1]["resolved_ips"], [])

    @unittest.skipIf(WINDOWS, "/dev/full is a Linux device")
    def test_unwritable_log_does_not_stop_decisions(self):
        policy = self.policy()
        policy["logging"]["decisionLogPath"] = "/dev/full"
        with Proxy(policy) as proxy:
            for _ in range(2):
                self.assertEqual(exchange(proxy.http_port,
                                          b"GET http://127.0.0.3/ HTTP/1.1\r\n\r\n").status, 403)
            lines = wait_until(lambda: len(proxy.stderr_lines()) >= 2 and proxy.stderr_lines(),
                               "the write failure lines")
            self.assertEqual(set(lines), {"sandbox: failed to write network decision log entry"})



@unittest.skipIf(WINDOWS, "named pipes in the file system are a POSIX thing")
class DecisionLogPipeTest(unittest.TestCase):
    """A decision log that is a pipe: its reader may go away or stop reading, and the proxy must
    go on answering on both ports."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "decisions.fifo")
        os.mkfifo(self.path)
        # The proxy opens the log for writing at start; a reader must be there by then.
        self.reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def tearDown(self):
        if self.reader is not None:
            os.close(self.reader)
        self.dir.cleanup()

    def proxy(self):
        return Proxy({"allow": ["127.0.0.2"], "logging": {"decisionLogPath": self.path}})

    def assert_answers(self, proxy, host=b"127.0.0.3"):
        response = exchange(proxy.http_port, b"GET https://" + host + b"/ HTTP/1.1\r\n\r\n")
        self.assertEqual(response.status, 403)
        with connect(proxy.socks_port) as conn:
            conn.sendall(b"\x05\x01\x00")
            self.assertEqual(conn.recv(2), b"\x05\x00")

    def test_reader_gone(self):
        with self.proxy() as proxy:
            os.close(self.reader)
            self.reader = None
            for _ in range(3):
                self.assert_answers(proxy)
            wait_until(lambda: "sandbox: failed to write network decision log entry"
                       in proxy.stderr_lines(), "the write failure line")
            self.assertIsNone(proxy.process.poll())

    def test_reader_stalled_then_drained(self):
        # The smallest pipe the system allows, and records of about 16 KiB (the host is logged
        # twice), so that a few hundred decisions overflow the pipe and the log's queue.
        fcntl.fcntl(self.reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        host = b"h" * 8192
        decisions = 2 * 4 * 1024 * 1024 // (16 * 1024) + 64
        with self.proxy() as proxy:
            for _ in range(decisions):
                self.assert_answers(proxy, host)
            self.assertIsNone(proxy.process.poll())

            # The reader comes back, with room to take the rest quickly.
            fcntl.fcntl(self.reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
            data = b""
            records = []

            def drained():
                nonlocal data
                while True:
                    try:
                        chunk = os.read(self.reader, 1 << 16)
                    except OSError as e:
                        if e.errno != errno.EAGAIN:
                            raise
                        break
                    if not chunk:
                        break
                    data += chunk
                *lines, data = data.split(b"\n")
                records.extend(json.loads(line) for line in lines)
                decided = sum(1 for r in records if "decision" in r)
                dropped = sum(r["count"] for r in records if r.get("event") == "dropped")
                return decided + dropped >= decisions and (decided, dropped)

            decided, dropped = wait_until(drained, "every decision written or counted")
            self.assertEqual(decided + dropped, decisions)
            self.assertGreater(dropped, 0)
            self.assertGreater(decided, 0)
            counted = [r for r in records if r.get("event") == "dropped"]
            self.assertEqual(list(counted[0]), ["event", "timestamp", "session_id", "pid", "count"])
            self.assertEqual(counted[0]["session_id"], proxy.session_id)
            self.assertTrue(all(r["host"] == host.decode() for r in records if "decision" in r))


class SessionIdTest(unittest.TestCase):
    def test_own_session_id_without_environment(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "log.jsonl")
            policy = {"logging": {"decisionLogPath": windows_path(path) if WINDOWS else path}}
            with Proxy(policy, session_id=None, extra_env={"SBX_DEBUG": "1"}):
                wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0, "a record")
                with open(path, encoding="utf-8") as f:
                    message = json.loads(f.readline())["message"]
            self.assertRegex(message, r"^proxy server starting \(session_id=sbx-[1-9][0-9]*-"
                                      r"[1-9][0-9]*, ")


if __name__ == "__main__":
    unittest.main()
