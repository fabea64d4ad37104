"""The fingerprints of the library functions the table reader writes out,
stands in for or relies on, as the reader computes them
(src/tablescope/fingerprints.cpp): the same 64-bit FNV-1a over the
interpreter's version, the code object's counts and flags, its bytecode,
the names it reads, its local names and its constants (nested code
included). A release whose functions all have fingerprints of the table
(src/tablescope/variants.inc) takes the reader; any other takes the
statements.

    python scripts/fingerprints.py installed
        the fingerprints of the installed pandas, SQLAlchemy and PyMySQL
        (JSON), from their source files
    python scripts/fingerprints.py releases FILE...
        the same for each release file (a wheel), one JSON line each
    python scripts/fingerprints.py table JSONL...
        variants.inc from the release lines of one or more interpreters
    python scripts/fingerprints.py check variants.inc JSON...
        whether each row of the table is the code of a release some run
        had (JSON: the `installed` answers of the runs' venvs)

Runs on any supported interpreter without the package: each function's
code is compiled from its source file, which gives the code object the
interpreter imports.
"""
import importlib.util
import json
import os
import re
import sys
import zipfile

# (distribution, source file, qualname): what the reader relies on.
FUNCTIONS = [
    # pandas: read_sql_table, SQLDatabase.read_table and SQLTable.read are
    # written out; the frame of _convert_arrays_to_dataframe and the arrays
    # of convert_object_array are made natively.
    ("pandas", "pandas/io/sql.py", "read_sql_table"),
    ("pandas", "pandas/io/sql.py", "SQLDatabase.read_table"),
    ("pandas", "pandas/io/sql.py", "SQLTable.read"),
    ("pandas", "pandas/io/sql.py", "_convert_arrays_to_dataframe"),
    ("pandas", "pandas/core/internals/construction.py", "convert_object_array"),
    # SQLAlchemy: the rows it would make, each value through the
    # processor the column's type gives for the cursor's description.
    ("SQLAlchemy", "sqlalchemy/engine/result.py", "ResultInternal._allrows"),
    ("SQLAlchemy", "sqlalchemy/engine/result.py", "Result.fetchall"),
    ("SQLAlchemy", "sqlalchemy/engine/cursor.py", "CursorResult._fetchall_impl"),
    ("SQLAlchemy", "sqlalchemy/engine/cursor.py", "CursorFetchStrategy.fetchall"),
    ("SQLAlchemy", "sqlalchemy/engine/cursor.py", "CursorResultMetaData._merge_cursor_description"),
    ("SQLAlchemy", "sqlalchemy/sql/type_api.py", "TypeEngine._cached_result_processor"),
    ("SQLAlchemy", "sqlalchemy/engine/_py_processors.py", "to_float"),
    # PyMySQL: the reading of a result, the packets, the converters the
    # reader reads natively, the cursor's fetchall.
    ("PyMySQL", "pymysql/connections.py", "Connection._read_query_result"),
    ("PyMySQL", "pymysql/connections.py", "Connection._read_packet"),
    ("PyMySQL", "pymysql/connections.py", "Connection._read_bytes"),
    ("PyMySQL", "pymysql/connections.py", "MySQLResult.read"),
    ("PyMySQL", "pymysql/connections.py", "MySQLResult._read_result_packet"),
    ("PyMySQL", "pymysql/connections.py", "MySQLResult._get_descriptions"),
    ("PyMySQL", "pymysql/connections.py", "MySQLResult._read_rowdata_packet"),
    ("PyMySQL", "pymysql/connections.py", "MySQLResult._read_row_from_packet"),
    ("PyMySQL", "pymysql/connections.py", "MySQLResult._check_packet_is_eof"),
    ("PyMySQL", "pymysql/protocol.py", "MysqlPacket.read_length_coded_string"),
    ("PyMySQL", "pymysql/protocol.py", "MysqlPacket.read_length_encoded_integer"),
    ("PyMySQL", "pymysql/protocol.py", "MysqlPacket.is_eof_packet"),
    ("PyMySQL", "pymysql/converters.py", "convert_datetime"),
    ("PyMySQL", "pymysql/converters.py", "convert_date"),
    ("PyMySQL", "pymysql/cursors.py", "Cursor.fetchall"),
    ("PyMySQL", "pymysql/cursors.py", "Cursor._do_get_result"),
]

MASK = (1 << 64) - 1
FNV_OFFSET, FNV_PRIME = 0xCBF29CE484222325, 0x100000001B3


class Hash:
    def __init__(self):
        self.value = FNV_OFFSET

    def bytes(self, data):
        h = self.value
        for b in data:
            h = ((h ^ b) * FNV_PRIME) & MASK
        self.value = h

    def number(self, n):
        self.bytes((n & MASK).to_bytes(8, "little"))

    def text(self, tag, data):
        self.bytes(tag)
        self.number(len(data))
        self.bytes(data)


def feed_constant(h, value):
    t = type(value)
    if value is None:
        h.bytes(b"N")
    elif value is True:
        h.bytes(b"T")
    elif value is False:
        h.bytes(b"F")
    elif value is Ellipsis:
        h.bytes(b"E")
    elif t is int:
        h.text(b"i", str(value).encode())
    elif t is float or t is complex:
        h.text(b"f", repr(value).encode())
    elif t is str:
        h.text(b"s", value.encode("utf-8", "surrogatepass"))
    elif t is bytes:
        h.text(b"b", value)
    elif t is tuple:
        h.bytes(b"t")
        h.number(len(value))
        for item in value:
            feed_constant(h, item)
    elif t is frozenset:
        # Its order varies with the hash seed: the elements' own
        # fingerprints, summed.
        h.bytes(b"z")
        h.number(len(value))
        total = 0
        for item in value:
            inner = Hash()
            feed_constant(inner, item)
            total = (total + inner.value) & MASK
        h.number(total)
    elif hasattr(value, "co_code"):
        h.bytes(b"C")
        h.number(fingerprint(value))
    else:
        h.text(b"o", t.__name__.encode())


