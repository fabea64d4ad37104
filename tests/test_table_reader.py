"""prepare_data's read of each table, against pd.read_sql_table's on the
private MariaDB server: the same frames (values, dtypes, the Python objects
in object columns, block layout), the same cache file byte for byte, the
same SQL sent, the same records and exceptions when the server or the
connection fails; and where the rows are read into columns and where
PyMySQL reads them. The reference is the package's statements as plain
Python (bench/baseline.py), run on the same stack."""
import datetime as dt
import logging
import os
import pickle
import random
import socket
import sys
import threading

import pandas as pd
import pytest
import sqlalchemy
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orveksdk.tablescope as ts
from log_records import Records

# ---------------------------------------------------------------------------
# The tables

# Read into columns: every type whose values the reader converts itself.
COLUMNS_TABLES = [
    # Integers of each width, signed and unsigned, at their ends; ZEROFILL,
    # YEAR and TINYINT(1); a NULL in each (pandas: float64).
    ("CREATE TABLE integers (ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED,"
     " mi MEDIUMINT, mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED, bi BIGINT, zf INT(6) ZEROFILL,"
     " yr YEAR, flag TINYINT(1))",
     "INSERT INTO integers VALUES"
     " (-128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0, 1901, 0),"
     " (127, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, 9223372036854775807, 42, 2155, 1),"
     " (0, 1, -1, 1, -1, 1, -1, 1, 9007199254740993, 999999, 2024, -1),"
     " (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
    # ...and without NULLs: int64.
    ("CREATE TABLE integers_not_null (ti TINYINT NOT NULL, bi BIGINT NOT NULL, iu INT UNSIGNED NOT NULL,"
     " zf SMALLINT(5) ZEROFILL NOT NULL, yr YEAR NOT NULL)",
     "INSERT INTO integers_not_null VALUES (-128, -9223372036854775808, 4294967295, 7, 2000),"
     " (127, 9223372036854775807, 0, 65535, 0), (0, 0, 1, 0, 1999)"),
    # BIGINT UNSIGNED beyond int64: pandas' uint64, then int64 (2**64 - 1 is -1).
    ("CREATE TABLE unsigned_big (bu BIGINT UNSIGNED NOT NULL, bn BIGINT UNSIGNED)",
     "INSERT INTO unsigned_big VALUES (18446744073709551615, NULL), (9223372036854775808, 18446744073709551615),"
     " (0, 1)"),
    ("CREATE TABLE reals (f FLOAT, d DOUBLE, dc DECIMAL(10,2), d65 DECIMAL(65,30), d0 DECIMAL(65,0),"
     " fu FLOAT UNSIGNED)",
     "INSERT INTO reals VALUES"
     " (0, 0, 0, 0, 0, 0),"
     " (1.5, 0.1, 12.50, 1.000000000000000000000000000001, 12345678901234567890123456789, 3.25),"
     " (-3.40282e38, 1.7976931348623157e308, 99999999.99,"
     "  99999999999999999999999999999999999.999999999999999999999999999999,"
     "  99999999999999999999999999999999999999999999999999999999999999999, 3.40282e38),"
     " (1.17549e-38, -2.2250738585072014e-308, -99999999.99,"
     "  -0.000000000000000000000000000001, -1, 1e-30),"
     " (-0.0, 4.9e-324, -0.01, 0.5, 9007199254740993, 0.1),"
     " (123456.7, 123456789012345678, 0.05, 1234567.000000000000000000000000000001, 2, 7),"
     " (NULL, NULL, NULL, NULL, NULL, NULL)"),
    # Datetimes within datetime64[ns], to the microsecond at its ends.
    ("CREATE TABLE datetimes (dt DATETIME, dt1 DATETIME(1), dt3 DATETIME(3), dt6 DATETIME(6),"
     " ts TIMESTAMP NULL, ts6 TIMESTAMP(6) NULL)",
     "INSERT INTO datetimes VALUES"
     " ('1970-01-01 00:00:00', '1970-01-01 00:00:00.1', '1969-12-31 23:59:59.999', '1677-09-21 00:12:43.145225',"
     "  '1970-01-01 00:00:01', '2038-01-19 03:14:07.999999'),"
     " ('2024-02-29 12:34:56', '2000-01-01 00:00:00.5', '2262-04-11 23:47:16.854',"
     "  '2262-04-11 23:47:16.854775', '2024-01-02 03:04:05', '2000-02-29 00:00:00.000001'),"
     " (NULL, NULL, NULL, NULL, NULL, NULL)"),
    # ...and beyond it (pandas 2.2: objects, then NaT), with dates.
    ("CREATE TABLE datetime_ends (early DATETIME(6), late DATETIME(6), day DATE, day_null DATE)",
     "INSERT INTO datetime_ends VALUES ('1000-01-01 00:00:00', '9999-12-31 23:59:59.999999', '1000-01-01', NULL),"
     " ('1677-09-21 00:12:43.145224', '2262-04-11 23:47:16.854776', '9999-12-31', '2024-02-29'),"
     " ('2024-01-01 00:00:00', '2024-01-01 00:00:00', '1970-01-01', '1969-12-31')"),
    # Zero and partial dates (the server's, in a lenient mode): PyMySQL
    # gives their text.
    ("CREATE TABLE zero_dates (dt DATETIME, da DATE, ts TIMESTAMP NULL)",
     "SET SESSION sql_mode = ''",
     "INSERT INTO zero_dates VALUES ('0000-00-00 00:00:00', '0000-00-00', '0000-00-00 00:00:00'),"
     " ('2024-00-10 00:00:00', '2024-02-00', NULL), ('2024-05-06 07:08:09', '2024-05-06', '2024-05-06 07:08:09')"),
    ("CREATE TABLE texts (c CHAR(4) CHARACTER SET latin1, v VARCHAR(50) CHARACTER SET utf8mb4,"
     " t TEXT, lt LONGTEXT CHARACTER SET latin1, j JSON, e VARCHAR(5))",
     "INSERT INTO texts VALUES ('Zoë', '東京 Trading 😀', 'unicode ✓', 'ÿþ', '{\"a\": [1, 2.5, null]}', ''),"
     " ('a', 'x', ' padded ', '', '[]', 'e'), ('', '', '', 'latin1 © ®', 'null', ''),"
     " (NULL, NULL, NULL, NULL, NULL, NULL)"),
    ("CREATE TABLE binaries (b BINARY(4), vb VARBINARY(10), bl BLOB, tb TINYBLOB, lb LONGBLOB)",
     "INSERT INTO binaries VALUES (x'00ff', x'', x'00', 'a', x'ffffffff'),"
     " ('abcd', 'abcdefghij', REPEAT('b', 300), '', ''), (NULL, NULL, NULL, NULL, NULL)"),
    ("CREATE TABLE shapes (g GEOMETRY, p POINT)",
     "INSERT INTO shapes VALUES (ST_GeomFromText('LINESTRING(0 0, 1 1)'), ST_GeomFromText('POINT(1 2)')),"
     " (NULL, NULL)"),
    ("CREATE TABLE one_column (x INT)", "INSERT INTO one_column VALUES (1), (2), (3)"),
    ("CREATE TABLE `order` (`select` INT, `from` VARCHAR(3), `with space` DOUBLE, `ünï` DATE, `a-b` INT,"
     " `\"quote` INT)",
     "INSERT INTO `order` VALUES (1, 'a', 1.5, '2024-01-01', 2, 4)"),
    ("CREATE TABLE all_null (a INT, b DOUBLE, c DATETIME, d VARCHAR(3), e DATE, f DECIMAL(5,2), g BLOB)",
     "INSERT INTO all_null VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
     " (NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
]

# Values whose conversion PyMySQL's converters and SQLAlchemy's processors
# make (TIME, ENUM, SET, BIT): read by those very callables, per value; and
# a table without rows (pandas' own empty frame).
STATEMENTS_TABLES = [
    ("CREATE TABLE times (t TIME, t6 TIME(6))",
     "INSERT INTO times VALUES ('-838:59:59', '838:59:59.000000'), ('25:00:00', '00:00:00.5'),"
     " ('00:00:00', '-00:00:01.000001'), (NULL, NULL)"),
    ("CREATE TABLE choices (e ENUM('a', 'b'), s SET('x', 'y'))",
     "SET SESSION sql_mode = ''",
     "INSERT INTO choices VALUES ('a', 'x,y'), ('c', ''), (NULL, NULL), ('b', 'y')"),
    ("CREATE TABLE bits (b1 BIT(1), b8 BIT(8), b64 BIT(64))",
     "INSERT INTO bits VALUES (b'0', b'10101010', x'ffffffffffffffff'), (b'1', 0, 1), (NULL, NULL, NULL)"),
    ("CREATE TABLE empty (i INT, d DATETIME, v VARCHAR(3), f DOUBLE)",),
]


MANY_ROWS_TABLE = ("CREATE TABLE many_rows (id INT PRIMARY KEY, taken DATETIME(3), amount DOUBLE,"
                   " label VARCHAR(60), price DECIMAL(8,3), raw VARBINARY(8))")


def insert_many_rows(server, database, table, n):
    """Fills `table` (id, a datetime, a double, a text, a decimal, bytes)
    with n rows of every kind, over many of the stream's reads."""
    rows = [(i, f"2024-01-01 {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i % 1000:03d}",
             i * 0.25 - 1000 if i % 11 else None, "é" * (i % 40) + str(i),
             f"{i % 100000 / 1000:.3f}" if i % 13 else None, bytes([i % 256]) * (i % 5))
            for i in range(n)]
    conn = server.admin(database)
    try:
        with conn.cursor() as cur:
            cur.executemany(f"INSERT INTO {table} VALUES (%s, %s, %s, %s, %s, %s)", rows)
    finally:
        conn.close()


def load(server, database, tables, user):
    server.execute(f"CREATE DATABASE {database} CHARACTER SET utf8mb4",
                   f"GRANT ALL ON {database}.* TO '{user}'@'%'")
    for statements in tables:
        server.execute(*statements, database=database)


@pytest.fixture(scope="module")
def reader_db(mariadb_server):
    db = mariadb_server
    db.ensure_running()
    s = db.server
    load(s, "reader_columns", COLUMNS_TABLES, db.user)
    load(s, "reader_statements", STATEMENTS_TABLES, db.user)
    load(s, "reader_large", [
        (MANY_ROWS_TABLE,),
        # Rows longer than a read of the stream, and one over a packet's 16 MB.
        ("CREATE TABLE wide_rows (id INT, body LONGTEXT, raw LONGBLOB)",
         "INSERT INTO wide_rows VALUES (1, REPEAT('a', 9000), REPEAT(x'00', 20000)),"
         " (2, REPEAT('€', 100000), x''), (3, '', REPEAT('z', 17000000)), (4, 'end', NULL)"),
    ], db.user)
    insert_many_rows(s, "reader_large", "many_rows", 20000)
    return db


# ---------------------------------------------------------------------------
# Reading with each implementation


class Read:
    """One prepare_data: its frames or exception, records and cache file."""

    def __init__(self, module, db, database, folder, engine=None, host=None):
        os.makedirs(folder, exist_ok=True)
        obj = module.MySQLDatabaseTableScope(db.user, db.password, host or db.host, database, str(folder))
        if engine is not None:
            obj.engine = engine
        else:
            obj.connect()
        self.calls = []
        with Records() as records:
            def profile(frame, event, arg):
                if event == "call":
                    self.calls.append(frame.f_code.co_qualname)
            sys.setprofile(profile)
            try:
                self.frames, self.error = obj.prepare_data(), None
            except Exception as e:
                self.frames, self.error = None, e
            finally:
                sys.setprofile(None)
        self.records = records.records
        cache = os.path.join(folder, "db_cache.pkl")
        self.cache = open(cache, "rb").read() if os.path.exists(cache) else None
        if engine is None:
            obj.engine.dispose()

    def count(self, qualname):
        return self.calls.count(qualname)


def assert_same_frames(got, want):
    assert [f.name for f in got] == [f.name for f in want]
    for a, b in zip(got, want):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
        assert a.attrs == b.attrs and a.index.equals(b.index) and type(a.index) is type(b.index)
        # The Python objects of object columns, one by one.
        for column in a.columns:
            if a[column].dtype == object:
                assert [type(v) for v in a[column]] == [type(v) for v in b[column]], column
        assert [(blk.dtype, list(blk.mgr_locs)) for blk in a._mgr.blocks] == \
            [(blk.dtype, list(blk.mgr_locs)) for blk in b._mgr.blocks], a.name
        assert pickle.dumps(a) == pickle.dumps(b), a.name


def chain(error, depth=0):
    """An exception with those it was raised from and while handling."""
    if error is None or depth > 8:
        return []
    return [(type(error), str(error))] + chain(error.__cause__, depth + 1) + chain(error.__context__, depth + 1)


def assert_same_read(got, want):
    assert got.records == want.records
    if want.error is not None:
        assert chain(got.error) == chain(want.error)
        assert got.frames is None
    else:
        assert got.error is None, got.error
        assert_same_frames(got.frames, want.frames)
    assert got.cache == want.cache


def both(baseline, db, database, tmp_path, **kw):
    """The package's read, then the statements' as plain Python."""
    got = Read(ts, db, database, tmp_path / "compiled", **kw)
    want = Read(baseline, db, database, tmp_path / "plain", **kw)
    return got, want


# Seen from the Python that runs: the rows were read into columns when
# pandas never made a frame of rows.
ROWS_TO_FRAME = "_convert_arrays_to_dataframe"


@pytest.mark.parametrize("database", ["reader_columns", "reader_statements", "reader_large"])
def test_frames_and_cache_are_the_statements(reader_db, baseline, tmp_path, database):
    got, want = both(baseline, reader_db, database, tmp_path)
    assert_same_read(got, want)
    tables = len(got.frames)
    assert want.count(ROWS_TO_FRAME) == tables
    # pandas' read_sql_table itself never runs; its steps do.
    assert got.count("read_sql_table") == 0 and want.count("read_sql_table") == tables
    assert got.count("SQLDatabase.has_table") == tables
    if database == "reader_statements":
        # TIME, ENUM, SET and BIT into columns by the converters' and
        # processors' own calls; an empty table's frame is pandas' own.
        assert got.count(ROWS_TO_FRAME) == 1
    else:
        assert got.count(ROWS_TO_FRAME) == 0
    if database == "reader_large":
        # PyMySQL converted only rows that lay across its reads of the stream.
        assert got.count("MySQLResult._read_row_from_packet") < want.count("MySQLResult._read_row_from_packet") / 10


def test_values_come_out_as_pandas_converts_them(reader_db, tmp_path, baseline):
    """A few of the conversions spelled out, so that a reference changing
    with the reader would still be caught."""
    frames = {f.name: f for f in Read(ts, reader_db, "reader_columns", tmp_path).frames}
    pandas3 = pd.__version__.startswith("3")
    ints = frames["integers_not_null"]
    assert ints["bi"].tolist() == [-2 ** 63, 2 ** 63 - 1, 0] and ints["bi"].dtype == "int64"
    assert ints["zf"].tolist() == [7, 65535, 0]
    assert frames["integers"]["bi"].dtype == "float64"
    assert frames["integers"]["bi"][2] == float(9007199254740993)  # rounded as pandas rounds
    assert frames["unsigned_big"]["bu"].tolist() == [-1, -2 ** 63, 0]
    reals = frames["reals"]
    assert reals["d"].tolist()[1:6] == [0.1, 1.7976931348623157e308, -2.2250738585072014e-308, 5e-324,
                                      123456789012345678.0]
    assert reals["d65"][3] == -1e-30 and reals["d0"][1] == 1.2345678901234568e28
    datetimes = frames["datetimes"]
    assert str(datetimes["dt6"].dtype) == ("datetime64[us]" if pandas3 else "datetime64[ns]")
    assert datetimes["dt6"][0] == pd.Timestamp("1677-09-21 00:12:43.145225")
    assert datetimes["dt1"][1] == pd.Timestamp("2000-01-01 00:00:00.5")
    ends = frames["datetime_ends"]
    if pandas3:
        assert ends["late"][0] == pd.Timestamp("9999-12-31 23:59:59.999999")
    else:
        assert ends["late"].isna().tolist() == [True, True, False]
    zero = frames["zero_dates"]
    assert zero["dt"].isna().tolist() == [True, True, False]
    texts = frames["texts"]
    assert texts["v"][0] == "東京 Trading 😀" and texts["lt"][0] == "ÿþ" and texts["j"][0] == '{"a": [1, 2.5, null]}'
    assert frames["binaries"]["b"][0] == b"\x00\xff\x00\x00" and frames["binaries"]["vb"][0] == b""
    assert list(frames["order"].columns) == ["select", "from", "with space", "ünï", "a-b", '"quote']


def test_rows_over_16_mb_and_across_reads(reader_db, tmp_path):
    frames = {f.name: f for f in Read(ts, reader_db, "reader_large", tmp_path).frames}
    wide = frames["wide_rows"]
    assert [len(v) if v is not None else None for v in wide["raw"]] == [20000, 0, 17000000, None]
    assert wide["body"][1] == "€" * 100000
    many = frames["many_rows"]
    assert len(many) == 20000 and many["label"][39] == "é" * 39 + "39"


def test_a_second_read_in_the_same_process_takes_the_columns_too(reader_db, tmp_path):
    for round in range(2):
        read = Read(ts, reader_db, "reader_large", tmp_path / str(round))
        assert read.error is None and read.count(ROWS_TO_FRAME) == 0


def test_annotations_read_after_the_import_leave_the_columns_on(reader_db, python, tmp_path):
    # The interpreter records a class's annotations in the class the first
    # time they are read (an empty __annotations__ up to 3.13, a cache from
    # 3.14), as pydantic and LangChain read them at import: typing.Generic
    # and abc.ABC are bases of classes the reader pinned when tablescope
    # was imported before them.
    proc = python(f"""
        import abc, sys, typing
        import orveksdk.tablescope as ts
        for cls in (typing.Generic, abc.ABC):
            getattr(cls, "__annotations__", None)
        obj = ts.MySQLDatabaseTableScope({reader_db.user!r}, {reader_db.password!r}, {reader_db.host!r},
                                         "reader_large", {str(tmp_path)!r})
        obj.connect()
        calls = []
        sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code.co_qualname)
                       if event == "call" else None)
        frames = obj.prepare_data()
        sys.setprofile(None)
        print(len(frames), calls.count({ROWS_TO_FRAME!r}))
    """)
    tables, by_rows = proc.stdout.split()[-2:]
    assert int(tables) > 0 and int(by_rows) == 0, proc.stdout


# ---------------------------------------------------------------------------
# Generated tables

COLUMN_TYPES = {
    "INT": st.integers(-2 ** 31, 2 ** 31 - 1),
    "BIGINT": st.integers(-2 ** 63, 2 ** 63 - 1),
    "SMALLINT UNSIGNED": st.integers(0, 2 ** 16 - 1),
    "BIGINT UNSIGNED": st.integers(0, 2 ** 64 - 1),
    "DOUBLE": st.floats(allow_nan=False, allow_infinity=False),
    "FLOAT": st.floats(allow_nan=False, allow_infinity=False, width=32),
    "DECIMAL(20,6)": st.decimals(-10 ** 14 + 1, 10 ** 14 - 1, places=6, allow_nan=False),
    "DATETIME(6)": st.datetimes(dt.datetime(1000, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59)),
    "DATETIME": st.datetimes(dt.datetime(1677, 9, 22), dt.datetime(2262, 4, 10)).map(
        lambda d: d.replace(microsecond=0)),
    "DATE": st.dates(dt.date(1000, 1, 1), dt.date(9999, 12, 31)),
    "VARCHAR(30)": st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), max_size=30),
    "VARBINARY(20)": st.binary(max_size=20),
}


