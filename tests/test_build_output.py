"""`make build` passes the build's own output on, compiler warnings
included, without the lines in which make names every folder it enters and
leaves. Run against stand-ins: a cmake whose build runs one make below
another, as the build CMake generates does, and a package query that finds
everything installed."""
import os
import subprocess

ROOT = os.path.join(os.path.dirname(__file__), "..")
STUBS = {
    "dpkg-query": "echo 'install ok installed'",
    # Configuring does nothing; building runs make in the stub's folder.
    "cmake": '[ "$1" = --build ] || exit 0\ncd "$STUB_DIR" && exec make -f inner.mk',
}
INNER_MAKEFILE = """all:
\t@$(MAKE) -f inner.mk step
step:
\t@echo "stub.cpp:1:1: warning: unused variable 'x'" >&2
\t@echo "[100%] Built target stub"
"""


def test_the_build_shows_its_warnings_without_naming_folders(tmp_path):
    for name, body in STUBS.items():
        stub = tmp_path / name
        stub.write_text("#!/bin/bash\n" + body + "\n")
        stub.chmod(0o755)
    (tmp_path / "inner.mk").write_text(INNER_MAKEFILE)
    env = {name: value for name, value in os.environ.items() if not name.startswith("MAKE")}
    env.update(PATH=f"{tmp_path}:{os.environ['PATH']}", STUB_DIR=str(tmp_path))
    result = subprocess.run(["make", "build"], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "[100%] Built target stub\n"
    assert result.stderr == "stub.cpp:1:1: warning: unused variable 'x'\n"
