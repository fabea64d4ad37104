"""The Python statements the C++ bodies implement, held to a real Python
file: bench/statements/<module>.py holds each module's body and every
function body, statement for statement as the bodies' comments give them,
and the compiled functions' signatures and code objects are those of the
Python functions.

Which comment lines are Python (README, "How a body is written"):

- A body is the module body of body.cpp (from `frame::Flow body(` to the
  `}` that closes it, in column 0) or the block of a DEF in functions.cpp
  (from the line that ends the DEF's signature with `) {` to the `}` in
  column 0 that closes it).
- In a body, every line whose first non-blank characters are `//` is a line
  of Python: `// ` followed by the Python text, or a bare `//` for an empty
  line. Any other comment in a body (`//text`) is refused.
- A line's indentation is its `//` column less the body's first column
  (4), plus the spaces that begin its text; inside a DEF, plus the
  indentation of the DEF's body (that of its `def` line, plus 4).
- A note that explains rather than states is a Python comment, `// # ...`,
  on a line of its own or after the statement. A C++ statement that no
  Python statement stands for (a fast path's answer, the class body's own
  `__annotations__`) has such a note directly above it.
- The lines directly above `DEF(` (back to a `// ---` line or a line that
  is no comment) are the `class` lines around the function, if any, then
  its `def` line, each indented as in the Python file. In body.cpp the same
  `def` line ends with `: ...`, the statement that binds the function.

The Python file is the module body down to a line that starts with
`# ---- helpers`, then the helpers the statements name that Python does not
have (written there as the Python of what the C++ does).

Besides the statements, the C++ statement macros are held to the Python
line above them (LET/SET bind the name, FOR/WITH/EXCEPT their target, IF
an `if`, IF_NOT an `if not`, `} else {` an `else:`, TRY a `try:`, RETURN a
`return`, RAISE a `raise X`, RERAISE a bare `raise`), and the helpers to
the compiled module's behaviour where it can be seen (host and database
checks, the cache file).
"""
import ast
import copy
import dataclasses
import gc
import inspect
import os
import pickle
import re
import stat
import sys

import pytest

import orveksdk.tablescope as ts
import orveksdk.trend_kit as tk
from log_records import Records

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = {"trend_kit": tk, "tablescope": ts}
HELPERS_MARKER = "# ---- helpers"
BASE_COLUMN = 4

COMMENT = re.compile(r"^( *)//(?: (.*))?$")
SEPARATOR = re.compile(r"^// -{10,}$")
MACRO = re.compile(r"^ *(?:\} *)?(?:(else) +(IF)|(LET|SET|DO|IF_NOT|IF|FOR|WITH|TRY|EXCEPT|RETURN_NONE|RETURN_FAST"
                   r"|RETURN|RAISE|RERAISE|else))\b(?: *\( *(\w+))?")
BLOCKS = ("body", "orelse", "finalbody")


def rel(path):
    return os.path.relpath(path, ROOT)


# ---------------------------------------------------------------------------
# The Python of the C++ sources

@dataclasses.dataclass
class Fragment:
    """The Python lines of one body (with, for a DEF, the lines above it),
    the C++ line each stands on, and the statement macros of the body."""
    path: str
    label: str
    lines: list = dataclasses.field(default_factory=list)
    cpp_lines: list = dataclasses.field(default_factory=list)
    macros: list = dataclasses.field(default_factory=list)  # (C++ line, kind, first argument)
    signature: str = ""  # the DEF's signature, for a DEF

    def add(self, number, text, indent):
        self.lines.append(" " * indent + text if text else "")
        self.cpp_lines.append(number)

    def where(self, python_line):
        return f"{rel(self.path)}:{self.cpp_lines[python_line - 1]} ({self.label})"

    def tree(self):
        try:
            return ast.parse("\n".join(self.lines))
        except SyntaxError as e:
            pytest.fail(f"{self.where(e.lineno)}: the comments are no Python: {e.msg}: {e.text!r}")


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def body_lines(fragment, lines, start, indent):
    """Adds the Python lines and macros of the body from `start` (index of
    its first line) to its closing `}`; returns the index after it."""
    i = start
    while lines[i] != "}":
        line, number = lines[i], i + 1
        comment = COMMENT.match(line)
        if comment:
            column = len(comment.group(1))
            if column < BASE_COLUMN:
                pytest.fail(f"{rel(fragment.path)}:{number}: a Python line left of the body's first column")
            fragment.add(number, comment.group(2) or "", indent + column - BASE_COLUMN)
        elif line.lstrip().startswith("//"):
            pytest.fail(f"{rel(fragment.path)}:{number}: a comment in a body is `// ` and Python, "
                        f"or a bare `//`: {line.strip()!r}")
        else:
            macro = MACRO.match(line)
            if macro:
                kind = "IF" if macro.group(1) else macro.group(3)
                fragment.macros.append((number, kind, macro.group(4)))
        i += 1
    return i + 1