@st.composite
def tables(draw):
    types = draw(st.lists(st.sampled_from(sorted(COLUMN_TYPES)), min_size=1, max_size=5))
    nullable = draw(st.lists(st.booleans(), min_size=len(types), max_size=len(types)))
    rows = draw(st.lists(st.tuples(*[
        st.one_of(st.none(), COLUMN_TYPES[t]) if n else COLUMN_TYPES[t] for t, n in zip(types, nullable)]),
        min_size=1, max_size=30))
    return types, rows


# (scripts/releases.sh takes fewer, on each of its variants.)
generated = settings(max_examples=int(os.environ.get("ORVEKSDK_GENERATED_EXAMPLES", "60")), derandomize=True, database=None, deadline=None,
                     suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


@generated
@given(tables())
def test_generated_tables_read_as_the_statements_read_them(reader_db, baseline, tmp_path_factory, table):
    types, rows = table
    s = reader_db.server
    s.execute("DROP DATABASE IF EXISTS reader_generated", "CREATE DATABASE reader_generated CHARACTER SET utf8mb4",
              f"GRANT ALL ON reader_generated.* TO '{reader_db.user}'@'%'")
    columns = ", ".join(f"c{i} {t}" for i, t in enumerate(types))
    s.execute(f"CREATE TABLE g ({columns})", database="reader_generated")
    conn = s.admin("reader_generated")
    try:
        with conn.cursor() as cur:
            cur.executemany(f"INSERT INTO g VALUES ({', '.join(['%s'] * len(types))})", rows)
    finally:
        conn.close()
    got, want = both(baseline, reader_db, "reader_generated", tmp_path_factory.mktemp("generated"))
    assert_same_read(got, want)
    assert got.count(ROWS_TO_FRAME) == 0


# ---------------------------------------------------------------------------
# What SQLAlchemy and the server see

def test_the_server_is_sent_the_statements_sql(reader_db, baseline, tmp_path):
    """The general log of the server: the same statements, in the same order."""
    s = reader_db.server

    def logged(module, folder):
        s.execute("SET GLOBAL log_output = 'TABLE'", "SET GLOBAL general_log = 0", "TRUNCATE mysql.general_log",
                  "SET GLOBAL general_log = 1")
        read = Read(module, reader_db, "reader_columns", folder)
        s.execute("SET GLOBAL general_log = 0")
        conn = s.admin()
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT command_type, CONVERT(argument USING utf8mb4) FROM mysql.general_log"
                            f" WHERE user_host LIKE '{reader_db.user}[%' ORDER BY event_time, thread_id")
                return read, [row for row in cur.fetchall() if row[0] != "Connect"]
        finally:
            conn.close()

    got, got_sql = logged(ts, tmp_path / "compiled")
    want, want_sql = logged(baseline, tmp_path / "plain")
    assert got.count(ROWS_TO_FRAME) == 0
    assert got_sql == want_sql and len(got_sql) > len(COLUMNS_TABLES)


