"""Shared pieces of the integration tests: how to start tarnelsandbox (natively or under Wine)."""
import os
import subprocess

SANDBOX = os.environ["TARNEL_SANDBOX"]
RUNNER = [r for r in [os.environ.get("TARNEL_RUNNER", "")] if r]
WINDOWS = os.environ.get("TARNEL_WINDOWS", "0") in ("1", "ON", "TRUE", "true")


def _sanitized():
    """Whether the binary under test was built with a sanitizer (its build folder's cache says)."""
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(SANDBOX))),
                         "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as f:
            return "-fsanitize" in f.read()
    except OSError:
        return False


SANITIZED = _sanitized()


PROXY_GET = os.environ.get("TARNEL_PROXY_GET", "")


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it to Windows programs."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sandbox_command(*args):
    return RUNNER + [SANDBOX, *args]


# The Wine wrapper finds its prefix under $HOME; tests that give the sandbox another HOME must
# not make it create a new prefix.
WINE_CACHE = os.environ.get("TARNEL_CACHE", os.path.expanduser("~/.cache/tarnel"))


def run_sandbox(*args, env=None, timeout=60, **kwargs):
    """Runs tarnelsandbox to completion; stdout and stderr are captured as bytes."""
    if env is not None and RUNNER:
        env = dict(env, TARNEL_CACHE=WINE_CACHE)
    return subprocess.run(sandbox_command(*args), env=env, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True, **kwargs)


def wine_profile_dir():
    """The Wine prefix's user profile folder as a Linux path (C:\\users\\<user>)."""
    import getpass
    prefix = os.environ.get("TARNEL_WINEPREFIX", os.path.join(WINE_CACHE, "wineprefix"))
    return os.path.join(prefix, "drive_c", "users", getpass.getuser())


class Origin:
    """A small HTTP origin on a loopback address, answering every GET with its name."""

    def __init__(self, host, name):
        import http.server
        import threading
        body = f"hello from {name}\n".encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        family_server = http.server.ThreadingHTTPServer
        if ":" in host:
            import socket

            class V6Server(http.server.ThreadingHTTPServer):
                address_family = socket.AF_INET6
            family_server = V6Server
        self.server = family_server((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://{'[' + host + ']' if ':' in host else host}:{self.port}/"
        self.body = body
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
