"""orveksdk.tablescope: the module body, construction and connect, against
the private MariaDB server."""
import builtins
import logging
import re

import pytest
import sqlalchemy
import sqlalchemy.exc

import orveksdk.tablescope as ts
import orveksdk.trend_kit as tk

C = ts.MySQLDatabaseTableScope
CONNECT = "orveksdk.tablescope.MySQLDatabaseTableScope.connect"


def unused_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def root_records(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == "root" and (level is None or r.levelname == level)]


# ---------------------------------------------------------------------------
# The module

def test_imports_the_installed_extension():
    import pathlib
    import orveksdk
    path = pathlib.Path(ts.__file__)
    import sysconfig
    assert path.name == "tablescope" + sysconfig.get_config_var("EXT_SUFFIX") and path.is_file()
    assert path.parent == pathlib.Path(orveksdk.__file__).parent
    assert path.parent != pathlib.Path(__file__).resolve().parent.parent / "orveksdk"


def test_namespace():
    from datetime import datetime, timedelta
    import os
    import pickle
    import pandas
    assert ts.sqlalchemy is sqlalchemy
    assert ts.inspect is sqlalchemy.inspect
    assert ts.create_engine is sqlalchemy.create_engine
    assert ts.SQLAlchemyError is sqlalchemy.exc.SQLAlchemyError
    assert (ts.pd, ts.os, ts.pickle, ts.logging) == (pandas, os, pickle, logging)
    assert (ts.datetime, ts.timedelta) == (datetime, timedelta)
    assert ts.__test__ == {}
    assert ts.__doc__ is None
    public = {k for k in vars(ts) if not k.startswith("__")}
    assert public == {"sqlalchemy", "inspect", "pd", "os", "pickle", "logging", "datetime",
                      "timedelta", "create_engine", "SQLAlchemyError", "MySQLDatabaseTableScope"}


def test_class():
    assert C.__mro__ == (C, object)
    assert C.__doc__ is None
    assert (C.__module__, C.__qualname__, C.__name__) == (
        "orveksdk.tablescope", "MySQLDatabaseTableScope", "MySQLDatabaseTableScope")
    own = [k for k in vars(C) if k not in ("__module__", "__qualname__", "__dict__",
                                           "__weakref__", "__doc__")]
    assert own == ["__init__", "connect", "prepare_data", "print_table_schemas"]
    assert C.__init__.__defaults__ == (".", "db_cache.pkl")
    obj = C("u", "p", "h", "d")
    assert (obj.engine, obj.cache_path, obj.cache_file) == (None, ".", "db_cache.pkl")


@pytest.mark.parametrize("method,argcount,varnames", [
    ("__init__", 7, ("self", "username", "password", "host", "database", "cache_path", "cache_file")),
    ("connect", 1, ("self", "conn", "e")),
    ("prepare_data", 1, ("self", "cache_full_path", "file", "e", "dataframes", "connection",
                         "inspector", "table_name", "df")),
    ("print_table_schemas", 1, ("self", "inspector", "table_name", "column", "e")),
])
def test_code_objects(method, argcount, varnames):
    f = getattr(C, method)
    code = f.__code__
    assert code.co_name == method
    assert f.__qualname__ == f"MySQLDatabaseTableScope.{method}"
    assert f.__module__ == "orveksdk.tablescope"
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert code.co_varnames == varnames
    assert code.co_freevars == () and code.co_cellvars == ()
    assert f.__doc__ is None and f.__annotations__ == {}
    assert f.__globals__ is vars(ts)


def test_functions_of_both_modules_share_one_type():
    assert type(tk.conv_date) is type(C.connect) is type(C.__init__)


def test_logging_configured_in_a_fresh_interpreter(python, db):
    proc = python(f"""
        import orveksdk.tablescope as ts
        ts.MySQLDatabaseTableScope({db.user!r}, {db.password!r}, {db.host!r}, {db.name!r}).connect()
    """)
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - "
                        r"Successfully connected to the database\.", lines[0])