def engine_for(db, database, **kw):
    return sqlalchemy.create_engine(f"mysql+pymysql://{db.user}:{db.password}@{db.host}/{database}", **kw)


def test_an_event_listener_sees_what_it_sees_today(reader_db, baseline, tmp_path):
    statements = {}
    for name, module in (("compiled", ts), ("plain", baseline)):
        engine = engine_for(reader_db, "reader_columns")
        seen = statements[name] = []
        sqlalchemy.event.listen(engine, "before_cursor_execute",
                                lambda conn, cursor, statement, *rest: seen.append(statement))
        read = Read(module, reader_db, "reader_columns", tmp_path / name, engine=engine)
        assert read.error is None
        engine.dispose()
    assert statements["compiled"] == statements["plain"] and len(statements["plain"]) > len(COLUMNS_TABLES)


def test_echo_logs_what_it_logs_today(reader_db, baseline, tmp_path):
    logged = {}
    for name, module in (("compiled", ts), ("plain", baseline)):
        engine = engine_for(reader_db, "reader_statements", echo="debug")
        records = []
        handler = logging.Handler()
        handler.emit = lambda record: records.append(record.getMessage())
        logger = logging.getLogger("sqlalchemy.engine.Engine")
        logger.addHandler(handler)
        try:
            Read(module, reader_db, "reader_statements", tmp_path / name, engine=engine)
        finally:
            logger.removeHandler(handler)
            engine.dispose()
        # Timings and cache keys differ from run to run.
        logged[name] = [r.split("[generated in")[0].split("[cached since")[0] for r in records]
    assert logged["compiled"] == logged["plain"] and any(r.startswith("Row ") for r in logged["plain"])


