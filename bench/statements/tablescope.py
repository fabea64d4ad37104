# orveksdk.tablescope as plain Python: the module body and every method
# body exactly as the comments of src/tablescope/body.cpp and
# src/tablescope/functions.cpp give them, statement for statement
# (tests/test_statements_source.py holds them to each other, and each
# method's signature to the compiled one's), then the helpers those
# statements call, which the C++ implements natively. bench/baseline.py
# runs this file for the benchmarks. Never shipped.
#
# What the compiled module does beyond these lines:
# - the builtins the statements call (all, ValueError, open, print,
#   Exception) are the ones cached when the module was imported, where
#   Python looks each up at each call; the helpers are no names of the
#   compiled module;
# - the fast paths (percent_encoding.*, table_reader.*) give what these
#   statements give, sooner;
# - a cache write that fails before _replace leaves no new file behind:
#   the C++ removes it as the try block ends; here it is removed when the
#   descriptor _create_beside gave is let go of (with the call's frame).
import sqlalchemy
from sqlalchemy import inspect
import pandas as pd
import os
import pickle
import logging
from datetime import datetime, timedelta
from sqlalchemy import create_engine, inspect
from sqlalchemy.exc import SQLAlchemyError

logging.basicConfig(level=logging.INFO, format="%(asctime)s - %(levelname)s - %(message)s")


class MySQLDatabaseTableScope:
    def __init__(self, username, password, host, database, cache_path=".", cache_file="db_cache.pkl"):
        if not all([username, password, host, database]):
            raise ValueError("All connection parameters must be provided and not None.")
        from urllib.parse import quote
        # The credentials are percent-encoded, so that "@", ":", "/" or "%" in
        # them stay part of them instead of changing which host, port or
        # database the URL names; host and database go in as they are, and are
        # refused when the URL would read them as structure (query options such
        # as local_infile, another database).
        user_text = quote(f"{username}", safe="")
        password_text = quote(f"{password}", safe="")
        host_text = f"{host}"
        database_text = f"{database}"
        if not _is_url_host(host_text):
            raise ValueError(f"host must be a host name, an IPv4 address or a bracketed IPv6 address, optionally followed by :port, got {host_text}")
        if _names_url_structure(database_text):
            raise ValueError(f"database name must not contain '?', '#' or '/', got {database_text}")
        self.connection_string = f"mysql+pymysql://{user_text}:{password_text}@{host_text}/{database_text}"
        self.engine = None
        self.cache_path = cache_path
        self.cache_file = cache_file
        logging.basicConfig(level=logging.INFO)

    def connect(self):
        try:
            previous = getattr(self, "engine", None)
            self.engine = create_engine(self.connection_string)
            # An engine keeps its pooled connections open; the replaced one
            # still works for whoever holds it, and dispose() closes only the
            # connections idle in its pool.
            if previous is not None and previous is not self.engine and hasattr(previous, "dispose"):
                previous.dispose()
            with self.engine.connect() as conn:
                pass
            logging.info("Successfully connected to the database.")
        except SQLAlchemyError as e:
            logging.error(f"Error connecting to the database: {e}")
            raise

    def prepare_data(self):
        cache_full_path = os.path.join(self.cache_path, self.cache_file)
        if os.path.exists(cache_full_path):
            try:
                _refuse_irregular(cache_full_path)
                with open(cache_full_path, "rb") as file:
                    loaded = pickle.load(file)
                    _restore_tags(loaded, pd.DataFrame)
                    return loaded
            except Exception as e:
                logging.error(f"Error loading cache: {e}")
        if not self.engine:
            raise ConnectionError("Database connection not established.")
        dataframes = []
        try:
            with self.engine.connect() as connection:
                inspector = inspect(self.engine)
                for table_name in inspector.get_table_names():
                    df = pd.read_sql_table(table_name, connection)
                    _tag(df, table_name)
                    dataframes.append(df)
            # The cache file is replaced whole: written beside it, then renamed over it.
            descriptor = _create_beside(cache_full_path)
            with open(descriptor, "wb") as file:
                pickle.dump(dataframes, file)
                file.flush()
                _replace(file, cache_full_path)
            return dataframes
        except Exception as e:
            logging.error(f"Error fetching tables: {e}")
            raise

    def print_table_schemas(self):
        if not self.engine:
            raise ConnectionError("Database connection not established.")
        try:
            inspector = inspect(self.engine)
            for table_name in inspector.get_table_names():
                print(f"Table: {table_name}")
                for column in inspector.get_columns(table_name):
                    print(f"  {column['name']}: {column['type']}")
        except Exception as e:
            logging.error(f"Error fetching table schemas: {e}")
            raise