def test_logging_left_alone_when_already_configured(python):
    proc = python("""
        import logging, sys
        handler = logging.StreamHandler(sys.stdout)
        logging.basicConfig(level=logging.WARNING, handlers=[handler])
        import orveksdk.tablescope as ts
        ts.MySQLDatabaseTableScope("u", "p", "h", "d")
        root = logging.getLogger()
        print(root.handlers == [handler], root.level == logging.WARNING)
        logging.info("hidden")
    """)
    assert proc.stdout.split() == ["True", "True"]
    assert proc.stderr == ""


def test_import_fails_without_builtin_all_before_any_import(python):
    proc = python("""
        import builtins, sys
        saved = builtins.all
        del builtins.all
        try:
            import orveksdk.tablescope
        except NameError as e:
            builtins.all = saved
            names = []
            tb = e.__traceback__
            while tb:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            print(e, "sqlalchemy" in sys.modules, "orveksdk.tablescope" in sys.modules, names[-1])
    """)
    assert proc.stdout.split() == ["name", "'all'", "is", "not", "defined", "False", "False",
                                   "init", "orveksdk.tablescope"]


def test_import_without_pymysql_only_connect_fails(python):
    proc = python("""
        import sys
        sys.modules["pymysql"] = None  # as if it were not installed
        import orveksdk.tablescope as ts
        obj = ts.MySQLDatabaseTableScope("u", "p", "127.0.0.1:1", "d")
        try:
            obj.connect()
        except ImportError as e:
            print(type(e).__name__, obj.engine)
    """)
    assert proc.stdout.split() == ["ModuleNotFoundError", "None"]
    assert "Error connecting" not in proc.stderr


def test_create_engine_is_looked_up_in_the_module(monkeypatch):
    seen = []

    class Boom(Exception):
        pass

    def fake(url):
        seen.append(url)
        raise Boom
    monkeypatch.setitem(vars(ts), "create_engine", fake)
    obj = C("u", "p", "h", "d")
    with pytest.raises(Boom):
        obj.connect()
    assert seen == ["mysql+pymysql://u:p@h/d"]


def test_open_is_the_builtin_bound_at_import(monkeypatch, tmp_path):
    import pickle
    (tmp_path / "c.pkl").write_bytes(pickle.dumps({"cached": 1}))
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: opened.append(a) or real_open(*a, **k))
    assert C("u", "p", "h", "d", str(tmp_path), "c.pkl").prepare_data() == {"cached": 1}
    assert opened == []


# ---------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("false", [None, "", 0, [], 0.0])
def test_false_credentials_are_refused(position, false):
    args = ["u", "p", "h", "d"]
    args[position] = false
    obj = C.__new__(C)
    with pytest.raises(ValueError) as info:
        obj.__init__(*args)
    assert info.value.args == ("All connection parameters must be provided and not None.",)
    assert vars(obj) == {}


@pytest.mark.parametrize("args,url", [
    (("user-1._~", "Pass.word~9", "db.example:3306", "shop"),
     "mysql+pymysql://user-1._~:Pass.word~9@db.example:3306/shop"),
    (("u", "p", "h", 5), "mysql+pymysql://u:p@h/5"),
    ((7, 2.5, 10, True), "mysql+pymysql://7:2.5@10/True"),
    (("ü ser", "p@ss/w:rd% x", "h", "d"), "mysql+pymysql://%C3%BC%20ser:p%40ss%2Fw%3Ard%25%20x@h/d"),
    (("u", "p", "127.0.0.1:65535", "a b%c"), "mysql+pymysql://u:p@127.0.0.1:65535/a b%c"),
    (("u", "p", "[::1]:3306", "d"), "mysql+pymysql://u:p@[::1]:3306/d"),
    (("u", "p", "my_host-2.example.", "d"), "mysql+pymysql://u:p@my_host-2.example./d"),
])
def test_connection_string(args, url):
    assert C(*args).connection_string == url


