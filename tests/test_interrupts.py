"""prepare_data interrupted at many points of its read: by a signal whose
handler raises (SIGALRM raising TimeoutError, SIGINT raising
KeyboardInterrupt), and by the server killing the reading connection. The
statements either return every table or raise with the interrupt in the
exception's chain, and write no cache file when they raise; the compiled
read is held to the same, over UTF-8 and latin1 connections (latin1's codec
is written in Python), with SQLAlchemy's compiled processors and with its
pure-Python ones (DISABLE_SQLALCHEMY_CEXT_RUNTIME=1). Each configuration
runs in a process of its own (tests/interrupted_reads.py)."""
import collections
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

USER, PASSWORD = "interrupted", "interrupted-pass"

# Tables whose rows pass through Python code in the compiled read: values
# SQLAlchemy's to_float processes in rows the driver reads (a zero date in
# every row), text decoded by a codec written in Python (cp1252, PyMySQL's
# codec for latin1), and a table read wholly into columns.
DATABASES = {
    "interrupted_utf8": ("utf8mb4", [
        ("CREATE TABLE zero_dated (id INT, dt DATETIME, " +
         ", ".join(f"d{i} DECIMAL(10,2)" for i in range(10)) + ")",
         "SET SESSION sql_mode = ''",
         "INSERT INTO zero_dated SELECT seq, IF(seq % 2, '0000-00-00 00:00:00', '2024-01-02 03:04:05'), " +
         ", ".join(f"seq % {97 + i} + 0.25" for i in range(10)) + " FROM seq_1_to_40000"),
        ("CREATE TABLE plain (id INT, taken DATETIME, amount DOUBLE, label VARCHAR(32))",
         "INSERT INTO plain SELECT seq, '2024-01-01' + INTERVAL seq SECOND, seq / 8, CONCAT('label ', seq)"
         " FROM seq_1_to_100000"),
    ]),
    # Every kind of column the reader reads, small: each allocation of its
    # row loop is made to fail in turn.
    "interrupted_small": ("latin1", [
        ("CREATE TABLE every_kind (id INT, big BIGINT UNSIGNED, taken DATETIME, day DATE, amount DOUBLE,"
         " price DECIMAL(8,2), label VARCHAR(32), raw VARBINARY(8))",
         "SET SESSION sql_mode = ''",
         "INSERT INTO every_kind SELECT seq, IF(seq % 5, seq, 18446744073709551615),"
         " IF(seq % 7, '2024-01-01' + INTERVAL seq MINUTE, '0000-00-00 00:00:00'), '2024-01-01' + INTERVAL seq DAY,"
         " IF(seq % 3, seq / 4, NULL), seq % 1000 + 0.5, CONCAT('é', seq), UNHEX(HEX(seq))"
         " FROM seq_1_to_300"),
    ]),
    "interrupted_latin1": ("latin1", [
        ("CREATE TABLE labels (id INT, label VARCHAR(32), note VARCHAR(16))",
         "INSERT INTO labels SELECT seq, CONCAT('étiquette ', seq), IF(seq % 3, 'ÿþ', NULL)"
         " FROM seq_1_to_150000"),
    ]),
}

# (The sanitizer build runs each read several times slower: fewer points.
# So do the test command's runs other than the pinned one, to keep its
# time: ORVEKSDK_INTERRUPT_POINTS=few, every third point.)
SANITIZED = os.environ.get("ORVEKSDK_SANITIZED") == "1"
FEW_POINTS = SANITIZED or os.environ.get("ORVEKSDK_INTERRUPT_POINTS") == "few"
ALL_FRACTIONS = [i / 24 for i in range(1, 30)]
FRACTIONS = ALL_FRACTIONS[::3] if FEW_POINTS else ALL_FRACTIONS

# What an interrupted read may end in. Anything else is a fault: "lost"
# (returned although the handler raised inside the read), "short" (other
# frames than an uninterrupted read's), "cached" (raised, yet wrote the
# cache file), "unrelated" (raised without the interrupt in its chain).
ACCEPTED = {"complete", "raised", "outside", "after", "released", "unraisable", "interpreter"}


@pytest.fixture(scope="module")
def interrupted_db(mariadb_server):
    db = mariadb_server
    db.ensure_running()
    s = db.server
    s.execute(f"CREATE USER '{USER}'@'%' IDENTIFIED BY '{PASSWORD}'")
    for database, (charset, tables) in DATABASES.items():
        s.execute(f"CREATE DATABASE {database} CHARACTER SET {charset}",
                  f"GRANT ALL ON {database}.* TO '{USER}'@'%'")
        for statements in tables:
            s.execute(*statements, database=database)
    return db


def run(db, module, database, how, charset, python_processors, fractions=FRACTIONS):
    url = f"mysql+pymysql://{USER}:{PASSWORD}@{db.host}/{database}?charset={charset}"
    spec = {"module": module, "url": url, "user": USER, "password": PASSWORD, "host": db.host,
            "database": database, "how": how, "fractions": fractions, "socket": db.server.socket}
    env = dict(os.environ)
    env.pop("DISABLE_SQLALCHEMY_CEXT_RUNTIME", None)
    if python_processors:
        env["DISABLE_SQLALCHEMY_CEXT_RUNTIME"] = "1"
    proc = subprocess.run([sys.executable, os.path.join(HERE, "interrupted_reads.py"), json.dumps(spec)],
                          capture_output=True, text=True, cwd="/", env=env, timeout=600)
    assert proc.returncode == 0, f"the reading process ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    if how != "memory":
        # (Under failing allocations the libraries themselves keep some.)
        assert lines[-1] == {"connections_alive": 0}, proc.stderr[-3000:]
    return lines[0], lines[1:-1], proc.stderr[-3000:]