# ---------------------------------------------------------------------------
# A connection that fails in the middle of the rows

def shut(*sockets):
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Proxy:
    """A TCP relay between the client and the server that, once the client
    asks for FROM `rows`, alters the server's packets: `cut` closes the
    connection after `at` bytes of the rows' packets, `error` puts an error
    packet in place of packet number `at`, `sequence` gives packet `at` a
    wrong sequence number, `garble` makes packet `at` claim a value longer
    than itself, `mutate` changes a value in one to three rows (the same on
    every connection, from seed `at`), `short` drops the last value of
    packet `at` (of each, when `at` is a range), `("set", j, value)` puts
    `value` in place of value j of packet `at`. `table` names the
    table whose rows are altered, as the SELECT spells it."""

    def __init__(self, server, action, at, table="`rows`"):
        self.target = (server.host, server.port)
        self.action, self.at = action, at
        self.random = random.Random(at if isinstance(at, int) else 0)
        # The rows follow the count, six descriptions and an EOF packet.
        self.targets = set(self.random.sample(range(8, 3008), self.random.randint(1, 3)))
        self.trigger = f"FROM {table}".encode()
        self.short_rows = False  # a row packet was sent with values missing
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            state = {"armed": False}
            threading.Thread(target=self.up, args=(client, upstream, state), daemon=True).start()
            threading.Thread(target=self.down, args=(upstream, client, state), daemon=True).start()

    def up(self, client, upstream, state):
        try:
            while data := client.recv(65536):
                if self.trigger in data:
                    state["armed"] = True
                upstream.sendall(data)
        except OSError:
            pass
        finally:
            shut(client, upstream)

    def down(self, upstream, client, state):
        buffer, sent, packets = b"", 0, 0
        try:
            while data := upstream.recv(65536):
                if not state["armed"]:
                    client.sendall(data)
                    continue
                buffer += data
                while len(buffer) >= 4 and len(buffer) >= 4 + int.from_bytes(buffer[:3], "little"):
                    length = int.from_bytes(buffer[:3], "little")
                    packet, buffer = buffer[:4 + length], buffer[4 + length:]
                    original = packet
                    if self.action == "cut" and sent + len(packet) > self.at:
                        client.sendall(packet[:self.at - sent])
                        raise OSError("cut")
                    if packets == self.at and self.action == "error":
                        body = b"\xff" + (1317).to_bytes(2, "little") + b"#70100Query execution was interrupted"
                        client.sendall(len(body).to_bytes(3, "little") + packet[3:4] + body)
                        raise OSError("error sent")
                    if packets == self.at and self.action == "sequence":
                        packet = packet[:3] + bytes([(packet[3] + 5) % 256]) + packet[4:]
                    if packets == self.at and self.action == "garble":
                        packet = packet[:4] + b"\xfc\xff\xff" + packet[7:]
                    if self.action == "mutate" and packets in self.targets:
                        packet = self.mutated(packet)
                    if isinstance(self.action, tuple) and packets == self.at:
                        values = self.values(packet)
                        values[self.action[1]] = self.action[2]
                        packet = self.packed(packet, values)
                    if self.action == "short" and (packets in self.at if isinstance(self.at, range)
                                                   else packets == self.at):
                        packet = self.shortened(packet)
                    if packet != original and self.values(packet) is not None and \
                            len(self.values(packet)) < len(self.values(original) or ()):
                        self.short_rows = True
                    client.sendall(packet)
                    sent += len(packet)
                    packets += 1
        except OSError:
            pass
        finally:
            shut(client, upstream)

    @staticmethod
    def values(packet):
        """The values of a row packet of short values; None for any other."""
        payload, values, at = packet[4:], [], 0
        if payload[:1] in (b"\xfe", b"\xff") and len(payload) < 9:
            return None  # an EOF or error packet
        while at < len(payload):
            if payload[at] == 0xFB:
                values.append(None)
                at += 1
                continue
            length = payload[at]
            if length >= 0xFB:
                return None  # a long value: left alone
            values.append(payload[at + 1:at + 1 + length])
            at += 1 + length
        return values if at == len(payload) else None

    @staticmethod
    def packed(packet, values):
        body = b"".join(b"\xfb" if v is None else bytes([len(v)]) + v for v in values)
        return len(body).to_bytes(3, "little") + packet[3:4] + body

    def shortened(self, packet):
        values = self.values(packet)
        return packet if not values else self.packed(packet, values[:-1])

    def mutated(self, packet):
        """A row packet with one value changed: a character replaced, one
        dropped, the value made NULL, or (rarely) its length made wrong."""
        values = self.values(packet)
        if not values:
            return packet
        j = self.random.randrange(len(values))
        value, how = values[j], self.random.randrange(10)
        if how == 0:
            values[j] = None
        elif value and how <= 6:
            i = self.random.randrange(len(value))
            values[j] = value[:i] + bytes([self.random.choice(b"0123456789-.: eE+xZ\xff\xc3")]) + value[i + 1:]
        elif value and how <= 8:
            i = self.random.randrange(len(value))
            values[j] = value[:i] + value[i + 1:]
        packet = self.packed(packet, values)
        if how == 9:
            # the last value runs past the packet
            packet = (int.from_bytes(packet[:3], "little") - 1).to_bytes(3, "little") + packet[3:-1]
        return packet

    def close(self):
        self.listener.close()