def fingerprint(code, version=None):
    """The fingerprint of a code object, as the reader computes it."""
    h = Hash()
    major, minor = version or sys.version_info[:2]
    h.text(b"v", f"{major}.{minor}".encode())
    for n in (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags & 0xFFFF):
        h.number(n)
    h.text(b"c", code.co_code)
    h.number(len(code.co_names))
    for name in code.co_names:
        h.text(b"n", name.encode("utf-8", "surrogatepass"))
    h.number(len(code.co_varnames))
    for name in code.co_varnames:
        h.text(b"l", name.encode("utf-8", "surrogatepass"))
    h.number(len(code.co_consts))
    for value in code.co_consts:
        feed_constant(h, value)
    return h.value


def code_by_qualname(source, filename):
    """Every code object compiled from `source`, by its qualname: the last
    of a name, as the last definition is the one bound (an @overload's
    stubs come before it)."""
    found = {}

    def walk(code):
        found[code.co_qualname] = code
        for c in code.co_consts:
            if hasattr(c, "co_code"):
                walk(c)
    walk(compile(source, filename, "exec", dont_inherit=True))
    return found


def fingerprints(read_source):
    """{qualname: fingerprint} of FUNCTIONS whose source `read_source`
    gives (None for an absent file or function)."""
    out, compiled = {}, {}
    for dist, path, qualname in FUNCTIONS:
        if path not in compiled:
            source = read_source(dist, path)
            compiled[path] = code_by_qualname(source, path) if source is not None else {}
        code = compiled[path].get(qualname)
        out[f"{module_of(path)}.{qualname}"] = None if code is None else f"{fingerprint(code):016x}"
    return out


def module_of(path):
    return path[:-3].replace("/", ".")


def installed():
    from importlib.metadata import version

    def read_source(dist, path):
        spec = importlib.util.find_spec(module_of(path))
        if spec is None or not spec.origin or not os.path.exists(spec.origin):
            return None
        with open(spec.origin, "rb") as f:
            return f.read()
    releases = {dist: version(dist) for dist in ("pandas", "SQLAlchemy", "PyMySQL")}
    return {"python": "%d.%d" % sys.version_info[:2], "releases": releases, "functions": fingerprints(read_source)}


def release_file(path):
    name = os.path.basename(path)
    dist, release = re.match(r"([A-Za-z]+)-([0-9.]+(?:post[0-9]+)?)[-.]", name).groups()
    dist = {"pandas": "pandas", "sqlalchemy": "SQLAlchemy", "pymysql": "PyMySQL"}[dist.lower()]
    with zipfile.ZipFile(path) as z:
        names = set(z.namelist())

        def read_source(d, p):
            return z.read(p) if d == dist and p in names else None
        functions = {k: v for k, v in fingerprints(read_source).items() if
                     any(k == f"{module_of(p)}.{q}" for d, p, q in FUNCTIONS if d == dist)}
    return {"python": "%d.%d" % sys.version_info[:2], "dist": dist, "release": release, "functions": functions}


def table(lines):
    """variants.inc: one line per distinct (interpreter, function,
    fingerprint), with the releases that have it."""
    seen = {}
    for line in lines:
        for qualname, fp in line["functions"].items():
            if fp is None:
                continue
            key = (line["python"], qualname, fp)
            seen.setdefault(key, []).append(line["release"])
    out = ["// Generated by scripts/fingerprints.py: the code of each library function",
           "// the table reader relies on, as the releases CI runs it with have it.",
           "// {interpreter, function, fingerprint, releases}"]
    for (python, qualname, fp), releases in sorted(seen.items()):
        rel = " ".join(sorted(set(releases), key=lambda r: tuple(int(x) for x in re.findall(r"\d+", r))))
        out.append(f'{{"{python}", "{qualname}", 0x{fp}ULL, "{rel}"}},')
    return "\n".join(out) + "\n"


def check(table_path, fingerprint_paths):
    """Each row of the table is the code of a release that was run (the
    `installed` answers of the runs' venvs): 0, or 1 naming the rows no run
    had."""
    runs = []
    for path in fingerprint_paths:
        with open(path) as f:
            runs.append(json.load(f))
    rows = re.findall(r'\{"([0-9.]+)", "([^"]+)", 0x([0-9a-f]+)ULL, "([^"]*)"\}', open(table_path).read())
    missing = [row for row in rows if not any(
        run["python"] == row[0] and run["functions"].get(row[1]) == row[2] for run in runs)]
    for python, function, fp, releases in missing:
        print(f"not run: {function} {fp} (CPython {python}, releases {releases})")
    print(f"{len(rows) - len(missing)} of {len(rows)} verified variants were run")
    return 1 if missing else 0


def main(argv):
    if argv[:1] == ["installed"]:
        print(json.dumps(installed(), indent=1, sort_keys=True))
    elif argv[:1] == ["releases"]:
        for path in argv[1:]:
            print(json.dumps(release_file(path), sort_keys=True), flush=True)
    elif argv[:1] == ["check"]:
        return check(argv[1], argv[2:])
    elif argv[:1] == ["table"]:
        lines = []
        for path in argv[1:]:
            with open(path) as f:
                lines += [json.loads(line) for line in f if line.strip()]
        sys.stdout.write(table(lines))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