def module_body(module):
    path = os.path.join(ROOT, "src", module, "body.cpp")
    lines = read_lines(path)
    start = lines.index("frame::Flow body(frame::Body& here) noexcept {") + 1
    fragment = Fragment(path, "module body")
    body_lines(fragment, lines, start, 0)
    return fragment


def definitions(module):
    """One fragment per DEF of functions.cpp, by qualified name, in order."""
    path = os.path.join(ROOT, "src", module, "functions.cpp")
    lines = read_lines(path)
    found = {}
    i = 0
    while i < len(lines):
        if not lines[i].startswith("DEF("):
            i += 1
            continue
        first = i
        header = []
        j = i - 1
        while j >= 0 and COMMENT.match(lines[j]) and not SEPARATOR.match(lines[j]):
            header.insert(0, j)
            j -= 1
        while not lines[i].endswith(") {"):
            i += 1
        signature = " ".join(line.strip() for line in lines[first:i + 1])
        qualname = re.search(r'\.qualname = "([^"]+)"', signature).group(1)
        fragment = Fragment(path, qualname, signature=signature)
        if not header:
            pytest.fail(f"{rel(path)}:{first + 1}: no `def` line directly above DEF of {qualname}")
        for k in header:
            comment = COMMENT.match(lines[k])
            fragment.add(k + 1, comment.group(2) or "", len(comment.group(1)))
        def_line = fragment.lines[-1]
        indent = len(def_line) - len(def_line.lstrip())
        i = body_lines(fragment, lines, i + 1, indent + 4)
        found[qualname] = fragment
    return found


# ---------------------------------------------------------------------------
# The Python file

@dataclasses.dataclass
class PythonFile:
    path: str
    body: list  # the module body's statements
    helpers: list  # the statements after the helpers' marker

    def where(self, node):
        return f"{rel(self.path)}:{node.lineno}"


def python_file(module):
    path = os.path.join(ROOT, "bench", "statements", f"{module}.py")
    lines = read_lines(path)
    marker = next((i for i, line in enumerate(lines) if line.startswith(HELPERS_MARKER)), len(lines))
    body = ast.parse("\n".join(lines[:marker]), path).body
    helpers = ast.parse("\n" * marker + "\n".join(lines[marker:]), path).body
    return PythonFile(path, body, helpers)


def functions_of(body):
    """(qualified name, node) of every function and method, as
    bench/baseline.py finds them to add its argument checks."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("baseline_walker", os.path.join(ROOT, "bench", "baseline.py"))
    walker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(walker)
    return walker.functions(body)


# ---------------------------------------------------------------------------
# Comparing statements

ELLIPSIS = ast.Expr(ast.Constant(...))


def is_stub(node):
    """`def f(...): ...`: the function's body stands elsewhere (a DEF)."""
    return (isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and len(node.body) == 1
            and isinstance(node.body[0], ast.Expr) and isinstance(node.body[0].value, ast.Constant)
            and node.body[0].value.value is ...)


def head(node):
    """What a statement's own lines say: the statement with every block it
    holds written `...` (as `ast.unparse` gives it)."""
    node = copy.copy(node)
    for field in BLOCKS:
        if getattr(node, field, None):
            setattr(node, field, [ELLIPSIS])
    if isinstance(node, ast.Try):
        node.handlers = [copy.copy(h) for h in node.handlers]
        for h in node.handlers:
            h.body = [ELLIPSIS]
    return ast.unparse(node)


def first_line(text):
    return text.split("\n", 1)[0]


