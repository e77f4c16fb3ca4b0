"""The proxy child in the normal mode: it ends with the helper that started it, holds none of the
helper's other handles, and gets policies of any size."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (PROXY_GET, RUNNER, WINDOWS, WINE_CACHE, Origin, run_sandbox,
                     sandbox_command, windows_path)
from proxy_harness import DEADLINE, read_line, wait_until

EDITOR_PARENT = os.environ.get("TARNEL_EDITOR_PARENT", "")

# How soon after the helper has ended its proxy child must be gone.
PARENT_GRACE = 1.0


def port_refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def closed_within(port, seconds):
    end = time.monotonic() + seconds
    while not port_refuses(port):
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def proxy_port(url):
    return int(url.rsplit(":", 1)[1])


class ProxyChildLifetime(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-lifetime-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items()
                    if k.upper() not in ("SBX_DEBUG", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                         "NO_PROXY", "TARNEL_SANDBOX_SESSION_ID")}
        self.env["HOME"] = self.dir

    def write_policy(self, network_policy, strict=None):
        document = {"sandbox": {"type": "workspace_readwrite", "cwd": self.dir,
                                "networkAccess": True},
                    "networkPolicy": network_policy}
        if strict is not None:
            document["networkPolicyStrict"] = strict
        path = os.path.join(self.dir, "policy.json")
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    @unittest.skipIf(WINDOWS, "the Windows helper is ended by its editor below")
    def test_proxy_ends_when_the_helper_is_terminated(self):
        path = self.write_policy({"default": "allow"})
        # The command reports its proxy and its own id, then outlives the helper: it is not
        # confined to the helper's lifetime.
        command = ["sh", "-c", 'echo "$HTTP_PROXY $$"; exec sleep 60']
        helper = subprocess.Popen(sandbox_command("--policy", path, "--", *command),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=self.env)
        self.addCleanup(helper.stdout.close)
        line = read_line(helper.stdout, DEADLINE).decode().split()
        port, command_pid = proxy_port(line[0]), int(line[1])
        # Every process the helper started is ended by pid when the test is done.
        children = self.children_of(helper.pid)
        self.addCleanup(self.kill_all, children)
        self.assertIn(command_pid, children)
        self.assertFalse(port_refuses(port), "the proxy serves while the helper runs")

        helper.send_signal(signal.SIGTERM)
        helper.wait(timeout=DEADLINE)
        self.assertTrue(closed_within(port, PARENT_GRACE),
                        "the proxy child still listens after its helper ended")
        os.kill(command_pid, 0)  # the command itself keeps running

    @staticmethod
    def children_of(pid):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
        return found

    @staticmethod
    def kill_all(pids):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    @unittest.skipUnless(WINDOWS, "an editor of the Windows build")
    def test_editor_sees_end_of_file_when_the_helper_is_terminated(self):
        path = self.write_policy({"default": "allow"})
        command = [windows_path(EDITOR_PARENT), "end-parent"]
        # Into a file: a proxy left behind may hold whatever the editor's own output is, and the
        # test waits for the editor to end, not for that output to close.
        output = os.path.join(self.dir, "editor.out")
        with open(output, "wb") as out:
            subprocess.run(
                RUNNER + [EDITOR_PARENT, "run", windows_path(os.environ["TARNEL_SANDBOX"]),
                          "--policy", windows_path(path), "--", *command],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                env=dict(self.env, TARNEL_CACHE=WINE_CACHE), timeout=DEADLINE * 3)
        with open(output, "rb") as out:
            stdout = out.read()
        lines = stdout.decode().splitlines()
        report = [l for l in lines if l.startswith("command: ")]
        fields = dict(f.split("=", 1) for f in (report or ["command: "])[0][9:].split())
        siblings = [s for s in fields.get("siblings", "").split(",") if s]
        # Ends whatever is left of them, so that a failing run leaves nothing behind.
        reaped = subprocess.run(RUNNER + [EDITOR_PARENT, "reap", *siblings],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        self.assertEqual(len(report), 1, stdout)
        self.assertEqual(lines[-1], "editor: exit=9 eof=yes", stdout + reaped.stdout)
        self.assertEqual(len(siblings), 1, "the helper's only other child is its proxy")
        self.assertEqual(reaped.stdout.decode().split(), [siblings[0], "gone"])
        self.assertTrue(closed_within(proxy_port(fields["proxy"]), PARENT_GRACE))

    def test_a_policy_longer_than_any_command_line(self):
        # 100 000 entries, far beyond a Windows command line (32 767 characters) and a Linux
        # argument (128 KiB); the entries that decide come last, so a cut policy shows.
        allowed, denied = Origin("127.0.0.2", "allowed"), Origin("127.0.0.3", "denied")
        self.addCleanup(allowed.close)
        self.addCleanup(denied.close)
        allow = [f"host{i}.example.test" for i in range(49_999)] + ["127.0.0.2"]
        deny = [f"*.blocked{i}.example.test" for i in range(49_999)] + ["127.0.0.3"]
        log_path = os.path.join(self.dir, "decisions.jsonl")
        # Not strict: a policy that does not arrive whole would leave the network open.
        path = self.write_policy({"allow": allow, "deny": deny,
                                  "logging": {"decisionLogPath": log_path}}, strict=False)
        self.assertGreater(os.path.getsize(path), 2_000_000)
        tool = windows_path(PROXY_GET) if WINDOWS else PROXY_GET
        script = (["cmd", "/c", f"{tool} {allowed.url} & {tool} {denied.url}"] if WINDOWS
                  else ["sh", "-c", '"$0" "$1"; "$0" "$2"', tool, allowed.url, denied.url])
        result = run_sandbox("--policy", path, "--", *script, env=self.env, timeout=DEADLINE * 6)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Nothing but the end-of-run note of the one refusal.
        self.assertEqual(result.stderr.replace(b"\r\n", b"\n"),
                         f"sandbox: blocked 1 connection(s): 127.0.0.3:{denied.port} "
                         f"(deny list, rule 127.0.0.3)\n".encode())
        out = result.stdout.replace(b"\r\n", b"\n")
        self.assertRegex(out, rb"^HTTP/1\.[01] 200 OK\n" + allowed.body)
        self.assertIn(b"HTTP/1.1 403 Forbidden", out)
        with open(log_path) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([(r["host"], r["decision"], r["reason"]) for r in records],
                         [("127.0.0.2", "allow", "allow_list"), ("127.0.0.3", "deny", "deny_list")])


if __name__ == "__main__":
    unittest.main()
