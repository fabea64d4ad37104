"""The statements of orveksdk.trend_kit and orveksdk.tablescope as plain
Python, for the benchmarks and the tests that compare (never shipped).

The statements are written once, in bench/statements/trend_kit.py and
bench/statements/tablescope.py, exactly as the C++ bodies' comments give
them (tests/test_statements_source.py holds them to each other). This
module runs each of those files as a module of its own, with the one thing
the compiled functions do outside their statements that changes what a
call does: a parameter whose argument must be of exactly one builtin type
(`.exact_types` of its DEF) is refused with the compiled message before the
first statement runs. Here that check is the function's first statement
(after its docstring), so that a benchmark row compares the same work
without a wrapper's call in between. (Of an async function, the check so
runs when its coroutine starts; the compiled one refuses at the call.)

`baseline.trend_kit` and `baseline.tablescope` are the two modules; the
names the benchmarks and tests call (NAMES) are also bound here.
"""
import ast
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))

# Per module, per function (qualified name): the parameters whose argument
# must be exactly of a builtin type, in the order of the parameters, as the
# DEFs give them (tests/test_statements_source.py holds this to the C++).
EXACT_TYPES = {
    "trend_kit": {"ts_forecast": {"period": "int"}, "TrendKit._run": {"input": "str"},
                  "TrendKit._arun": {"data": "str"}},
    "tablescope": {},
}


def statements_path(name):
    return os.path.join(HERE, "statements", f"{name}.py")


def functions(body, prefix=""):
    """(qualified name, node) of every function and method of a module body."""
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield prefix + node.name, node
        elif isinstance(node, ast.ClassDef):
            yield from functions(node.body, f"{prefix}{node.name}.")


def _type_check(parameter, type_name, at):
    """`if type(p) is not T: raise TypeError(...)`, placed at the line `at`."""
    check = ast.parse(
        f"if type({parameter}) is not {type_name}:\n"
        f"    raise TypeError(\"Argument '{parameter}' has incorrect type \"\n"
        f"                    f\"(expected {type_name}, got {{type({parameter}).__name__}})\")\n").body
    for node in check:
        for part in ast.walk(node):
            if "lineno" in part._attributes:
                part.lineno = part.end_lineno = at.lineno
                part.col_offset, part.end_col_offset = at.col_offset, at.end_col_offset
    return check


def load(name, exact_types=None, module_name=None):
    """Runs bench/statements/<name>.py as a new module (registered in
    sys.modules under `module_name`, as an import would, since pydantic
    resolves annotations through it), with the argument checks of
    `exact_types` (EXACT_TYPES[name] unless given; {} for none)."""
    path = statements_path(name)
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    checks = EXACT_TYPES[name] if exact_types is None else exact_types
    defined = dict(functions(tree.body))
    for qualname, parameters in checks.items():
        node = defined[qualname]
        first = 1 if ast.get_docstring(node, clean=False) is not None else 0
        for parameter, type_name in reversed(parameters.items()):
            node.body[first:first] = _type_check(parameter, type_name, node)
    module_name = module_name or f"baseline_{name}"
    module = types.ModuleType(module_name)
    module.__file__ = path
    sys.modules[module_name] = module
    exec(compile(tree, path, "exec"), module.__dict__)  # noqa: S102 - the repository's own statements
    return module


# What each module binds here, once it is loaded. A module is loaded when
# one of its names is first asked for, so that a process reading tables
# (bench/read_one.py) imports no more than the compiled side does.
NAMES = {"trend_kit": ("conv_date", "ts_forecast", "TrendKit", "ForecastInput"),
         "tablescope": ("MySQLDatabaseTableScope",)}


def __getattr__(attribute):
    for name, names in NAMES.items():
        if attribute == name or attribute in names:
            module = load(name)
            globals()[name] = module
            globals().update((each, getattr(module, each)) for each in names)
            return globals()[attribute]
    raise AttributeError(f"module {__name__!r} has no attribute {attribute!r}")