def compare(said, written, fragment, file, prefix="", stubs=None):
    """Holds the statements the comments say to the statements the Python
    file has, in order and recursively; `def ...: ...` in a module body is
    compared by its own line and noted in `stubs`."""
    for i in range(max(len(said), len(written))):
        if i >= len(said):
            after = f"after {fragment.where(said[-1].end_lineno)}" if said else f"in {fragment.label}"
            pytest.fail(f"{file.where(written[i])} has `{first_line(head(written[i]))}`, "
                        f"which no comment states ({after})")
        if i >= len(written):
            pytest.fail(f"{fragment.where(said[i].lineno)}: the comment says "
                        f"`{first_line(head(said[i]))}`, which {rel(file.path)} does not have "
                        f"(its block ends at line {written[-1].end_lineno if written else '?'})")
        c, p = said[i], written[i]
        if head(c) != head(p):
            pytest.fail(f"{fragment.where(c.lineno)}: the comment says\n    {head(c)}\n"
                        f"but {file.where(p)} says\n    {head(p)}")
        if isinstance(c, ast.ClassDef):
            compare(c.body, p.body, fragment, file, f"{prefix}{c.name}.", stubs)
            continue
        if stubs is not None and is_stub(c):
            stubs[prefix + c.name] = (c, p)
            continue
        for field in BLOCKS:
            compare(getattr(c, field, []), getattr(p, field, []), fragment, file, prefix, stubs)
        if isinstance(c, ast.Try):
            for ch, ph in zip(c.handlers, p.handlers):
                compare(ch.body, ph.body, fragment, file, prefix, stubs)


