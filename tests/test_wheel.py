"""What a user installs: the binary wheels and the sdist that
scripts/wheels.sh makes, each installed into a fresh venv of its
interpreter, with nothing compiled on the way for a wheel.

CPython 3.14 and 3.15 run inside the Debian sid root (scripts/sid_root.sh):
their venvs are made and used there, under this session's temporary folder,
which is the machine's /tmp at the same path inside the root.

scripts/test.sh runs this module last, with ORVEKSDK_DIST naming the folder
wheels.sh filled; the suite's runs on each stack leave it out."""
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DIST = os.environ.get("ORVEKSDK_DIST")
VERSION = "0.1.0"
PYTHONS = ("3.12", "3.13", "3.14", "3.15")

pytestmark = [
    pytest.mark.normal_build,
    pytest.mark.skipif(not DIST, reason="tests what scripts/wheels.sh made: scripts/test.sh "
                                        "runs it after wheels.sh, with ORVEKSDK_DIST"),
]

# Each interpreter's pins of today's releases, and the pinned line's (3.12 only).
CONSTRAINTS = {("latest", "3.12"): "constraints-latest.txt",
               ("latest", "3.13"): "constraints-latest-py313.txt",
               ("latest", "3.14"): "constraints-latest-py314.txt",
               ("latest", "3.15"): "constraints-latest-py315.txt",
               ("pinned", "3.12"): "constraints.txt"}
# Nothing may be compiled while a wheel installs: no compiler to be found.
NO_COMPILER = {"CC": "/bin/false", "CXX": "/bin/false", "PIP_ONLY_BINARY": ":all:"}


def stack_sh(command, *args):
    """Runs `command` with scripts/stack.sh sourced; its output, or None."""
    proc = subprocess.run(["bash", "-c", f'root="$1"; shift; source "$root/scripts/stack.sh"; {command}',
                           "stack_sh", ROOT, *map(str, args)],
                          capture_output=True, text=True, cwd=ROOT, timeout=600)
    return proc.stdout.strip() if proc.returncode == 0 else None


# The interpreters that run inside the sid root, as the scripts say.
IN_SID = {v for v in PYTHONS if stack_sh('in_sid "$1"', v) is not None}


def run(*cmd, where=None, cwd=ROOT, env=None, timeout=900):
    """Runs `cmd` here, or inside the sid root when `where` is an interpreter
    that runs there; `env` is added to the environment either way."""
    cmd = [str(c) for c in cmd]
    if where in IN_SID:
        cmd = ["bash", ROOT / "scripts" / "sid_root.sh", "run", "--cwd", cwd, "--bind", DIST,
               *[a for k, v in (env or {}).items() for a in ("--env", f"{k}={v}")], "--", *cmd]
        cwd = ROOT
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, **(env or {})}, timeout=timeout)
    assert proc.returncode == 0, f"{cmd} failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return proc


def find_python(version):
    """The interpreter the scripts use for `version` (a path inside the sid
    root for the interpreters that run there), or None."""
    return stack_sh('on_python "$1" bash -c \'root="$1"; source "$root/scripts/stack.sh"; '
                    'find_python "$2"\' find "$root" "$1"', version)


def tag(version):
    return "cp" + version.replace(".", "")


def wheel_of(version):
    [path] = pathlib.Path(DIST).glob(f"orveksdk-{VERSION}-{tag(version)}-{tag(version)}-*.whl")
    return path


def fresh_venv(tmp_path, version):
    venv = tmp_path / "venv"
    run(find_python(version), "-m", "venv", venv, where=version)
    python = venv / "bin" / "python"
    return python, (python, "-m", "pip", "--disable-pip-version-check", "-q")


# What a user's first lines give: both modules from site-packages, a
# forecast, a tool and a construction.
USE = """if True:
    import orveksdk.trend_kit as tk, orveksdk.tablescope as ts
    import pandas as pd
    print(tk.__file__)
    print(ts.__file__)
    frame = tk.ts_forecast(pd.DataFrame({"timestamp": ["2024-01-01", "2024-01-02"],
                                         "values": [1.0, 2.0]}), 2)
    print(list(frame["dates"]), list(frame["Forecasted_values"]))
    print(tk.TrendKit().name, ts.MySQLDatabaseTableScope("u", "p@", "h:1", "d").connection_string)
"""