__test__ = {}

# ---- helpers: what the C++ does natively where a statement above names a
# function Python does not have (src/tablescope/url_parts.cpp,
# table_tags.cpp, cache_file.cpp). Not part of the module body.
import errno as _errno
import re as _re
import stat as _stat

# A host name or IPv4 address (letters, digits, ".", "-", "_", starting with
# a letter or digit), or an IPv6 address in brackets; then ":port", 1 to 5
# ASCII digits, optionally.
_URL_HOST = _re.compile(r"(?:\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9][A-Za-z0-9._-]*)(?::([0-9]{1,5}))?")
_URL_STRUCTURE = _re.compile(r"[?#/]")
_MISSING = object()


def _is_url_host(text):
    """Whether `text` is a host the URL reads as one, optionally with a port
    up to 65535; anything else could carry URL structure
    ("/other?local_infile=1") past the host. False for anything but text.
    The code points are read as they are (a str subclass overrides
    nothing)."""
    if not isinstance(text, str):
        return False
    match = _URL_HOST.fullmatch(text)
    return match is not None and (match.group(1) is None or int(match.group(1)) <= 65535)


def _names_url_structure(text):
    """Whether a database name holds "?", "#" or "/", which the URL reads
    as the start of its query, fragment or path. True for anything but
    text."""
    if not isinstance(text, str):
        return True
    return _URL_STRUCTURE.search(text) is not None


def _refuse_irregular(cache_full_path):
    """Only a regular file is loaded: anything else but a directory (which
    open() refuses as it always has) raises ValueError, a FIFO rather than
    a read that blocks for ever. The path is followed through symbolic
    links; OSError of looking names it."""
    mode = os.stat(cache_full_path).st_mode
    if not (_stat.S_ISREG(mode) or _stat.S_ISDIR(mode)):
        raise ValueError(f"not a regular file: {cache_full_path!r}")


def _restore_tags(loaded, DataFrame):
    """A list loaded from the cache gets each DataFrame's tag back from its
    attrs (pickling keeps attrs, not instance attributes): the attribute
    `name` set past the DataFrame's own __setattr__, from a dict's own
    item "name" (whatever a dict subclass overrides)."""
    if type(loaded) is not list:
        return
    for df in loaded:
        if not isinstance(df, DataFrame):
            continue
        attrs = df.attrs
        if not isinstance(attrs, dict):
            continue
        table_name = dict.get(attrs, "name", _MISSING)
        if table_name is not _MISSING:
            object.__setattr__(df, "name", table_name)


def _tag(df, table_name):
    """df.name = table_name, kept where it survives pickling and is never
    taken for a column: the instance attribute `name`, set past the
    DataFrame's own __setattr__ (which would overwrite a column called
    "name"), and its copy in df.attrs["name"]."""
    object.__setattr__(df, "name", table_name)
    df.attrs["name"] = table_name


class _NewFile(int):
    """The descriptor _create_beside made, knowing the file's name. Until
    _replace has renamed the file over the cache file, letting go of the
    descriptor removes the file."""

    def __new__(cls, descriptor, path):
        self = super().__new__(cls, descriptor)
        self.path = path
        return self

    def __del__(self):
        if self.path is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass


_beside_count = 0  # the files made so far in this process, for their names


def _create_beside(cache_full_path):
    """A new file beside the cache file, <cache file>.<pid>-<n>.tmp, made
    exclusively (never through a symbolic link, a name in use tried anew up
    to 100 times): its descriptor. OSError names the cache file."""
    global _beside_count
    target = os.fsencode(cache_full_path)
    failed = _errno.EEXIST
    for _ in range(100):
        _beside_count += 1
        path = b"%s.%d-%d.tmp" % (target, os.getpid(), _beside_count)
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW,
                                 0o666)
        except OSError as e:
            failed = e.errno
        else:
            return _NewFile(descriptor, path)
        if failed != _errno.EEXIST:
            break
    raise OSError(failed, os.strerror(failed), cache_full_path)


def _replace(file, cache_full_path):
    """The written file synced, then renamed over the cache file: a reader
    sees the old file or the new one, never a part, and a symbolic link or
    a FIFO at the path is replaced, not written through. `file` is what
    open() made of _create_beside's descriptor (its name is that
    descriptor). OSError names the cache file, and the new file is
    removed."""
    new = file.name
    try:
        os.fsync(file.fileno())
        os.rename(new.path, os.fsencode(cache_full_path))
    except OSError as e:
        failed = e.errno
    else:
        new.path = None
        return
    try:
        os.unlink(new.path)
    except OSError:
        pass
    new.path = None
    raise OSError(failed, os.strerror(failed), cache_full_path)
