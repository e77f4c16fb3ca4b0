"""Real clients through the proxy port: curl (plain and tunnelling) and git over http."""
import functools
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from harness import Origin
from proxy_harness import DEADLINE, Proxy, RecordingOrigin

ALLOWED = "127.0.0.2"
DENIED = "127.0.0.3"


def client_env():
    env = dict(os.environ)
    for name in ("NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                 "https_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    return env


def curl(*args):
    return subprocess.run(["curl", "-sS", "--noproxy", "", "--max-time", str(DEADLINE), *args],
                          capture_output=True, env=client_env(), timeout=DEADLINE * 2)


class CurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy({"allow": [ALLOWED]})
        cls.allowed = Origin(ALLOWED, "allowed")
        cls.denied = Origin(DENIED, "denied")

    @classmethod
    def tearDownClass(cls):
        cls.allowed.close()
        cls.denied.close()
        cls.proxy.stop()

    def test_plain_and_tunnelled(self):
        for mode in (["-x", self.proxy.url], ["-p", "-x", self.proxy.url]):
            with self.subTest(mode=mode):
                result = curl(*mode, self.allowed.url)
                self.assertEqual((result.returncode, result.stdout), (0, b"hello from allowed\n"),
                                 result.stderr)

    def test_socks(self):
        for option in ("--socks5", "--socks5-hostname"):
            with self.subTest(option=option):
                proxy = f"127.0.0.1:{self.proxy.socks_port}"
                result = curl(option, proxy, self.allowed.url)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, b"hello from allowed\n"), result.stderr)
                result = curl(option, proxy, self.denied.url)
                self.assertEqual(result.returncode, 97, result.stderr)  # connection not allowed

    def test_denied(self):
        result = curl("-x", self.proxy.url, "-w", "%{http_code}", self.denied.url)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"Blocked by sandbox network policy\n"))
        self.assertTrue(result.stdout.endswith(b"403"))
        result = curl("-p", "-x", self.proxy.url, self.denied.url)
        self.assertEqual(result.returncode, 56)
        self.assertIn(b"403", result.stderr)

    def test_upload_through_proxy(self):
        with RecordingOrigin(ALLOWED) as origin, tempfile.NamedTemporaryFile() as data:
            data.write(os.urandom(3 * 1024 * 1024))
            data.flush()
            result = curl("-x", self.proxy.url, "--data-binary", f"@{data.name}",
                          f"http://{origin.authority}/upload")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(json.loads(result.stdout)["body_length"], 3 * 1024 * 1024)


class GitTest(unittest.TestCase):
    """Clones over dumb http from a static server through the proxy, allowed and denied."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-git-")
        self.addCleanup(shutil.rmtree, self.dir)
        work = os.path.join(self.dir, "work")
        git = functools.partial(subprocess.run, check=True, capture_output=True,
                                env=client_env(), timeout=DEADLINE)
        git(["git", "init", "-q", "-b", "main", work])
        with open(os.path.join(work, "README"), "w") as f:
            f.write("through the proxy\n")
        git(["git", "-C", work, "add", "README"])
        git(["git", "-C", work, "-c", "user.name=t", "-c", "user.email=t@example.test",
             "commit", "-qm", "first"])
        served = os.path.join(self.dir, "served")
        os.mkdir(served)
        git(["git", "clone", "-q", "--bare", work, os.path.join(served, "repo.git")])
        git(["git", "-C", os.path.join(served, "repo.git"), "update-server-info"])
        handler = functools.partial(Quiet, directory=served)
        self.servers = {}
        for host in (ALLOWED, DENIED):
            server = http.server.ThreadingHTTPServer((host, 0), handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.addCleanup(server.server_close)
            self.addCleanup(server.shutdown)
            self.servers[host] = server.server_address[1]

    def clone(self, proxy, host, name):
        target = os.path.join(self.dir, name)
        env = client_env()
        env["GIT_TERMINAL_PROMPT"] = "0"
        result = subprocess.run(
            ["git", "-c", f"http.proxy={proxy.url}", "clone", "-q",
             f"http://{host}:{self.servers[host]}/repo.git", target],
            capture_output=True, env=env, timeout=DEADLINE * 2)
        return result, target

    def test_clone_allowed_then_denied(self):
        with Proxy({"allow": [ALLOWED]}) as proxy:
            result, target = self.clone(proxy, ALLOWED, "allowed")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(target, "README")) as f:
                self.assertEqual(f.read(), "through the proxy\n")
            result, target = self.clone(proxy, DENIED, "denied")
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(b"403", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(target, "README")))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main()