@pytest.fixture(scope="module")
def faults_db(reader_db):
    s = reader_db.server
    load(s, "reader_faults", [("CREATE TABLE `rows` (id INT PRIMARY KEY, taken DATETIME, amount DOUBLE,"
                               " label VARCHAR(60), price DECIMAL(8,3), raw VARBINARY(8))",)], reader_db.user)
    # Values that no processor of SQLAlchemy's sees.
    s.execute("CREATE TABLE plain (id INT, label VARCHAR(20), taken DATETIME)",
              "INSERT INTO plain VALUES (1, 'one', '2024-01-01 00:00:01'), (2, NULL, NULL), (3, 'three', NULL)",
              database="reader_faults")
    insert_many_rows(s, "reader_faults", "`rows`", 3000)
    return reader_db


FAULTS = [("cut", at) for at in (0, 3, 400, 401, 8190, 8195, 8200, 30000, 100001)] + \
         [("error", at) for at in (7, 8, 200, 2999)] + \
         [("sequence", at) for at in (7, 9, 500)] + [("garble", at) for at in (8, 300)]


# SQLAlchemy 2.1's compiled rows take a row's values without checking
# their count: a row shorter than its processors is read past its end (a
# crash, or garbage in the frame), where 2.0 fails at fetchall with an
# IndexError. The reader fails as 2.0 does on both.
UNCHECKED_ROWS = tuple(map(int, sqlalchemy.__version__.split(".")[:2])) >= (2, 1)