def check_use(python, venv_dir, version):
    out = run(python, "-W", "ignore", "-c", USE, cwd=venv_dir, where=version).stdout.splitlines()
    site = venv_dir / "venv" / "lib" / f"python{version}" / "site-packages" / "orveksdk"
    suffix = f".cpython-{tag(version)[2:]}-x86_64-linux-gnu.so"
    assert [pathlib.Path(p).parent for p in out[:2]] == [site, site], out
    assert out[0].endswith("trend_kit" + suffix) and out[1].endswith("tablescope" + suffix), out
    assert out[2:] == ["['2024-01-03', '2024-01-04'] [3.0, 4.0]",
                       "forecast mysql+pymysql://u:p%40@h:1/d"]


def test_one_wheel_for_each_interpreter_and_the_sdist():
    names = sorted(p.name for p in pathlib.Path(DIST).iterdir())
    assert len(names) == len(PYTHONS) + 1, names
    assert names[-1] == f"orveksdk-{VERSION}.tar.gz"
    assert [wheel_of(v).name for v in PYTHONS] == names[:-1]


@pytest.mark.parametrize("version", PYTHONS)
def test_the_wheel_is_manylinux_2_28_or_older(version):
    wheel = wheel_of(version)
    platforms = wheel.name[:-len(".whl")].split("-")[-1].split(".")
    glibc = [re.fullmatch(r"manylinux_2_(\d+)_x86_64", p) for p in platforms]
    assert all(glibc) and max(int(m.group(1)) for m in glibc) <= 28, platforms
    show = run(ROOT / ".venv-wheels" / "bin" / "auditwheel", "show", wheel).stdout
    consistent = re.search(r'consistent\s+with\s+the\s+following\s+platform\s+tag:\s+'
                           r'"manylinux_2_(\d+)_x86_64"', show)
    assert consistent and int(consistent.group(1)) <= 28, show
    # Only libc is needed: nothing grafted, libstdc++ included.
    assert "libstdc++" not in show and "external shared libraries" not in show, show


@pytest.mark.parametrize("version", PYTHONS)
def test_the_wheel_holds_the_modules_and_their_stubs_only(version):
    wheel = wheel_of(version)
    names = set(zipfile.ZipFile(wheel).namelist())
    package = sorted(n for n in names
                     if not n.startswith(f"orveksdk-{VERSION}.dist-info/") and not n.endswith("/"))
    suffix = f".cpython-{tag(version)[2:]}-x86_64-linux-gnu.so"
    assert package == ["orveksdk/__init__.py", "orveksdk/fast_paths.py", "orveksdk/py.typed",
                       "orveksdk/tablescope" + suffix, "orveksdk/tablescope.pyi",
                       "orveksdk/trend_kit" + suffix, "orveksdk/trend_kit.pyi"]
    metadata = zipfile.ZipFile(wheel).read(f"orveksdk-{VERSION}.dist-info/METADATA").decode()
    assert "Requires-Python: <3.16,>=3.12" in metadata
    # Lower bounds only (pydantic excepted): installed beside a current
    # stack, the package must not pull anything back to an older line.
    requires = sorted(line.split(": ", 1)[1] for line in metadata.splitlines()
                      if line.startswith("Requires-Dist: "))
    assert requires == [
        "PyMySQL>=1.1.1", "SQLAlchemy>=2.0.36", "langchain-core>=0.2.43", "langchain>=0.2.17",
        "numpy>=1.26", "pandas>=2.2", "pydantic<3,>=2.9", "python-dateutil>=2.9",
        "scikit-learn>=1.5"]


@pytest.mark.parametrize("version", PYTHONS)
def test_the_wheel_installs_beside_todays_stack_without_a_compiler(version, tmp_path):
    python, pip = fresh_venv(tmp_path, version)
    # A user's venv that already holds today's stack: installing the wheel,
    # unconstrained, must leave every one of them as it is.
    run(*pip, "install", "-c", ROOT / CONSTRAINTS["latest", version], "langchain", "pandas",
        "numpy", "SQLAlchemy", "pydantic", env=NO_COMPILER, where=version)
    before = set(run(*pip, "freeze", where=version).stdout.splitlines())
    run(*pip, "install", wheel_of(version), env=NO_COMPILER, where=version)
    after = set(run(*pip, "freeze", where=version).stdout.splitlines())
    assert before <= after, sorted(before - after)
    assert any(line.startswith("orveksdk @ file://") for line in after - before), sorted(after)
    run(python, "-m", "pip", "check", where=version)
    check_use(python, tmp_path, version)


