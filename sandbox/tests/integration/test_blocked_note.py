"""The note on standard error, at the end of a Proxy run, of the connections the proxy refused."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

from harness import PROXY_GET, WINDOWS, Origin, run_sandbox, windows_path

# Pipelines plain requests on one connection to the HTTP proxy: each names its own denied port.
FLOOD = r"""
import os, socket, sys
count = int(sys.argv[1])
host, port = os.environ["HTTP_PROXY"].rsplit("/", 1)[-1].rsplit(":", 1)
requests = b"".join(b"GET http://127.0.0.3:%d/ HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n" % (1 + i)
                    for i in range(count))
with socket.create_connection((host, int(port)), timeout=60) as s:
    s.sendall(requests)
    seen = b""
    while seen.count(b"HTTP/1.1 403") < count:
        chunk = s.recv(65536)
        if not chunk:
            break
        seen += chunk
print(seen.count(b"HTTP/1.1 403"))
sys.exit(5)
"""


class BlockedNote(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-blocked-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items()
                    if k.upper() not in ("SBX_DEBUG", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                         "NO_PROXY", "TARNEL_SANDBOX_SESSION_ID",
                                         "TARNEL_SANDBOX_QUIET")}
        self.env["HOME"] = self.dir
        self.allowed, self.denied = Origin("127.0.0.2", "allowed"), Origin("127.0.0.3", "denied")
        self.addCleanup(self.allowed.close)
        self.addCleanup(self.denied.close)

    def policy(self, network_access=True, network_policy=None, name="policy.json"):
        document = {"sandbox": {"type": "workspace_readwrite", "cwd": self.dir,
                                "networkAccess": network_access}}
        document["networkPolicy"] = network_policy or {"allow": ["127.0.0.2"], "deny": ["127.0.0.3"]}
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def fetch_all(self, env, policy=None):
        """Fetches the allowed origin, then the denied one, then the denied one again."""
        if WINDOWS:
            tool = windows_path(PROXY_GET)
            script = [f"{tool} {url}" for url in (self.allowed.url, self.denied.url, self.denied.url)]
            command = ["cmd", "/c", " & ".join(script) + " & exit 3"]
        else:
            # HTTP, CONNECT, then SOCKS5 (with the name resolved by the proxy; NO_PROXY is set aside
            # so that the loopback name reaches it).
            script = ('curl -s -o /dev/null "$1"; '
                      'curl -s -p -o /dev/null "$2"; '
                      'curl -s -o /dev/null "$2"; '
                      'curl -s --noproxy "" --socks5-hostname "${SOCKS_PROXY#socks5://}" '
                      '-o /dev/null http://LocalHost.:9/; exit 3')
            command = ["sh", "-c", script, "sh", self.allowed.url, self.denied.url]
        return run_sandbox("--policy", policy or self.policy(), "--", *command, env=env)

    def test_refusals_are_summed_up_once_after_the_command(self):
        result = self.fetch_all(self.env)
        self.assertEqual(result.returncode, 3, result.stderr)
        denied = f"127.0.0.3:{self.denied.port} (deny list, rule 127.0.0.3)"
        if WINDOWS:
            note = f"sandbox: blocked 2 connection(s): {denied}\n"
        else:
            note = f"sandbox: blocked 3 connection(s): {denied}, localhost:9 (not on allow list)\n"
        self.assertEqual(result.stderr.decode().replace("\r\n", "\n"), note)

    def test_quiet_switch_and_runs_without_proxy_print_no_note(self):
        cases = [("quiet", dict(self.env, TARNEL_SANDBOX_QUIET=""), self.policy()),
                 ("deny", self.env, self.policy(network_access=False, name="deny.json")),
                 ("direct", self.env, None)]
        for name, env, policy in cases:
            with self.subTest(name):
                if policy is None:
                    # No network policy: Direct mode, nothing between the command and the origins.
                    policy = os.path.join(self.dir, "direct.json")
                    with open(policy, "w") as f:
                        json.dump({"sandbox": {"type": "workspace_readwrite", "cwd": self.dir,
                                               "networkAccess": True}}, f)
                result = self.fetch_all(env, policy)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertNotIn(b"sandbox: blocked", result.stderr)

    def test_nothing_refused_prints_no_note(self):
        policy = self.policy(network_policy={"allow": ["127.0.0.2", "127.0.0.3", "localhost"]})
        result = self.fetch_all(self.env, policy)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertNotIn(b"sandbox: blocked", result.stderr)

    @unittest.skipIf(WINDOWS, "the flood is a Linux Python program")
    def test_a_flood_of_refusals_ends_with_the_status_and_one_bounded_note(self):
        count = 6000
        result = run_sandbox("--policy", self.policy(), "--", sys.executable, "-c", FLOOD,
                             str(count), env=self.env, timeout=120)
        self.assertEqual(result.returncode, 5, result.stderr)
        self.assertEqual(result.stdout.strip(), str(count).encode())
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr[:2000])
        match = re.fullmatch(r"sandbox: blocked (\d+) connection\(s\): (.*), and (\d+) more",
                             lines[0])
        self.assertIsNotNone(match, lines[0][:2000])
        self.assertEqual(int(match.group(1)), count)
        shown = re.findall(r"127\.0\.0\.3:(\d+) \(deny list, rule 127\.0\.0\.3\)", match.group(2))
        self.assertEqual(shown, [str(port) for port in range(1, 11)])
        self.assertLessEqual(int(match.group(3)), count - 10)


if __name__ == "__main__":
    unittest.main()
