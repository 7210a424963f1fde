"""The dependency installer, run against stand-ins for the package tools."""
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "scripts", "install-deps.sh")
LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"

# Each stand-in reads its behaviour from the environment and logs its calls.
STUBS = {
    "dpkg-query": "exit 1",  # nothing is installed
    "id": "echo 0",  # root: no sudo
    "sleep": 'echo "sleep $*" >> "$CALLS"',
    "apt-get": """
echo "apt-get $*" >> "$CALLS"
mapfile -t calls < <(grep "^apt-get" "$CALLS")
if [ "${#calls[@]}" -le "${LOCKED_CALLS:-0}" ]; then echo "$LOCKED_MESSAGE" >&2; exit 100; fi
if [ -n "${FAILURE:-}" ]; then echo "$FAILURE" >&2; exit 100; fi
exit 0
""",
}


def test_the_script_parses():
    subprocess.run(["bash", "-n", SCRIPT], check=True)


@pytest.fixture
def run_installer(tmp_path):
    for name, body in STUBS.items():
        path = tmp_path / name
        path.write_text("#!/bin/bash\n" + body)
        path.chmod(0o755)
    calls = tmp_path / "calls"

    def run(command=("bash", SCRIPT), **env):
        calls.write_text("")
        result = subprocess.run(
            command, capture_output=True, text=True,
            env={**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}", "CALLS": str(calls),
                 "LOCKED_MESSAGE": LOCKED, **env})
        return result, calls.read_text().splitlines()
    return run


def test_apt_get_waits_for_the_dpkg_lock_itself(run_installer):
    result, calls = run_installer()
    assert result.returncode == 0
    assert calls[0] == "apt-get -o DPkg::Lock::Timeout=600 update"
    assert calls[1].startswith("apt-get -o DPkg::Lock::Timeout=600 install -y python3-torch")
    assert len(calls) == 2


def test_a_held_lock_is_waited_for_and_then_the_install_goes_on(run_installer):
    result, calls = run_installer(LOCKED_CALLS="2")
    assert result.returncode == 0
    assert calls[:5] == ["apt-get -o DPkg::Lock::Timeout=600 update", "sleep 10"] * 2 + [
        "apt-get -o DPkg::Lock::Timeout=600 update"]
    assert calls[5].startswith("apt-get -o DPkg::Lock::Timeout=600 install")
    assert "Another package installation holds the lock above; trying again in 10 s (2 of 60)" in result.stdout


# The retry loop on its own, with three retries instead of sixty.
RETRYING = ("bash", "-c", f"source {SCRIPT}; retries=3; apt_get update")


@pytest.mark.parametrize("command, env, apt_calls, sleeps", [
    (RETRYING, {"LOCKED_CALLS": "1000"}, 4, 3),  # the lock is never released: bounded
    (("bash", SCRIPT), {"FAILURE": "E: Unable to locate package python3-torch"}, 1, 0),  # no retry
])
def test_failures_end_the_install_with_apt_gets_status(run_installer, command, env, apt_calls, sleeps):
    result, calls = run_installer(command, **env)
    assert result.returncode == 100
    assert sum(call.startswith("apt-get") for call in calls) == apt_calls
    assert calls.count("sleep 10") == sleeps