def summary(tries):
    return collections.Counter(t["outcome"] for t in tries)


def first_of_each(faults):
    """The first try of each faulty outcome, for the message."""
    return list({t["outcome"]: t for t in reversed(faults)}.values())


CONFIGURATIONS = [
    # (database, the connection's charset, SQLAlchemy's pure-Python processors)
    ("interrupted_utf8", "utf8mb4", False),
    ("interrupted_utf8", "utf8mb4", True),
    ("interrupted_latin1", "latin1", False),
    ("interrupted_latin1", "latin1", True),
]


@pytest.mark.parametrize("how", ["alarm", "interrupt"])
@pytest.mark.parametrize("database, charset, python_processors", CONFIGURATIONS)
def test_a_signal_during_the_read_is_never_lost(interrupted_db, database, charset, python_processors, how):
    reference, tries, stderr = run(interrupted_db, "compiled", database, how, charset, python_processors)
    faults = [t for t in tries if t["outcome"] not in ACCEPTED]
    assert not faults, f"{summary(tries)}: {first_of_each(faults)}\n{stderr}"
    # The interrupts landed inside the reads, not only before or after.
    assert summary(tries)["raised"] >= len(FRACTIONS) // 3, summary(tries)


@pytest.mark.parametrize("database, charset, python_processors", CONFIGURATIONS[:2])
def test_the_statements_meet_the_same_bar(interrupted_db, database, charset, python_processors):
    """The outcomes accepted above are the statements' own. (Points in
    the first two thirds of the reference read: a later read, its caches
    warm, can be through before a later point.)"""
    reference, tries, stderr = run(interrupted_db, "plain", database, "alarm", charset, python_processors,
                           fractions=ALL_FRACTIONS[:16:2])
    assert set(summary(tries)) <= ACCEPTED, tries
    assert summary(tries)["raised"] >= 3


@pytest.mark.parametrize("database, charset, python_processors", CONFIGURATIONS[1:3])
def test_the_connection_killed_during_the_read(interrupted_db, database, charset, python_processors):
    reference, tries, stderr = run(interrupted_db, "compiled", database, "kill", charset, python_processors,
                           fractions=ALL_FRACTIONS[::3 if FEW_POINTS else 2])
    faults = [t for t in tries if t["outcome"] not in ACCEPTED]
    assert not faults, f"{summary(tries)}: {first_of_each(faults)}\n{stderr}"
    assert summary(tries)["raised"] >= 3, summary(tries)


@pytest.mark.skipif(sys.version_info >= (3, 15), reason=(
    "CPython 3.15 itself dies by SIGSEGV when an allocation fails as it calls a profile function "
    "(a pure-Python profile function arming _testcapi.set_nomemory is enough): the failure cannot be "
    "confined to the read there; taking the profile function off first lets it fall in numpy and "
    "pandas after the read"))
@pytest.mark.parametrize("database, charset, python_processors", [
    ("interrupted_small", "utf8mb4", False), ("interrupted_small", "latin1", True)])
def test_an_allocation_failing_while_the_rows_are_read(interrupted_db, database, charset, python_processors):
    """MemoryError at any allocation of the row loop (one at a time, over
    the reading of a small table): raised out of the read, or never met;
    never a crash, a short frame or a cache file with the exception."""
    allocations = list(range(1, 400, 4 if FEW_POINTS else 1)) + list(range(400, 40000, 397 if FEW_POINTS else 97))
    reference, tries, stderr = run(interrupted_db, "compiled", database, "memory", charset, python_processors,
                           fractions=allocations)
    faults = [t for t in tries if t["outcome"] not in ACCEPTED]
    assert not faults, f"{summary(tries)}: {first_of_each(faults)}\n{stderr}"
    assert summary(tries)["raised"] >= len(allocations) // 8, summary(tries)


def test_the_interpreter_itself_drops_an_interrupt_in_convert_date(python):
    """Why "interpreter" is an accepted outcome: with no package at all, a
    signal handler's exception raised as PyMySQL's convert_date starts
    under convert_datetime's `except ValueError:` (a zero date) is at times
    lost by CPython, in a plain Python loop as in PyMySQL's own."""
    proc = python("""
        import itertools, signal
        from pymysql.converters import convert_datetime
        raised = []
        def handler(signum, frame):
            raised.append(frame.f_code.co_name)
            raise TimeoutError()
        signal.signal(signal.SIGALRM, handler)
        lost = 0
        for i in range(400):
            raised.clear()
            # (The one-shot timer is armed and disarmed inside the try: it
            # cannot fire where nothing catches it.)
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.001 + (i % 17) * 0.0003)
                [convert_datetime(s) for s in itertools.repeat("0000-00-00 00:00:00", 20000)]
                lost += bool(raised) and raised[-1] == "convert_date"
                signal.setitimer(signal.ITIMER_REAL, 0)
            except TimeoutError:
                signal.setitimer(signal.ITIMER_REAL, 0)
        print(lost)
    """)
    assert int(proc.stdout) > 0