class ShortRowRefused:
    """What prepare_data gives when a row that passes through processors
    arrives short: 2.0's failure."""
    frames, cache = None, None
    error = IndexError("tuple index out of range")
    records = [("ERROR", "Error fetching tables: tuple index out of range")]


def read_through(proxy_action, at, db, baseline, tmp_path, table="`rows`"):
    outcomes, short = [], False
    for name, module in (("compiled", ts), ("plain", baseline)):
        if name == "plain" and short and table == "`rows`":
            if UNCHECKED_ROWS:
                outcomes.append(ShortRowRefused())
                break
        proxy = Proxy(db.server, proxy_action, at, table)
        try:
            outcomes.append(Read(module, db, "reader_faults", tmp_path / name, host=f"127.0.0.1:{proxy.port}"))
        finally:
            proxy.close()
        short = short or proxy.short_rows
    if short and table == "`rows`" and not UNCHECKED_ROWS:
        assert_same_read(outcomes[1], ShortRowRefused())
    return outcomes


@pytest.mark.parametrize("seed", range(40))
def test_rows_with_damaged_values_read_as_the_driver_reads_them(faults_db, baseline, tmp_path, seed):
    """Digits that are not digits, lengths past the packet, text that is not
    UTF-8, dates that are no dates: whatever PyMySQL makes of them (a
    value, a text, an exception), the reader makes."""
    got, want = read_through("mutate", seed, faults_db, baseline, tmp_path)
    assert_same_read(got, want)
    assert got.count(ROWS_TO_FRAME) == 0