BAD_HOST = ("host must be a host name, an IPv4 address or a bracketed IPv6 address, "
            "optionally followed by :port, got ")
BAD_DATABASE = "database name must not contain '?', '#' or '/', got "


@pytest.mark.parametrize("host,database,message", [
    # what reached the server before: options and another database
    ("127.0.0.1", "plain?init_command=CREATE+TABLE+x(i+INT)&local_infile=1",
     BAD_DATABASE + "plain?init_command=CREATE+TABLE+x(i+INT)&local_infile=1"),
    ("127.0.0.1:3306/other?local_infile=1", "d", BAD_HOST + "127.0.0.1:3306/other?local_infile=1"),
    ("h", "d/y", BAD_DATABASE + "d/y"),
    ("h", "d#frag", BAD_DATABASE + "d#frag"),
    ("h@x", "d", BAD_HOST + "h@x"),
    ("u:p@evil", "d", BAD_HOST + "u:p@evil"),
    ("h:", "d", BAD_HOST + "h:"),
    ("h:65536", "d", BAD_HOST + "h:65536"),
    ("h:12a", "d", BAD_HOST + "h:12a"),
    ("::1", "d", BAD_HOST + "::1"),
    ("[::1", "d", BAD_HOST + "[::1"),
    ("[]", "d", BAD_HOST + "[]"),
    (".h", "d", BAD_HOST + ".h"),
    ("h?x=1", "d", BAD_HOST + "h?x=1"),
    ("hôte", "d", BAD_HOST + "hôte"),
    ("h d", "d", BAD_HOST + "h d"),
])
def test_url_structure_in_host_or_database_is_refused(host, database, message, tb_names):
    obj = C.__new__(C)
    with pytest.raises(ValueError) as info:
        obj.__init__("u", "p", host, database)
    assert str(info.value) == message
    assert tb_names(info.value)[-1] == "orveksdk.tablescope.MySQLDatabaseTableScope.__init__"
    assert vars(obj) == {}


def test_an_injected_database_never_reaches_the_server(db, tmp_path):
    # The same name that ran SQL on the server through init_command.
    with pytest.raises(ValueError, match="^database name must not contain"):
        db.scope(ts, tmp_path, database=f"{db.small_name}?init_command=DROP+TABLE+t")
    conn = db.server.admin(db.small_name)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM t")
            assert cur.fetchall() == ((2,),)
    finally:
        conn.close()


def test_credential_formatting_uses_format():
    class Credential:
        def __format__(self, spec):
            assert spec == ""
            return "from-format"

        def __str__(self):
            return "from-str"
    assert C(Credential(), "p", Credential(), "d").connection_string == (
        "mysql+pymysql://from-format:p@from-format/d")

    class Broken:
        def __format__(self, spec):
            raise LookupError("no text")
    obj = C.__new__(C)
    with pytest.raises(LookupError, match="no text"):
        obj.__init__("u", Broken(), "h", "d")
    assert vars(obj) == {}


def test_instance_attributes_in_order():
    obj = C("u", "p", "h", "d", None, None)
    assert list(vars(obj).items()) == [
        ("connection_string", "mysql+pymysql://u:p@h/d"), ("engine", None),
        ("cache_path", None), ("cache_file", None)]