def test_the_wheel_installs_on_the_pinned_line(tmp_path):
    python, pip = fresh_venv(tmp_path, "3.12")
    run(*pip, "install", "-c", ROOT / CONSTRAINTS["pinned", "3.12"], wheel_of("3.12"),
        env=NO_COMPILER)
    assert "pandas==2.2.3" in run(*pip, "freeze").stdout.splitlines()
    check_use(python, tmp_path, "3.12")


@pytest.mark.parametrize("version", PYTHONS)
def test_the_sdist_builds_and_installs(version, tmp_path):
    python, pip = fresh_venv(tmp_path, version)
    # Built in isolation as pip builds it, its build backend pinned; the
    # dependencies as wheels.
    constraints = ROOT / CONSTRAINTS["latest", version]
    sdist = pathlib.Path(DIST) / f"orveksdk-{VERSION}.tar.gz"
    run(*pip, "install", "-c", constraints, "--only-binary=:all:", "--no-binary=orveksdk", sdist,
        env={"PIP_CONSTRAINT": str(constraints)}, where=version)
    check_use(python, tmp_path, version)


# Interpreters this machine cannot have, stood in for by a real one (this
# suite's own) run with a sitecustomize that changes what it reports of
# itself: what FindPython and CMakeLists.txt read of an interpreter.
STAND_INS = {
    "3.16": "import sys\nsys.version_info = (3, 16, 0, 'final', 0)\n",
    "free-threaded": ("import sys, sysconfig\n"
                      "found = {**sysconfig.get_config_vars(), 'Py_GIL_DISABLED': 1}\n"
                      "sysconfig.get_config_vars = lambda *names: [found.get(n) for n in names] if names else found\n"
                      "sysconfig.get_config_var = found.get\n"
                      "sys.abiflags = 't'\n"),
}


def stand_in(name, folder):
    """A wrapper around this suite's interpreter whose sitecustomize
    reports it as `name` (STAND_INS)."""
    site = folder / "site"
    site.mkdir(parents=True)
    (site / "sitecustomize.py").write_text(STAND_INS[name])
    wrapper = folder / "python3"
    wrapper.write_text(f'#!/bin/sh\nPYTHONPATH="{site}" exec "{sys.executable}" "$@"\n')
    wrapper.chmod(0o755)
    return wrapper


@pytest.mark.parametrize("interpreter, found", [
    ("3.11", "found Python 3.11."),
    ("3.16", "found Python 3.16.0 "),
    ("free-threaded", "found a free-threaded build, "),
])
def test_other_interpreters_are_refused_at_configure_time(interpreter, found, tmp_path):
    """CMake stops at configure time, with the package's own message, for any
    interpreter but CPython 3.12 to 3.15 with the global interpreter lock.
    CPython 3.11 is a real one (pyenv's). No CPython 3.16 and no free-threaded
    build can be had on this machine, so those two are stand-ins: this
    suite's interpreter, run through a wrapper whose sitecustomize reports
    version 3.16.0, or Py_GIL_DISABLED = 1 from sysconfig and the ABI flag
    "t" (STAND_INS). The interpreter is looked at before its development
    files are searched for: the message is the package's, not FindPython's."""
    if interpreter in STAND_INS:
        python = stand_in(interpreter, tmp_path / "stand-in")
        probe = "import sys, sysconfig; print(sys.version_info[:2], sys.abiflags, sysconfig.get_config_var('Py_GIL_DISABLED'))"
        reported = run(python, "-c", probe).stdout
        assert reported.startswith("(3, 16)" if interpreter == "3.16"
                                  else f"{sys.version_info[:2]} t 1"), reported
    else:
        python = find_python(interpreter)
        if python is None:
            pytest.skip(f"no CPython {interpreter} on this machine to be refused")
    proc = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "cmake"), "-S", ROOT, "-B", tmp_path / "b",
         f"-DPython_EXECUTABLE={python}"],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0
    message = " ".join(proc.stderr.split())
    assert ("orveksdk builds only for CPython 3.12, 3.13, 3.14 and 3.15 (with the global "
            f"interpreter lock); {found}") in message, proc.stderr


def test_pip_refuses_cpython_3_11_from_the_metadata(tmp_path):
    """pip refuses before building, from the package's Requires-Python."""
    if find_python("3.11") is None:
        pytest.skip("no CPython 3.11 on this machine to be refused")
    _, pip = fresh_venv(tmp_path, "3.11")
    refused = subprocess.run([*map(str, pip), "install", "--no-deps",
                              pathlib.Path(DIST) / f"orveksdk-{VERSION}.tar.gz"],
                             capture_output=True, text=True, timeout=300)
    assert refused.returncode != 0
    assert "requires a different Python: 3.11." in refused.stderr, refused.stderr