@pytest.mark.parametrize("action, at", FAULTS)
def test_a_connection_failing_among_the_rows(faults_db, baseline, tmp_path, action, at):
    got, want = read_through(action, at, faults_db, baseline, tmp_path)
    assert want.error is not None, "the fault did not reach the rows"
    assert_same_read(got, want)
    assert got.count(ROWS_TO_FRAME) == 0


# ---------------------------------------------------------------------------
# TLS

@pytest.fixture(scope="module")
def tls_server(project_module):
    private = project_module(os.path.join("scripts", "private_mariadb.py"), "private_mariadb_tls")
    server = private.PrivateMariaDB(tls=True)
    try:
        server.start()
        server.execute("CREATE DATABASE tls_db CHARACTER SET utf8mb4", "CREATE USER 'tls'@'%' IDENTIFIED BY 'tls-pass'",
                       "GRANT ALL ON tls_db.* TO 'tls'@'%'")
        server.execute(MANY_ROWS_TABLE, database="tls_db")
        insert_many_rows(server, "tls_db", "many_rows", 5000)
        yield server
    finally:
        server.cleanup()


class TLSAccount:
    user, password = "tls", "tls-pass"

    def __init__(self, server):
        self.host = f"{server.host}:{server.port}"


@pytest.mark.parametrize("tls", [True, False])
def test_over_tls_and_without(tls_server, baseline, tmp_path, tls):
    account = TLSAccount(tls_server)
    outcomes, ciphers = [], []
    for name, module in (("compiled", ts), ("plain", baseline)):
        # PyMySQL 1.2 uses TLS whenever the server offers it; 1.1 when asked.
        connect_args = {"ssl": {"ca": tls_server.certificate, "check_hostname": False}} if tls else \
            {"ssl_disabled": True}
        engine = sqlalchemy.create_engine(f"mysql+pymysql://tls:tls-pass@{account.host}/tls_db",
                                          connect_args=connect_args)
        with engine.connect() as conn:
            ciphers.append(conn.exec_driver_sql("SHOW SESSION STATUS LIKE 'Ssl_cipher'").fetchall()[0][1])
        outcomes.append(Read(module, account, "tls_db", tmp_path / name, engine=engine))
        engine.dispose()
    assert all(ciphers) if tls else not any(ciphers)
    got, want = outcomes
    assert_same_read(got, want)
    assert got.count(ROWS_TO_FRAME) == 0