@pytest.mark.parametrize("call,message", [
    (lambda: C("u", "p", "h"), "__init__() takes at least 5 positional arguments (4 given)"),
    (lambda: C(*"12345678"), "__init__() takes at most 7 positional arguments (9 given)"),
    (lambda: C(username="u", password="p", database="d"),
     "__init__() takes at least 5 positional arguments (3 given)"),
    (lambda: C(*"1234567", cache_file="x"), "__init__() takes at most 7 positional arguments (8 given)"),
    (lambda: C("u", "p", "h", "d", port=1), "__init__() got an unexpected keyword argument 'port'"),
    (lambda: C("u", "p", "h", "d", username="x"), "__init__() got multiple values for keyword argument 'username'"),
    (lambda: C("u", "p", "h", "d", **{1: 2}), "keywords must be strings"),  # refused by the interpreter
    (lambda: C("u", "p", "h", "d").connect(1), "connect() takes exactly 1 positional argument (2 given)"),
    (lambda: C.connect(), "connect() takes exactly 1 positional argument (0 given)"),
])
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_defaults_are_fixed_at_creation():
    with pytest.warns(RuntimeWarning, match="does not change the values used in its calls"):
        C.__init__.__defaults__ = ("elsewhere", "other.pkl")
    try:
        obj = C("u", "p", "h", "d")
        assert (obj.cache_path, obj.cache_file) == (".", "db_cache.pkl")
    finally:
        with pytest.warns(RuntimeWarning):
            C.__init__.__defaults__ = (".", "db_cache.pkl")


def test_keyword_construction():
    obj = C(database="d", host="h", password="p", username="u", cache_file="f.pkl")
    assert obj.connection_string == "mysql+pymysql://u:p@h/d"
    assert (obj.cache_path, obj.cache_file) == (".", "f.pkl")


# ---------------------------------------------------------------------------
# connect against the private server

@pytest.fixture
def spy_engines(monkeypatch):
    made = []

    def create_engine(url):
        made.append(sqlalchemy.create_engine(url))
        return made[-1]
    monkeypatch.setitem(vars(ts), "create_engine", create_engine)
    return made


def test_connect(db, tmp_path, caplog, spy_engines):
    caplog.set_level(logging.INFO)
    obj = db.scope(ts, tmp_path)
    assert obj.connect() is None
    assert root_records(caplog) == [("INFO", "Successfully connected to the database.")]
    assert obj.engine is spy_engines[0]
    assert obj.connect() is None
    assert obj.engine is spy_engines[1] and len(spy_engines) == 2
    with obj.engine.connect() as conn:
        assert conn.execute(sqlalchemy.text("SELECT DATABASE()")).scalar() == db.name


