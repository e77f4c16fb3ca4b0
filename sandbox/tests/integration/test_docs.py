"""The documentation under docs/ against the real build: every console session is run and its
output compared, every example file is the one the pages show, the decision log records shown are
the ones the proxy writes, and the Windows import lists are the built files' own.

Marks in the Markdown, each on the line before a fenced block (or a table):
  <!-- doc-test -->            a console session: "$ " lines are run in order by one bash, in a
                               fresh folder that is also HOME, with docs/ and build/linux/ in it
                               and tarnelsandbox on PATH; the lines after each command are its
                               standard output and error. "..." stands for any text within a line,
                               and a line of only "..." for any number of lines.
  <!-- doc-example: FILE -->   the block is docs/examples/FILE byte for byte.
  <!-- doc-record: KIND -->    a decision log record ("allow" or "deny") of the block-list session.
  <!-- doc-imports: FILE -->   the table below lists the DLLs that the Windows FILE imports.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import SANDBOX, WINDOWS, run_sandbox, windows_path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DOCS = os.path.join(ROOT, "docs")
# The build folder (build/linux or build/windows): the helper sits in its sandbox/ folder.
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(SANDBOX)))
# Node cannot load an addon built with a sanitizer; those builds skip the sessions that do.
try:
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        SANITIZED = "-fsanitize" in cache.read()
except OSError:
    SANITIZED = False
PAGES = sorted(os.path.join(DOCS, f) for f in os.listdir(DOCS) if f.endswith(".md")) + [
    os.path.join(ROOT, "README.md")]

# The local origins the sessions name.
ORIGIN_HOST, ORIGIN_PORT, UDP_PORT = "127.0.0.2", 18080, 18053
DEADLINE = 10

MARK = re.compile(r"^(\s*)<!-- doc-([a-z]+)(?:: (\S+))? -->\s*$")


class Block:
    def __init__(self, page, line, kind, arg, lines):
        self.page, self.line, self.kind, self.arg, self.lines = page, line, kind, arg, lines

    def where(self):
        return f"{os.path.relpath(self.page, ROOT)}:{self.line}"

    def text(self):
        return "".join(line + "\n" for line in self.lines)


def marked_blocks(kind=None):
    """Every marked block of every page, in page order."""
    blocks = []
    for page in PAGES:
        with open(page, encoding="utf-8") as f:
            lines = f.read().split("\n")
        i = 0
        while i < len(lines):
            mark = MARK.match(lines[i])
            i += 1
            if not mark:
                continue
            indent, found_kind, arg = mark.group(1), mark.group(2), mark.group(3)
            start = i
            body = []
            if found_kind == "imports":
                while i < len(lines) and lines[i].strip().startswith("|"):
                    body.append(lines[i].strip())
                    i += 1
            else:
                if i >= len(lines) or not lines[i].strip().startswith("```"):
                    raise AssertionError(f"{page}:{start}: a mark must precede a fenced block")
                i += 1
                while i < len(lines) and lines[i].strip() != "```":
                    body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
                    i += 1
                i += 1
            if kind is None or found_kind == kind:
                blocks.append(Block(page, start, found_kind, arg, body))
    return blocks


def session_steps(block):
    """(command, expected output lines) pairs of a console session."""
    steps = []
    for line in block.lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise AssertionError(f"{block.where()}: output before the first command")
    return steps


def expected_pattern(lines):
    parts = []
    for line in lines:
        if line == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(".*?".join(re.escape(piece) for piece in line.split("...")) + r"\n")
    return re.compile("".join(parts))


def run_session(block, extra_env=None):
    """Runs the session's commands in one bash; returns [(command, expected, actual output)]."""
    work = tempfile.mkdtemp(prefix="tarnel-docs-")
    try:
        os.symlink(DOCS, os.path.join(work, "docs"))
        os.mkdir(os.path.join(work, "build"))
        os.symlink(BUILD, os.path.join(work, "build", "linux"))
        env = {k: v for k, v in os.environ.items()
               if k.upper() not in ("SBX_DEBUG", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                    "NO_PROXY", "TARNEL_SANDBOX_SESSION_ID", "CURL_HOME")}
        env.update(HOME=work, LC_ALL="C", PATH=os.path.dirname(os.path.abspath(SANDBOX)) +
                   os.pathsep + os.environ.get("PATH", ""))
        env.update(extra_env or {})
        steps = session_steps(block)
        script = ["__s=0"]
        for n, (command, _) in enumerate(steps):
            # Each command sees the previous one's status in $?.
            script.append(f"printf '\\n@@{n}@@\\n'; (exit $__s); {{ {command}\n}} 2>&1; __s=$?")
        script.append("printf '\\n@@end@@\\n'")
        result = subprocess.run(["bash", "--noprofile", "--norc", "-c", "\n".join(script)],
                                cwd=work, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        output = result.stdout.decode("utf-8", "replace")
        outcomes = []
        for n, (command, expected) in enumerate(steps):
            start = output.index(f"\n@@{n}@@\n") + len(f"\n@@{n}@@\n")
            end = output.index(f"\n@@{n + 1}@@\n" if n + 1 < len(steps) else "\n@@end@@\n", start)
            actual = output[start:end]
            if actual and not actual.endswith("\n"):
                actual += "\n"
            outcomes.append((command, expected, actual))
        return outcomes, work
    except BaseException:
        shutil.rmtree(work, True)
        raise


def wait_for_port(host, port, kind=socket.SOCK_STREAM):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port}")


