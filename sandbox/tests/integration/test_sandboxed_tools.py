"""Real tools run by the sandbox in Deny and Proxy mode: curl, wget, git, Node and ssh stay off the
network except through the proxy child; the stand-in's PATH and shims work from a POSIX shell; the
command log keeps one record per line; launch failures say what failed."""
import functools
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import WINDOWS, WINE_CACHE, run_sandbox, wine_profile_dir

ALLOWED = "127.0.0.2"
DENIED = "127.0.0.3"
DEADLINE = 10
NODE = os.path.join(WINE_CACHE, "node-linux", "bin", "node")
PROXY_NAMES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
               "all_proxy", "no_proxy", "SBX_DEBUG", "TARNEL_SANDBOX_SESSION_ID", "GIT_ALLOW_PROTOCOL",
               "NODE_USE_ENV_PROXY", "GIT_SSH_COMMAND")


class Listener:
    """A TCP listener that counts the connections it accepts and closes each at once."""

    def __init__(self, host):
        self.sock = socket.create_server((host, 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class StaticServer:
    """Serves a folder over HTTP on a loopback address and counts the requests it answers."""

    def __init__(self, host, folder):
        owner = self

        class Counting(Quiet):
            def do_GET(self):
                owner.requests += 1
                super().do_GET()

        self.requests = 0
        self.server = http.server.ThreadingHTTPServer(
            (host, 0), functools.partial(Counting, directory=folder))
        self.port = self.server.server_address[1]
        self.url = f"http://{host}:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipIf(WINDOWS, "Linux clients; the Windows child's variables are checked under Wine "
                          "in the unit tests and test_normal_mode")
class SandboxedTools(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items() if k not in PROXY_NAMES}
        self.env["HOME"] = self.dir
        self.env["GIT_TERMINAL_PROMPT"] = "0"
        site = os.path.join(self.dir, "site")
        os.mkdir(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("hello from the origin\n")
        self.make_repo(site)
        self.servers = {}
        for host in (ALLOWED, DENIED):
            server = StaticServer(host, site)
            self.addCleanup(server.close)
            self.servers[host] = server

    def make_repo(self, site):
        work = os.path.join(self.dir, "work")
        git = functools.partial(subprocess.run, check=True, capture_output=True, timeout=DEADLINE)
        git(["git", "init", "-q", "-b", "main", work])
        with open(os.path.join(work, "README"), "w") as f:
            f.write("sandboxed clone\n")
        git(["git", "-C", work, "add", "README"])
        git(["git", "-C", work, "-c", "user.name=t", "-c", "user.email=t@example.test",
             "commit", "-qm", "first"])
        self.bare = os.path.join(site, "repo.git")
        git(["git", "clone", "-q", "--bare", work, self.bare])
        git(["git", "-C", self.bare, "update-server-info"])

    def policy(self, network):
        """A policy file: network "deny" (no access) or "proxy" (allow ALLOWED, deny DENIED)."""
        sandbox = {"type": "workspace_readwrite", "cwd": self.dir,
                   "networkAccess": network == "proxy"}
        document = {"sandbox": sandbox}
        if network == "proxy":
            document["networkPolicy"] = {"allow": [ALLOWED], "deny": [DENIED]}
        path = os.path.join(self.dir, f"policy-{network}.json")
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def run_in(self, network, *command, env=None):
        return run_sandbox("--policy", self.policy(network), "--", *command,
                           env=env or self.env, timeout=DEADLINE * 6)

    def test_deny_ignores_a_proxy_already_in_the_environment(self):
        # The user's own proxy, and a bypass list that would send everything straight out.
        user_proxy = Listener(ALLOWED)
        self.addCleanup(user_proxy.close)
        proxy_url = f"http://{ALLOWED}:{user_proxy.port}"
        origin = self.servers[DENIED]
        url = origin.url
        clone_target = os.path.join(self.dir, "clone")
        fetch = ("fetch(process.argv[1]).then(r => r.text()).then(t => console.log(t),"
                 " e => { console.error(String(e.cause || e)); process.exit(1); })")
        every_proxy = {name: proxy_url for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                      "http_proxy", "https_proxy", "all_proxy")}
        cases = [
            ("curl, upper and lower case", every_proxy,
             ["curl", "-sS", "--max-time", str(DEADLINE), url]),
            ("curl, bypass everything", {"NO_PROXY": "*", "no_proxy": "*"},
             ["curl", "-sS", "--max-time", str(DEADLINE), url]),
            ("wget", {"http_proxy": proxy_url},
             ["wget", "-q", "-O", "-", f"--timeout={DEADLINE}", "--tries=1", url]),
            ("git", every_proxy, ["git", "clone", "-q", url + "repo.git", clone_target]),
            # http allowed by the user's own transport list: the proxy variables still hold.
            ("git, http allowed", dict(every_proxy, GIT_ALLOW_PROTOCOL="http"),
             ["git", "clone", "-q", url + "repo.git", clone_target]),
        ]
        if os.path.exists(NODE):
            cases.append(("node", every_proxy, [NODE, "-e", fetch, url]))
        for name, variables, command in cases:
            with self.subTest(name):
                result = self.run_in("deny", *command, env=dict(self.env, **variables))
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertNotIn(b"hello from the origin", result.stdout)
                self.assertEqual((user_proxy.accepted, origin.requests), (0, 0), result.stderr)
                self.assertFalse(os.path.exists(clone_target))

    def test_git_transports(self):
        daemon = Listener(ALLOWED)  # stands for a git daemon or an ssh server
        self.addCleanup(daemon.close)
        marker = os.path.join(self.dir, "ext-ran")
        server = self.servers[ALLOWED]
        cases = [
            # network, URL, error text or None for a clone that works
            ("proxy", f"git://{ALLOWED}:{daemon.port}/repo.git", b"transport 'git' not allowed"),
            ("proxy", f"ssh://git@{ALLOWED}:{daemon.port}/repo.git",
             b"transport 'ssh' not allowed"),
            ("proxy", f"ext::sh -c touch% {marker}", b"transport 'ext' not allowed"),
            ("proxy", "file://" + self.bare, None),
            ("proxy", server.url + "repo.git", None),
            ("deny", f"git://{ALLOWED}:{daemon.port}/repo.git", b"transport 'git' not allowed"),
            ("deny", server.url + "repo.git", b"transport 'http' not allowed"),
            ("deny", "file://" + self.bare, None),
        ]
        for index, (network, url, error) in enumerate(cases):
            with self.subTest(network=network, url=url):
                target = os.path.join(self.dir, f"clone-{index}")
                result = self.run_in(network, "git", "clone", "-q", url, target)
                readme = os.path.join(target, "README")
                if error is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with open(readme) as f:
                        self.assertEqual(f.read(), "sandboxed clone\n")
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(error, result.stderr)
                    self.assertFalse(os.path.exists(readme))
        self.assertEqual(daemon.accepted, 0)
        self.assertFalse(os.path.exists(marker))
        self.assertGreater(server.requests, 0, "the http clone went through the proxy child")

    @unittest.skipUnless(os.path.exists(NODE), "scripts/bootstrap installs Linux node 24")
    def test_node_fetch_and_http_go_through_the_proxy_child(self):
        # One line per client: its status, or its innermost error. fetch tunnels http:// too
        # (CONNECT), so a refused tunnel reaches it as an error naming the proxy's 403.
        script = """
const url = process.argv[1];
const innermost = e => (e.cause ? innermost(e.cause) : e.message);
fetch(url).then(r => console.log('fetch', r.status), e => console.log('fetch error', innermost(e)))
  .then(() => require('http').get(url, r => { console.log('http', r.statusCode); r.resume(); })
  .on('error', e => console.log('http error', innermost(e))));
"""
        cases = [
            ("proxy", ALLOWED, "fetch 200\nhttp 200\n", 2),
            ("proxy", DENIED, "fetch error Proxy response (403) !== 200 when HTTP Tunneling\n"
                              "http 403\n", 0),
            ("deny", ALLOWED, "fetch error connect ECONNREFUSED 127.0.0.1:9\n"
                             "http error connect ECONNREFUSED 127.0.0.1:9\n", 0),
        ]
        for network, host, expected, requests in cases:
            with self.subTest(network=network, host=host):
                before = self.servers[host].requests
                result = self.run_in(network, NODE, "-e", script, self.servers[host].url)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), expected)
                self.assertEqual(self.servers[host].requests - before, requests)

    def test_first_path_entry_survives(self):
        tools = os.path.join(self.dir, "venv", "bin")
        os.makedirs(tools)
        tool = os.path.join(tools, "tarnel-venv-tool")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho found in the first entry\n")
        os.chmod(tool, 0o755)
        env = dict(self.env, PATH=f"{tools}:/usr/bin:/bin")
        for network in ("deny", "proxy"):
            with self.subTest(network=network):
                result = self.run_in(network, "sh", "-c", 'tarnel-venv-tool; echo "$PATH"', env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                deny_bin = os.path.join(self.dir, ".sbx-denybin")
                self.assertEqual(result.stdout.decode(),
                                 f"found in the first entry\n{deny_bin}:{tools}:/usr/bin:/bin\n")

    def test_ssh_and_scp_are_blocked_by_the_shims(self):
        server = Listener(ALLOWED)
        self.addCleanup(server.close)
        port = str(server.port)
        cases = [
            (["ssh", "-o", "BatchMode=yes", "-p", port, ALLOWED, "true"], b"ssh: blocked"),
            (["scp", "-o", "BatchMode=yes", "-P", port, f"{ALLOWED}:x", self.dir], b"scp: blocked"),
            # git's own ssh command, with ssh allowed by the user's transport list.
            (["env", "GIT_ALLOW_PROTOCOL=ssh", "git", "clone", "-q",
              f"ssh://git@{ALLOWED}:{port}/repo.git", os.path.join(self.dir, "ssh-clone")],
             b"ssh: blocked"),
        ]
        for network in ("deny", "proxy"):
            for command, message in cases:
                with self.subTest(network=network, command=command[0]):
                    # Through a shell, as a user's script would find them.
                    result = self.run_in(network, "sh", "-c", '"$@"', "sh", *command)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(message + b" by the sandbox\n", result.stderr)
        self.assertEqual(server.accepted, 0)

    def test_launch_failures_say_what_failed(self):
        plain = os.path.join(self.dir, "plain.txt")
        with open(plain, "w") as f:
            f.write("not a program\n")
        missing_dir = os.path.join(self.dir, "missing")
        cases = [
            (self.dir, ["tarnel-no-such-cmd"],
             "spawn failed: tarnel-no-such-cmd: No such file or directory"),
            (self.dir, [plain], f"spawn failed: {plain}: Permission denied"),
            (missing_dir, ["true"],
             f"spawn failed: working directory {missing_dir}: No such file or directory"),
        ]
        for cwd, command, message in cases:
            with self.subTest(command=command, cwd=cwd):
                path = os.path.join(self.dir, "policy.json")
                with open(path, "w") as f:
                    json.dump({"sandbox": {"type": "workspace_readwrite", "cwd": cwd,
                                           "networkAccess": True}}, f)
                result = run_sandbox("--policy", path, "--", *command, env=self.env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 f"Error: Failed to apply sandbox: {message}\n")


class CommandLog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-log-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items() if k not in PROXY_NAMES}
        self.env["HOME"] = self.dir
        profile = wine_profile_dir() if WINDOWS else self.dir
        self.log = os.path.join(profile, ".tarnel-sandbox", "sandbox_commands.qarn.log")

    def test_an_argument_cannot_forge_a_record(self):
        path = os.path.join(self.dir, "policy.json")
        with open(path, "w") as f:
            json.dump({"sandbox": {"type": "insecure_none"}}, f)
        forged = "x\nSUCCESS: rm -rf /\r\tz\x1b"
        # The argument reaches the command untouched; only the log escapes it.
        command = (["cmd", "/c", "exit 0", forged] if WINDOWS
                   else ["sh", "-c", 'printf %s "$1"', "sh", forged])
        offset = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        result = run_sandbox("--policy", path, "--", *command, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        if not WINDOWS:
            self.assertEqual(result.stdout.decode(), forged)
        with open(self.log, "rb") as f:
            f.seek(offset)
            lines = f.read().decode().split("\n")
        summary = " ".join(command[:-1]) + " x\\nSUCCESS: rm -rf /\\r\\tz\\x1b"
        self.assertEqual(lines, [f"START: {summary}", f"SUCCESS: {summary}", ""])


if __name__ == "__main__":
    unittest.main()