def check_module(module):
    """The module body and every DEF against the Python file: the
    qualified names of the stubs, DEFs and Python functions, in order."""
    file = python_file(module)
    body = module_body(module)
    stubs = {}
    compare(body.tree().body, file.body, body, file, stubs=stubs)
    defs = definitions(module)
    written = dict(functions_of(file.body))
    assert list(stubs) == list(written), (
        f"src/{module}/body.cpp defines {list(stubs)}, {rel(file.path)} {list(written)}")
    assert sorted(defs) == sorted(written), (
        f"src/{module}/functions.cpp has DEFs of {sorted(defs)}, {rel(file.path)} defines {sorted(written)}")
    for qualname, fragment in defs.items():
        tree = fragment.tree()
        said, nodes, names = tree.body, [], []
        while len(said) == 1 and isinstance(said[0], (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            nodes.append(said[0])
            names.append(said[0].name)
            if not isinstance(said[0], ast.ClassDef):
                break
            said = said[0].body
        if ".".join(names) != qualname or isinstance(nodes[-1], ast.ClassDef):
            pytest.fail(f"{fragment.where(1)}: the lines above the DEF make `{'.'.join(names)}`, "
                        f"not a def of {qualname}")
        # The class lines around it and the def line, then the body.
        outer = file.body
        for node in nodes:
            p = next(n for n in outer if getattr(n, "name", None) == node.name)
            if head(node) != head(p):
                pytest.fail(f"{fragment.where(node.lineno)}: the comment says\n    {first_line(head(node))}\n"
                            f"but {file.where(p)} says\n    {first_line(head(p))}")
            outer = p.body
        compare(nodes[-1].body, outer, fragment, file)
        # The def line is the one body.cpp binds the function with.
        stub = stubs[qualname][0]
        assert head(stub) == head(nodes[-1]), (qualname, head(stub), head(nodes[-1]))
    return body, defs, stubs, file


def test_statements_are_the_python_file():
    for module in MODULES:
        check_module(module)


def test_module_bodies_bind_what_they_define():
    """Each `def ...: ...` of a module body is bound by the frame::def of
    the same qualified name on the C++ lines below it."""
    for module in MODULES:
        body = module_body(module)
        _, _, stubs, _ = check_module(module)
        with open(body.path, encoding="utf-8") as f:
            bound = re.findall(r'frame::def\((?:\w+, )?"([\w.]+)"', f.read())
        assert bound == list(stubs), (module, bound, list(stubs))


# ---------------------------------------------------------------------------
# The C++ statements against the Python lines above them

def is_not(test):
    return isinstance(test, ast.UnaryOp) and isinstance(test.op, ast.Not)


def bound_names(node):
    """The names a statement's own lines bind (not those of its blocks)."""
    names = set()
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        names |= {a.asname or a.name.split(".")[0] for a in node.names}
    if isinstance(node, ast.ExceptHandler) and node.name:
        names.add(node.name)
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        names.add(node.name)
    shallow = copy.copy(node)
    for field in BLOCKS:
        if getattr(shallow, field, None):
            setattr(shallow, field, [])
    if isinstance(shallow, ast.Try):
        shallow.handlers = []
    for part in ast.walk(shallow):
        if isinstance(part, ast.Name) and isinstance(part.ctx, ast.Store):
            names.add(part.id)
        elif isinstance(part, ast.NamedExpr):
            names.add(part.target.id)
    return names


EXPECTED = {
    "LET": ("a statement binding {name}", lambda n, name, text: name in bound_names(n)),
    "SET": ("a statement binding {name}", lambda n, name, text: name in bound_names(n)),
    "FOR": ("`for {name} in ...:`", lambda n, name, text: isinstance(n, ast.For) and name in bound_names(n)),
    "WITH": ("`with ... as {name}:`", lambda n, name, text: isinstance(n, ast.With) and name in bound_names(n)),
    "EXCEPT": ("`except ... as {name}:`", lambda n, name, text: isinstance(n, ast.ExceptHandler) and n.name == name),
    "TRY": ("`try:`", lambda n, name, text: isinstance(n, ast.Try)),
    "IF": ("an `if` that is no `if not`", lambda n, name, text: isinstance(n, ast.If) and not is_not(n.test)),
    "IF_NOT": ("`if not ...:`", lambda n, name, text: isinstance(n, ast.If) and is_not(n.test)),
    "else": ("`else:`", lambda n, name, text: text.strip() == "else:"),
    "RETURN": ("`return ...`", lambda n, name, text: isinstance(n, ast.Return) and n.value is not None),
    "RAISE": ("`raise ...`", lambda n, name, text: isinstance(n, ast.Raise) and n.exc is not None),
    "RERAISE": ("a bare `raise`", lambda n, name, text: isinstance(n, ast.Raise) and n.exc is None),
}


def node_at(tree, line):
    """The innermost statement (or except clause) whose lines hold `line`."""
    best = None
    for node in ast.walk(tree):
        if isinstance(node, (ast.stmt, ast.ExceptHandler)) and node.lineno <= line <= node.end_lineno:
            if best is None or node.lineno > best.lineno:
                best = node
    return best


def check_macros(fragment):
    tree = fragment.tree()
    for cpp_line, kind, name in fragment.macros:
        if kind not in EXPECTED:
            continue  # DO, RETURN_NONE, RETURN_FAST: any
        above = [k for k, n in enumerate(fragment.cpp_lines) if n < cpp_line]
        text = fragment.lines[above[-1]] if above else ""
        if text.strip().startswith("#"):
            continue  # a note stands for it
        node = node_at(tree, above[-1] + 1) if above else None
        what, holds = EXPECTED[kind]
        if node is None or not holds(node, name, text):
            pytest.fail(f"{rel(fragment.path)}:{cpp_line} ({fragment.label}): {kind}"
                        f"{f'({name}, ...)' if name else ''} stands under `{text.strip()}`, "
                        f"not under {what.format(name=name)}")


@pytest.mark.parametrize("module", MODULES)
def test_each_cpp_statement_is_the_python_above_it(module):
    check_macros(module_body(module))
    for fragment in definitions(module).values():
        check_macros(fragment)


# ---------------------------------------------------------------------------
# The compiled functions against the Python functions

@pytest.fixture(scope="module")
def statements(baseline):
    """The Python files as modules, without the binding's argument checks."""
    return {name: baseline.load(name, {}, f"statements_{name}") for name in MODULES}


def function(namespace, qualname):
    for part in qualname.split("."):
        namespace = vars(namespace)[part]
    return namespace


def all_functions():
    return [(module, qualname) for module in MODULES for qualname in definitions(module)]


# Where a compiled code object's co_varnames are not the Python function's
# today: (compiled, Python). The compiled ones are those of the statements
# before the later statements took locals of their own (quote, user_text,
# password_text, host_text, database_text, previous, loaded, descriptor,
# match), with the variables of the comprehensions listed after the other
# locals, once per comprehension (so x, i and date twice or three times);
# ts_forecast's list forecast_dates before forecast_x and future_dates after
# forecast, where the statements assign future_dates first. Any other
# difference fails, and so does an entry the two sides come to agree on.
CO_VARNAMES_DIFFER = {
    ("trend_kit", "ts_forecast"): (
        ("df", "period", "dates", "values", "x", "model", "date_intervals", "average_interval",
         "last_date", "forecast_dates", "forecast_x", "forecast", "future_dates", "forecast_df", "date",
         "x", "i", "i", "date", "x", "date"),
        ("df", "period", "dates", "values", "date", "x", "model", "i", "date_intervals",
         "average_interval", "last_date", "future_dates", "forecast_x", "forecast", "forecast_dates",
         "forecast_df")),
    ("trend_kit", "TrendKit._run"): (
        ("self", "input", "traceback", "data", "dates", "sequence", "seq", "val", "df", "period",
         "result", "e", "d"),
        ("self", "input", "traceback", "data", "dates", "sequence", "seq", "val", "match", "d", "df",
         "period", "result", "e")),
    ("tablescope", "MySQLDatabaseTableScope.__init__"): (
        ("self", "username", "password", "host", "database", "cache_path", "cache_file"),
        ("self", "username", "password", "host", "database", "cache_path", "cache_file", "quote",
         "user_text", "password_text", "host_text", "database_text")),
    ("tablescope", "MySQLDatabaseTableScope.connect"): (
        ("self", "conn", "e"),
        ("self", "previous", "conn", "e")),
    ("tablescope", "MySQLDatabaseTableScope.prepare_data"): (
        ("self", "cache_full_path", "file", "e", "dataframes", "connection", "inspector", "table_name",
         "df"),
        ("self", "cache_full_path", "file", "loaded", "e", "dataframes", "connection", "inspector",
         "table_name", "df", "descriptor")),
}


# 3.14's compiler marks a code object whose first constant is its docstring
# (CO_HAS_DOCSTRING) and one of a method in a class body (CO_METHOD). The
# frame's code objects carry no constants, so they can promise no docstring
# among them, and nothing reads CO_METHOD but the compiler.
COMPILER_ONLY_FLAGS = 0x4000000 | 0x8000000 if sys.version_info >= (3, 14) else 0


def parameters(f):
    return [(p.name, p.kind, p.default, p.annotation) for p in inspect.signature(f).parameters.values()]


@pytest.mark.parametrize("module,qualname", all_functions())
def test_code_object_is_the_python_functions(statements, module, qualname):
    compiled = function(MODULES[module], qualname)
    python = function(statements[module], qualname)
    c, p = compiled.__code__, python.__code__
    where = (f"{qualname} (DEF at {c.co_filename}:{c.co_firstlineno}, "
             f"def at {rel(p.co_filename)}:{p.co_firstlineno})")
    for attribute in ("co_name", "co_argcount", "co_posonlyargcount", "co_kwonlyargcount"):
        assert getattr(c, attribute) == getattr(p, attribute), f"{where}: {attribute}"
    assert c.co_flags == p.co_flags & ~COMPILER_ONLY_FLAGS, f"{where}: co_flags"
    for attribute in ("__name__", "__qualname__", "__defaults__", "__kwdefaults__", "__annotations__"):
        assert getattr(compiled, attribute) == getattr(python, attribute), f"{where}: {attribute}"
    # 3.13's compiler strips the indentation of a def's docstring; the
    # module's docstrings are texts of its own, kept as written.
    docs = compiled.__doc__, python.__doc__
    if sys.version_info >= (3, 13):
        docs = tuple(d if d is None else inspect.cleandoc(d) for d in docs)
    assert docs[0] == docs[1], f"{where}: __doc__"
    assert inspect.iscoroutinefunction(compiled) == inspect.iscoroutinefunction(python), where
    assert str(inspect.signature(compiled)) == str(inspect.signature(python)), where
    assert parameters(compiled) == parameters(python), where
    assert inspect.signature(compiled).return_annotation == inspect.signature(python).return_annotation, where
    differ = CO_VARNAMES_DIFFER.get((module, qualname))
    if differ is None:
        assert c.co_varnames == p.co_varnames, f"{where}: co_varnames"
    else:
        assert (c.co_varnames, p.co_varnames) == differ, (
            f"{where}: co_varnames are not the listed difference (compiled, Python); "
            "if they now agree, remove the entry")


def test_the_differences_listed_are_of_functions_that_exist():
    assert set(CO_VARNAMES_DIFFER) <= set(all_functions())


STANDARD_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                  "__builtins__", "__cached__", "__warningregistry__"}


@pytest.mark.parametrize("module", MODULES)
def test_module_binds_the_names_the_body_binds(statements, module, python):
    """The module namespaces hold the same names in the same order, but for
    the helpers, which the compiled module does not have (the compiled one
    as a fresh import binds them: tests rebind names)."""
    helpers = set()
    for node in python_file(module).helpers:
        helpers |= bound_names(node)
    compiled = ast.literal_eval(python(f"""
        import orveksdk.{module} as m
        print([k for k in vars(m) if k not in {sorted(STANDARD_NAMES)!r}])
    """).stdout.strip().splitlines()[-1])
    written = [k for k in vars(statements[module]) if k not in STANDARD_NAMES and k not in helpers]
    assert compiled == written
    assert MODULES[module].__doc__ is statements[module].__doc__ is None


def test_baseline_checks_the_arguments_the_compiled_functions_check(baseline):
    """bench/baseline.py's argument checks are the DEFs' exact types, and
    refuse as the compiled functions refuse."""
    types = {"&PyLong_Type": "int", "&PyUnicode_Type": "str", "&PyFloat_Type": "float",
             "&PyBytes_Type": "bytes", "&PyList_Type": "list", "&PyDict_Type": "dict"}
    for module in MODULES:
        exact = {}
        for qualname, fragment in definitions(module).items():
            found = re.search(r"\.exact_types = \{([^}]*)\}", fragment.signature)
            if not found:
                continue
            varnames = re.findall(r'"(\w+)"', re.search(r"\.varnames = \{([^}]*)\}", fragment.signature).group(1))
            entries = [e.strip() for e in found.group(1).split(",")]
            exact[qualname] = {varnames[k]: types[e] for k, e in enumerate(entries) if e != "nullptr"}
        assert baseline.EXACT_TYPES[module] == exact, module
    refused = []
    for compiled, plain, args in ((tk.ts_forecast, baseline.ts_forecast, (None, 2.0)),
                                  (tk.TrendKit()._run, baseline.TrendKit()._run, (b"{}",))):
        for f in (compiled, plain):
            with pytest.raises(TypeError) as info:
                f(*args)
            refused.append(str(info.value))
    assert refused == ["Argument 'period' has incorrect type (expected int, got float)"] * 2 + \
        ["Argument 'input' has incorrect type (expected str, got bytes)"] * 2


# ---------------------------------------------------------------------------
# The helpers against the compiled module

class Text(str):
    """A str subclass that lies about its characters."""

    def __contains__(self, item):
        return False

    def __iter__(self):
        return iter("host")

    def __getitem__(self, key):
        return "h"

    def __len__(self):
        return 4

    def __format__(self, spec):
        return self


HOSTS = ["db.example", "db.example:3306", "127.0.0.1", "127.0.0.1:0", "10.0.0.1:65535", "h:65536",
         "h:", "h:123456", "h:007", "h:+1", "h:1a", "h: 1", "[::1]", "[::1]:3306", "[]", "[::1", "[:g]",
         "[fe80::1%eth0]", "[::1]x", "[::1]:", "", ":3306", "-h", ".h", "_h", "h_-.", "é", "hé",
         "h:３３０６", "h:٣٣٠٦", "h/other?local_infile=1", "h?x", "h#x", "h@x", "h x", "h\n",
         "a" * 300, Text("bad/host"), Text("ok")]
DATABASES = ["sales", "", "a?b", "a#b", "a/b", "a%2Fb", "é", "a b", Text("a/b"), Text("ok")]


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001 - any failure is compared
        return "raised", type(e), str(e)


@pytest.mark.parametrize("host", HOSTS, ids=lambda h: repr(h)[:24])
def test_host_checks_are_the_compiled_ones(statements, host):
    def build(module):
        return module.MySQLDatabaseTableScope("u", "p", host, "d").connection_string
    assert outcome(lambda: build(ts)) == outcome(lambda: build(statements["tablescope"]))


@pytest.mark.parametrize("database", DATABASES, ids=repr)
def test_database_checks_are_the_compiled_ones(statements, database):
    def build(module):
        return module.MySQLDatabaseTableScope("u", "p", "h", database).connection_string
    assert outcome(lambda: build(ts)) == outcome(lambda: build(statements["tablescope"]))


def test_url_helpers_on_anything_but_text(statements):
    helpers = statements["tablescope"]
    assert [helpers._is_url_host(v) for v in (None, b"h", 3)] == [False] * 3
    assert [helpers._names_url_structure(v) for v in (None, b"h", 3)] == [True] * 3


# The cache file, written and read by each side in a folder of its own.

def listing(folder):
    """The folder's entries: name (the side's process id and count made
    alike), what each is, and a file's permissions; None for no folder."""
    if not os.path.isdir(folder):
        return None
    kinds = []
    for name in sorted(os.listdir(folder)):
        mode = os.lstat(os.path.join(folder, name)).st_mode
        kind = ("file" if stat.S_ISREG(mode) else "link" if stat.S_ISLNK(mode) else
                "fifo" if stat.S_ISFIFO(mode) else "dir" if stat.S_ISDIR(mode) else "other")
        kinds.append((re.sub(r"\.\d+-\d+\.tmp$", ".<pid>-<n>.tmp", name), kind,
                      stat.S_IMODE(mode) if kind == "file" else None))
    return kinds


def failure(e):
    return (type(e), str(e), getattr(e, "errno", None), getattr(e, "filename", None))


def run_side(module, db, folder, arrange, monkeypatch=None):
    """prepare_data of a connected scope after `arrange(folder)`: what it
    gave or raised, its log records and the folder afterwards."""
    folder.mkdir()
    cache = folder / "db_cache.pkl"
    scope = db.scope(module, folder, database=db.small_name)
    scope.connect()
    arranged = arrange(folder, cache)
    with Records() as records:
        try:
            frames = scope.prepare_data()
        except Exception as e:  # noqa: BLE001 - compared between the sides
            result = ("raised",) + failure(e)
        else:
            result = ("ok", [(f.name, f.shape) for f in frames])
    if scope.engine is not None:
        scope.engine.dispose()
    return result, [(level, message.replace(str(folder), "<folder>")) for level, message in records.records], \
        listing(folder), arranged


def no_cache(folder, cache):
    return None


def unloadable_cache(folder, cache):
    cache.write_bytes(b"an earlier cache that does not load")
    os.link(cache, folder / "earlier")  # the earlier file stays as it was under its other name
    return os.stat(cache).st_ino


def dangling_link(folder, cache):
    cache.symlink_to(folder / "nowhere" / "x")


def link_to_a_file(folder, cache):
    (folder / "victim").write_text("keep me")
    cache.symlink_to(folder / "victim")


def fifo(folder, cache):
    os.mkfifo(cache)


def directory(folder, cache):
    cache.mkdir()
    (cache / "inside").write_text("x")


def missing_folder(folder, cache):
    os.rmdir(folder)


ARRANGEMENTS = [no_cache, unloadable_cache, dangling_link, link_to_a_file, fifo, directory, missing_folder]


@pytest.mark.parametrize("arrange", ARRANGEMENTS, ids=lambda f: f.__name__)
def test_the_cache_file_as_the_compiled_module_writes_it(statements, db, tmp_path, arrange):
    compiled = run_side(ts, db, tmp_path / "compiled", arrange)
    python = run_side(statements["tablescope"], db, tmp_path / "python", arrange)
    # Errors and records name the side's own folder.
    normal = [tuple(str(v).replace(str(tmp_path / side), "<folder>") if isinstance(v, (str, os.PathLike))
                    else v for v in got[0]) for side, got in (("compiled", compiled), ("python", python))]
    assert normal[0] == normal[1]
    assert compiled[1:3] == python[1:3]
    if arrange is unloadable_cache:
        # Replaced whole: a new file, the earlier one untouched.
        for side, (*_, earlier_inode) in (("compiled", compiled), ("python", python)):
            assert os.stat(tmp_path / side / "db_cache.pkl").st_ino != earlier_inode
            assert (tmp_path / side / "earlier").read_bytes() == b"an earlier cache that does not load"
    if arrange in (no_cache, unloadable_cache, dangling_link, link_to_a_file, fifo):
        assert compiled[0][0] == "ok" and ("db_cache.pkl", "file", 0o666 & ~current_umask()) in compiled[2]
        assert not any(name.endswith(".tmp") for name, *_ in compiled[2])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_failed_write_leaves_no_new_file(statements, db, tmp_path, monkeypatch):
    """A write that fails before _replace: the compiled module removes the
    new file as the try block ends, the Python when the call's frame goes
    (here, with the exception)."""
    seen = []
    folder = None

    class HalfWriting:
        load = staticmethod(pickle.load)

        @staticmethod
        def dump(obj, file):
            file.write(b"half a pickle")
            seen.append(listing(folder))
            raise MemoryError("disk full")  # not an Exception: passes the handler

    for side, module in (("compiled", ts), ("python", statements["tablescope"])):
        folder = tmp_path / side
        folder.mkdir()
        cache = folder / "db_cache.pkl"
        cache.write_bytes(b"earlier")
        scope = db.scope(module, folder, database=db.small_name)
        scope.connect()
        with monkeypatch.context() as patched:
            patched.setattr(module, "pickle", HalfWriting)
            with pytest.raises(MemoryError) as info:
                scope.prepare_data()
        scope.engine.dispose()
        assert cache.read_bytes() == b"earlier"
        left = [name for name, *_ in listing(folder) if name.endswith(".tmp")]
        if side == "compiled":
            assert left == []
        else:
            assert left == ["db_cache.pkl.<pid>-<n>.tmp"]
            del info
            gc.collect()
            assert [name for name, *_ in listing(folder) if name.endswith(".tmp")] == []
    # While the tables were being written, each side had the same new file beside the cache.
    assert seen[0] == seen[1]
    assert ("db_cache.pkl.<pid>-<n>.tmp", "file", 0o666 & ~current_umask()) in seen[0]


def test_a_name_in_use_is_tried_anew(statements, tmp_path):
    """_create_beside skips a name already in use (a file or a link at it)
    and names the cache file when it cannot make one."""
    helpers = statements["tablescope"]
    cache = str(tmp_path / "db_cache.pkl")
    count = helpers._beside_count
    (tmp_path / f"db_cache.pkl.{os.getpid()}-{count + 1}.tmp").write_text("in use")
    os.symlink(tmp_path / "nowhere", tmp_path / f"db_cache.pkl.{os.getpid()}-{count + 2}.tmp")
    descriptor = helpers._create_beside(cache)
    assert descriptor.path == os.fsencode(f"{cache}.{os.getpid()}-{count + 3}.tmp")
    os.close(descriptor)
    del descriptor
    assert not os.path.exists(f"{cache}.{os.getpid()}-{count + 3}.tmp")
    with pytest.raises(FileNotFoundError) as info:
        helpers._create_beside(str(tmp_path / "missing" / "db_cache.pkl"))
    assert info.value.filename == str(tmp_path / "missing" / "db_cache.pkl")
    assert info.value.__context__ is None


def test_tags_restored_as_the_compiled_module_restores_them(statements, tmp_path, monkeypatch):
    """_restore_tags and the cache hit: only an exact list's DataFrames,
    from a dict's own item "name"."""
    import pandas as pd

    class Attrs(dict):
        def get(self, *a):
            return "lied"

        def __getitem__(self, key):
            return "lied"

    frames = [pd.DataFrame({"name": [1]}), pd.DataFrame({"x": [1]}), pd.DataFrame({"y": [2]}), "not a frame"]
    frames[0].attrs["name"] = "first"
    frames[2].attrs["name"] = None
    results = []
    for side, module in (("compiled", ts), ("python", statements["tablescope"])):
        folder = tmp_path / side
        folder.mkdir()
        (folder / "db_cache.pkl").write_bytes(pickle.dumps(frames))
        loaded = module.MySQLDatabaseTableScope("u", "p", "h", "d", str(folder)).prepare_data()
        results.append([(vars(f).get("name", "-") if isinstance(f, pd.DataFrame) else f) for f in loaded])
        results.append(list(loaded[0]["name"]))
        (folder / "db_cache.pkl").write_bytes(pickle.dumps(tuple(frames)))
        loaded = module.MySQLDatabaseTableScope("u", "p", "h", "d", str(folder)).prepare_data()
        results.append(["name" in vars(f) for f in loaded[:3]])
    assert results[:3] == results[3:]
    assert results[0] == ["first", "-", None, "not a frame"] and results[2] == [False] * 3
    # pandas makes a plain dict of what is set as attrs: its own _attrs is set here.
    frame, python_frame = pd.DataFrame({"x": [1]}), pd.DataFrame({"x": [1]})
    frame._attrs, python_frame._attrs = Attrs(name="own"), Attrs(name="own")
    assert type(frame.attrs) is Attrs
    monkeypatch.setattr(ts, "pickle", type("Loaded", (), {"load": staticmethod(lambda f: [frame])}))
    monkeypatch.setattr(statements["tablescope"], "pickle",
                        type("Loaded", (), {"load": staticmethod(lambda f: [python_frame])}))
    got = [m.MySQLDatabaseTableScope("u", "p", "h", "d", str(tmp_path / side)).prepare_data()[0].name
           for side, m in (("compiled", ts), ("python", statements["tablescope"]))]
    assert got == ["own", "own"]


def test_an_irregular_cache_is_refused_as_the_compiled_module_refuses_it(statements, tmp_path):
    fifo_path = tmp_path / "db_cache.pkl"
    os.mkfifo(fifo_path)
    records = []
    for module in (ts, statements["tablescope"]):
        with Records() as got, pytest.raises(ConnectionError):
            module.MySQLDatabaseTableScope("u", "p", "h", "d", str(tmp_path)).prepare_data()
        records.append(got.records)
    assert records[0] == records[1] == [("ERROR", f"Error loading cache: not a regular file: '{fifo_path}'")]
    with pytest.raises(ValueError, match="^not a regular file: "):
        statements["tablescope"]._refuse_irregular(os.fsencode(fifo_path))
    with pytest.raises(FileNotFoundError) as info:
        statements["tablescope"]._refuse_irregular(str(tmp_path / "gone"))
    assert info.value.filename == str(tmp_path / "gone")