class UdpEcho:
    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sock.sendto(data, peer)

    def close(self):
        self.stopping = True
        self.thread.join(DEADLINE)
        self.sock.close()


@unittest.skipIf(WINDOWS, "the sessions are Linux shell sessions; the Windows checks are below")
class DocumentedSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The very command the pages name as their local web server.
        cls.served = tempfile.mkdtemp(prefix="tarnel-docs-origin-")
        cls.origin = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", ORIGIN_HOST, str(ORIGIN_PORT)],
            cwd=cls.served, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            wait_for_port(ORIGIN_HOST, ORIGIN_PORT)
            cls.udp = UdpEcho(ORIGIN_HOST, UDP_PORT)
        except BaseException:
            cls.origin.kill()
            cls.origin.wait()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.udp.close()
        cls.origin.terminate()
        cls.origin.wait(DEADLINE)
        shutil.rmtree(cls.served, True)

    def test_every_console_session(self):
        blocks = marked_blocks("test")
        self.assertTrue(blocks)
        for block in blocks:
            with self.subTest(block.where()):
                if SANITIZED and "tarnel_proclist.node" in block.text():
                    self.skipTest("the addon of a sanitizer build does not load in node")
                outcomes, work = run_session(block)
                shutil.rmtree(work, True)
                for command, expected, actual in outcomes:
                    self.assertIsNotNone(
                        expected_pattern(expected).fullmatch(actual),
                        f"{block.where()}: $ {command}\nexpected:\n" + "\n".join(expected) +
                        f"\nactual:\n{actual}")

    def test_decision_records_are_the_proxys_own(self):
        shown = {b.arg: json.loads(b.text()) for b in marked_blocks("record")}
        self.assertEqual(set(shown), {"allow", "deny"})
        session = [b for b in marked_blocks("test")
                   if "block-list.json" in b.text() and "sandbox-decisions.jsonl" in b.text()]
        self.assertTrue(session, "the pages hold the block-list session the records come from")
        outcomes, work = run_session(session[0])
        try:
            with open(os.path.join(work, "sandbox-decisions.jsonl"), encoding="utf-8") as f:
                written = [json.loads(line) for line in f]
        finally:
            shutil.rmtree(work, True)
        by_decision = {r["decision"]: r for r in written}
        for decision, record in shown.items():
            with self.subTest(decision):
                real = by_decision[decision]
                self.assertEqual(list(record), list(real), "same members, same order")
                for key in ("timestamp", "session_id", "pid"):
                    self.assertIs(type(record[key]), type(real[key]), key)
                    record.pop(key)
                    real.pop(key)
                self.assertEqual(record, real)

    def test_example_names_decide_as_annotated(self):
        """The examples' host name entries, with the names resolving to loopback addresses."""
        if shutil.which("unshare") is None:
            self.skipTest("unshare is needed to give the run its own hosts file")
        cases = [
            # example, host, expected status
            ("package-registries.json", "registry.npmjs.org", "200"),
            ("package-registries.json", "files.pythonhosted.org", "200"),
            ("package-registries.json", "pypi.org", "200"),
            ("package-registries.json", "www.npmjs.com", "403"),
            ("block-list.json", "a.b.corp.example.com", "403"),
            ("block-list.json", "corp.example.com", "403"),
            ("block-list.json", "paste.example.net", "403"),
            ("block-list.json", "docs.example.net", "200"),
            ("block-list.json", "private.example.org", "403"),  # resolves into 10.0.0.0/8
        ]
        hosts = "".join(f"{'10.9.9.9' if host == 'private.example.org' else ORIGIN_HOST} {host}\n"
                        for _, host, _ in cases)
        for example, host, status in cases:
            with self.subTest(example=example, host=host):
                work = tempfile.mkdtemp(prefix="tarnel-docs-names-")
                self.addCleanup(shutil.rmtree, work, True)
                with open(os.path.join(work, "hosts"), "w") as f:
                    f.write("127.0.0.1 localhost\n" + hosts)
                shutil.copy(os.path.join(DOCS, "examples", example), os.path.join(work, "p.json"))
                # Every name the run looks up is in this hosts file: nothing leaves loopback.
                script = ("mount --bind hosts /etc/hosts && exec \"$0\" --policy p.json -- "
                          f"curl -sS -o /dev/null -w '%{{http_code}}' http://{host}:{ORIGIN_PORT}/")
                env = dict(os.environ, HOME=work)
                for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                             "https_proxy", "all_proxy", "no_proxy"):
                    env.pop(name, None)
                result = subprocess.run(["unshare", "-m", "sh", "-c", script, SANDBOX], cwd=work,
                                        env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=60)
                self.assertEqual(result.stdout.decode(), status, result.stderr.decode())


