"""Shared pieces of the integration tests: how to start tarnelsandbox (natively or under Wine)."""
import os
import subprocess

SANDBOX = os.environ["TARNEL_SANDBOX"]
RUNNER = [r for r in [os.environ.get("TARNEL_RUNNER", "")] if r]
WINDOWS = os.environ.get("TARNEL_WINDOWS", "0") in ("1", "ON", "TRUE", "true")


def sandbox_command(*args):
    return RUNNER + [SANDBOX, *args]


def run_sandbox(*args, env=None, timeout=60, **kwargs):
    """Runs tarnelsandbox to completion; stdout and stderr are captured as bytes."""
    return subprocess.run(sandbox_command(*args), env=env, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