def test_tls_by_default_where_the_driver_prefers_it(tls_server, baseline, tmp_path):
    account = TLSAccount(tls_server)
    got = Read(ts, account, "tls_db", tmp_path / "compiled")
    want = Read(baseline, account, "tls_db", tmp_path / "plain")
    assert_same_read(got, want)
    assert got.count(ROWS_TO_FRAME) == 0


@pytest.mark.parametrize("table, at, fails", [
    # SQLAlchemy passes DOUBLE and DECIMAL values through processors and
    # fails at fetchall on the first short row, after the driver read all.
    ("`rows`", 8, True), ("`rows`", 1500, True), ("`rows`", 3007, True), ("`rows`", range(8, 3008), True),
    # Nothing passes through processors: pandas pads a short row with None
    # (the columns do the same), and fails when every row is short.
    ("plain", 5, False), ("plain", 7, False), ("plain", range(5, 8), True),
])
def test_rows_shorter_than_their_description(faults_db, baseline, tmp_path, table, at, fails):
    """A row packet that ends before its last value, which PyMySQL reads
    as a shorter row."""
    got, want = read_through("short", at, faults_db, baseline, tmp_path, table)
    assert_same_read(got, want)
    assert (want.error is not None) == fails
    if not fails:
        assert got.count(ROWS_TO_FRAME) == 0


@pytest.mark.parametrize("value", [b"sNaN", b"NaN", b"-Infinity", b"1e400"])
def test_a_value_that_a_processor_refuses(faults_db, baseline, tmp_path, value):
    """Decimal reads what a DECIMAL's text may say; SQLAlchemy's float()
    of it fails for a signalling NaN, at fetchall, after the rows are read."""
    got, want = read_through(("set", 4, value), 100, faults_db, baseline, tmp_path)
    assert_same_read(got, want)
    assert (want.error is not None) == (value == b"sNaN")


# ---------------------------------------------------------------------------
# A user's hooks on the rows

class ShoutingCursor:
    """A cursor whose fetchall gives the table's labels in capitals."""

    @staticmethod
    def shout(rows):
        return tuple(tuple(v.upper() if v in ("one", "two") else v for v in row) for row in rows)


def shouting_cursor_class():
    import pymysql.cursors

    class Shouting(pymysql.cursors.Cursor):
        def fetchall(self):
            return ShoutingCursor.shout(super().fetchall())
    return Shouting


def hook_cursor_class(monkeypatch):
    return {"connect_args": {"cursorclass": shouting_cursor_class()}}


def hook_cursor_fetchall(monkeypatch):
    import pymysql.cursors
    fetchall = pymysql.cursors.Cursor.fetchall
    monkeypatch.setattr(pymysql.cursors.Cursor, "fetchall", lambda self: ShoutingCursor.shout(fetchall(self)))
    return {}


def hook_result_fetchall(monkeypatch):
    fetchall = sqlalchemy.engine.Result.fetchall

    def only_odd(self):
        rows = fetchall(self)
        return [r for r in rows if r[0] % 2] if list(self.keys()) == ["id", "name"] else rows
    monkeypatch.setattr(sqlalchemy.engine.Result, "fetchall", only_odd)
    return {}


@pytest.mark.parametrize("hook", [hook_cursor_class, hook_cursor_fetchall, hook_result_fetchall])
def test_a_users_hooks_on_the_rows_are_honoured(db, baseline, tmp_path, monkeypatch, hook):
    """A cursor class of one's own, PyMySQL's Cursor.fetchall or SQLAlchemy's
    Result.fetchall patched: the statements give what the hook makes of
    the rows, and so does the package (PyMySQL's rows then read them)."""
    options = hook(monkeypatch)
    reads = {}
    for name, module in (("compiled", ts), ("plain", baseline)):
        engine = engine_for(db, db.small_name, **options)
        reads[name] = Read(module, db, db.small_name, tmp_path / name, engine=engine)
        engine.dispose()
    assert_same_read(reads["compiled"], reads["plain"])
    labels = list(reads["compiled"].frames[0]["name"])
    assert labels == (["one"] if hook is hook_result_fetchall else ["ONE", "TWO"])
    assert reads["compiled"].count(ROWS_TO_FRAME) == 1
