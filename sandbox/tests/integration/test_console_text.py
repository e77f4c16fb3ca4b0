"""Error lines on a console: the Windows build writes them as text, not as bytes that the console
would read in its own (OEM) code page."""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time
import unittest

from harness import WINDOWS, WINE_CACHE, sandbox_command

DEADLINE = 60.0


def run_on_terminal(args, env):
    """Runs the command with a terminal as its standard streams (Wine gives a Windows program a
    console there); returns what reached the terminal, without control sequences and CRs."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 500, 0, 0))
    process = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    output = b""
    end = time.monotonic() + DEADLINE
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal's last writer is gone
                    break
                if not data:
                    break
                output += data
            elif process.poll() is not None:
                break
    finally:
        os.close(master)
        process.wait(timeout=DEADLINE)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", b"", output).decode()


@unittest.skipUnless(WINDOWS, "a Windows console")
class ConsoleText(unittest.TestCase):
    def test_error_line_with_non_ascii_text(self):
        env = dict(os.environ, LC_ALL="C.UTF-8", TARNEL_CACHE=WINE_CACHE)
        env.pop("SBX_DEBUG", None)
        # Characters of the Basic Multilingual Plane: Wine's terminal console shows each half of a
        # surrogate pair on its own.
        cases = ["C:\\tarnel-é\\policy.json", "C:\\tarnel-日本語\\policy.json",
                 "C:\\tarnel-ж ü\\policy.json"]
        for path in cases:
            with self.subTest(path=path):
                text = run_on_terminal(sandbox_command("--policy", path, "--", "x"), env)
                self.assertIn(f"Error: Failed to read policy file {path}: ", text)


if __name__ == "__main__":
    unittest.main()