class DocumentedFiles(unittest.TestCase):
    def test_examples_are_the_files_shown(self):
        shown = {b.arg: b for b in marked_blocks("example")}
        on_disk = sorted(os.listdir(os.path.join(DOCS, "examples")))
        self.assertEqual(sorted(shown), on_disk, "every example file is shown, once")
        for name, block in shown.items():
            with self.subTest(name):
                with open(os.path.join(DOCS, "examples", name), encoding="utf-8") as f:
                    self.assertEqual(block.text(), f.read(), block.where())
                if name.endswith(".json"):
                    json.loads(block.text())

    @unittest.skipUnless(WINDOWS, "the import lists are those of the Windows build")
    def test_windows_imports_are_the_ones_listed(self):
        files = {"tarnelsandbox.exe": SANDBOX,
                 "tarnel_proclist.node": os.path.join(BUILD, "proclist", "tarnel_proclist.node")}
        listed = {b.arg: b for b in marked_blocks("imports")}
        self.assertEqual(set(listed), set(files))
        for name, path in files.items():
            with self.subTest(name):
                dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path],
                                      capture_output=True, check=True, timeout=60).stdout.decode()
                imported = re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)
                rows = [re.sub(r"[|`\s]", "", row) for row in listed[name].lines[2:]]
                self.assertEqual(sorted(rows), sorted(set(imported)), listed[name].where())


@unittest.skipUnless(WINDOWS, "the notes for Windows users are about CreateProcessW and cmd.exe")
class WindowsNotes(unittest.TestCase):
    """The notes of docs/windows.md, tried with a batch file in the helper's current folder (where
    CreateProcessW looks first)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-docs-win-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "tool.cmd"), "wb") as f:
            f.write(b"@echo off\r\necho args: %*\r\n")
        self.env = {k: v for k, v in os.environ.items() if k.upper() != "SBX_DEBUG"}

    def run_tool(self, *command):
        policy = os.path.join(self.dir, "policy.json")
        with open(policy, "w") as f:
            json.dump({"sandbox": {"type": "insecure_none"}}, f)
        return run_sandbox("--policy", windows_path(policy), "--", *command, env=self.env,
                           cwd=self.dir)

    def test_a_batch_file_needs_its_extension(self):
        bare = self.run_tool("tool", "x")
        self.assertEqual(bare.returncode, 1)
        self.assertIn(b"Error: Failed to apply sandbox: CreateProcessW failed: 2", bare.stderr)
        named = self.run_tool("tool.cmd", "x")
        self.assertEqual((named.returncode, named.stdout.strip()), (0, b"args: x"), named.stderr)

    def test_cmd_interprets_a_batch_files_arguments(self):
        result = self.run_tool("tool.cmd", "a&echo.injected", "%OS%")
        self.assertEqual(result.returncode, 0, result.stderr)
        # Unquoted, "&" ends the batch file's command and starts another; %OS% is expanded.
        self.assertEqual(result.stdout.decode().splitlines(), ["args: a", "injected Windows_NT"])


if __name__ == "__main__":
    unittest.main()