def test_password_with_url_characters_logs_in(db, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    obj = db.scope(ts, tmp_path, user=db.special_user, password=db.special_password)
    obj.connect()
    assert root_records(caplog) == [("INFO", "Successfully connected to the database.")]
    with obj.engine.connect() as conn:
        user = conn.execute(sqlalchemy.text("SELECT CURRENT_USER()")).scalar()
    assert user.split("@")[0] == db.special_user


@pytest.mark.parametrize("case", ["locked account", "wrong password", "unreachable port", "no database"])
def test_connect_failures(db, tmp_path, caplog, spy_engines, tb_names, case):
    caplog.set_level(logging.INFO)
    obj = {
        "locked account": lambda: db.scope(ts, tmp_path, user=db.refused_user, password=db.refused_password),
        "wrong password": lambda: db.scope(ts, tmp_path, password="not-it"),
        "unreachable port": lambda: C(db.user, db.password, f"127.0.0.1:{unused_port()}", db.name),
        "no database": lambda: db.scope(ts, tmp_path, database="no_such_db"),
    }[case]()
    with pytest.raises(sqlalchemy.exc.OperationalError) as info:
        obj.connect()
    records = root_records(caplog)
    assert len(records) == 1 and records[0][0] == "ERROR"
    assert records[0][1] == "Error connecting to the database: " + str(info.value)
    assert tb_names(info.value).count(CONNECT) == 2
    assert obj.engine is spy_engines[0]
    assert db.password not in repr(obj.engine)


class Manager:
    def __init__(self, enter_error=None, exit_result=None):
        self.enter_error = enter_error
        self.exit_result = exit_result
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        if self.enter_error:
            raise self.enter_error
        return "conn"

    def __exit__(self, *exc):
        self.calls.append(("exit", exc))
        return self.exit_result


class Engine:
    def __init__(self, manager):
        self.manager = manager

    def connect(self):
        return self.manager


def test_with_statement_of_the_test_connection(monkeypatch, caplog, tb_names):
    caplog.set_level(logging.INFO)
    manager = Manager()
    monkeypatch.setitem(vars(ts), "create_engine", lambda url: Engine(manager))
    C("u", "p", "h", "d").connect()
    assert manager.calls == ["enter", ("exit", (None, None, None))]

    error = sqlalchemy.exc.OperationalError("SELECT 1", {}, Exception("refused"))
    manager = Manager(enter_error=error)
    caplog.clear()
    with pytest.raises(sqlalchemy.exc.OperationalError) as info:
        C("u", "p", "h", "d").connect()
    assert info.value is error
    assert manager.calls == ["enter"]  # __exit__ is not called when __enter__ fails
    assert [lvl for lvl, _ in root_records(caplog)] == ["ERROR"]
    assert tb_names(info.value).count(CONNECT) == 2


@pytest.mark.parametrize("missing", ["__exit__", "__enter__"])
def test_with_statement_needs_both_methods_on_the_type(monkeypatch, caplog, missing):
    caplog.set_level(logging.INFO)
    attrs = {"__enter__": lambda self: self, "__exit__": lambda self, *a: None}
    del attrs[missing]
    manager = type("M", (), attrs)()
    setattr(manager, missing, lambda *a: None)  # an instance attribute does not count
    monkeypatch.setitem(vars(ts), "create_engine", lambda url: Engine(manager))
    with pytest.raises(AttributeError) as info:
        C("u", "p", "h", "d").connect()
    assert info.value.args == (missing,)
    assert root_records(caplog) == []  # not an SQLAlchemyError: not logged


def test_exception_not_matching_sqlalchemy_error_passes_unlogged(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setitem(vars(ts), "create_engine", lambda url: 1 / 0)
    obj = C("u", "p", "h", "d")
    with pytest.raises(ZeroDivisionError):
        obj.connect()
    assert obj.engine is None and root_records(caplog) == []


def test_sqlalchemy_error_from_create_engine_leaves_engine_unchanged(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    obj = C("u", "p", "h", "d")
    obj.engine = "previous"
    error = sqlalchemy.exc.ArgumentError("bad url")

    def create_engine(url):
        raise error
    monkeypatch.setitem(vars(ts), "create_engine", create_engine)
    with pytest.raises(sqlalchemy.exc.ArgumentError):
        obj.connect()
    assert obj.engine == "previous"
    assert root_records(caplog) == [("ERROR", "Error connecting to the database: bad url")]


def test_failing_error_record_replaces_the_exception(monkeypatch):
    class LogBroken(Exception):
        pass

    def error(message):
        raise LogBroken(message)
    fake_logging = type("L", (), {"error": staticmethod(error), "info": staticmethod(print),
                                  "basicConfig": staticmethod(lambda **k: None), "INFO": 20})
    monkeypatch.setitem(vars(ts), "logging", fake_logging)
    monkeypatch.setitem(vars(ts), "create_engine",
                        lambda url: Engine(Manager(enter_error=sqlalchemy.exc.SQLAlchemyError("x"))))
    with pytest.raises(LogBroken) as info:
        C("u", "p", "h", "d").connect()
    assert isinstance(info.value.__context__, sqlalchemy.exc.SQLAlchemyError)


def test_handled_exception_restored_after_connect_failure(monkeypatch):
    import sys
    monkeypatch.setitem(vars(ts), "create_engine",
                        lambda url: Engine(Manager(enter_error=sqlalchemy.exc.SQLAlchemyError("x"))))
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(sqlalchemy.exc.SQLAlchemyError):
            C("u", "p", "h", "d").connect()
        assert sys.exception() is outer


def test_no_leaks(db, tmp_path, leaks):
    leaks.rounds, leaks.warmup = 500, 50
    leaks.check(C, "u", "p", "h", "d")
    leaks.check(C, "u", None, "h", "d", expect=ValueError)
    leaks.check(C, "u", "p", expect=TypeError)
    obj = db.scope(ts, tmp_path)
    leaks.check(obj.connect, rounds=60, per_call_bytes=2048)
