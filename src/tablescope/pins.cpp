#include "tablescope/pins.hpp"

#include <cstring>
#include <iterator>

#include "frame/lookup.hpp"
#include "tablescope/fingerprints.hpp"
#include "tablescope/state.hpp"

namespace tablescope::pins {

using frame::Handle;
using frame::Ref;

namespace {

// The functions of each library the table reader writes out, stands in for
// or relies on, recognised by their code (fingerprints.hpp): a release is
// taken when each has code the differential tests ran, whatever its
// version string.
constexpr fingerprints::Function kPandasFunctions[] = {
    {"pandas.io.sql", "read_sql_table", false},
    {"pandas.io.sql", "SQLDatabase.read_table", false},
    {"pandas.io.sql", "SQLTable.read", false},
    {"pandas.io.sql", "_convert_arrays_to_dataframe", false},
    {"pandas.core.internals.construction", "convert_object_array", false},
};
constexpr fingerprints::Function kSQLAlchemyFunctions[] = {
    // (Python on the 2.0 line; compiled on 2.1, where the classes are pinned)
    {"sqlalchemy.engine.result", "ResultInternal._allrows", true},
    {"sqlalchemy.engine.result", "Result.fetchall", false},
    {"sqlalchemy.engine.cursor", "CursorResult._fetchall_impl", false},
    {"sqlalchemy.engine.cursor", "CursorFetchStrategy.fetchall", false},
    {"sqlalchemy.engine.cursor", "CursorResultMetaData._merge_cursor_description", false},
    {"sqlalchemy.sql.type_api", "TypeEngine._cached_result_processor", false},
    // (the processors in Python, where the line has them)
    {"sqlalchemy.engine._py_processors", "to_float", true},
};
constexpr fingerprints::Function kPyMySQLFunctions[] = {
    {"pymysql.connections", "Connection._read_query_result", false},
    {"pymysql.connections", "Connection._read_packet", false},
    {"pymysql.connections", "Connection._read_bytes", false},
    {"pymysql.connections", "MySQLResult.read", false},
    {"pymysql.connections", "MySQLResult._read_result_packet", false},
    {"pymysql.connections", "MySQLResult._get_descriptions", false},
    {"pymysql.connections", "MySQLResult._read_rowdata_packet", false},
    {"pymysql.connections", "MySQLResult._read_row_from_packet", false},
    {"pymysql.connections", "MySQLResult._check_packet_is_eof", false},
    {"pymysql.protocol", "MysqlPacket.read_length_coded_string", false},
    {"pymysql.protocol", "MysqlPacket.read_length_encoded_integer", false},
    {"pymysql.protocol", "MysqlPacket.is_eof_packet", false},
    {"pymysql.converters", "convert_datetime", false},
    {"pymysql.converters", "convert_date", false},
    {"pymysql.cursors", "Cursor.fetchall", false},
    {"pymysql.cursors", "Cursor._do_get_result", false},
};

template <std::size_t N>
constexpr int count_of(const fingerprints::Function (&)[N]) noexcept {
    return static_cast<int>(N);
}


// Keeps a library's verdict in `pin`; 0, or -1 with an exception.
int keep_verdict(frame::Pin& pin, const fingerprints::Verdict& verdict) noexcept {
    Ref entry = frame::steal(PyDict_New());
    if (!entry || PyDict_SetItemString(entry.ptr(), "verified", verdict.verified ? Py_True : Py_False) < 0 ||
        PyDict_SetItemString(entry.ptr(), "why not", verdict.reasons.ptr()) < 0 ||
        PyDict_SetItemString(entry.ptr(), "functions", verdict.found.ptr()) < 0)
        return -1;
    return pin.set(entry);
}

// Whether the verified code of `module.qualname` reads the global or
// attribute `name`: 1, 0, or -1 with an exception.
int code_reads(const char* module, const char* qualname, const char* name) noexcept {
    Ref code = fingerprints::code_of(module, qualname);
    if (!code) return PyErr_Occurred() ? -1 : 0;
    Ref names = frame::steal(PyObject_GetAttrString(code.ptr(), "co_names"));
    Ref wanted = frame::steal(PyUnicode_FromString(name));
    if (!names || !wanted) return -1;
    return PySequence_Contains(names.ptr(), wanted.ptr());
}

// ---------------------------------------------------------------------------
// from urllib.parse import quote; quote(text, safe="")


frame::Name n_quoter{"_Quoter"};

// ---------------------------------------------------------------------------
// os.path.join(a, b); os.path.exists(path)

frame::Name n_posixpath{"posixpath"}, n_genericpath{"genericpath"}, n_fspath{"fspath"}, n_stat{"stat"},
    n_get_sep{"_get_sep"}, n_isinstance{"isinstance"}, n_bytes{"bytes"}, n_OSError{"OSError"},
    n_TypeError{"TypeError"}, n_AttributeError{"AttributeError"}, n_BytesWarning{"BytesWarning"};

// ---------------------------------------------------------------------------
// pd.read_sql_table(table_name, connection)


frame::Name n_io_sql{"pandas.io.sql"}, n_SQLDatabase{"SQLDatabase"},
    n_read_table{"read_table"}, n_np{"np"}, n_empty{"empty"}, n_array{"array"}, n_str{"str"};
frame::Text t_ns{"<M8[ns]"}, t_us{"<M8[us]"},
    t_m8_ns{"M8[ns]"}, t_m8_us{"M8[us]"};

// ---------------------------------------------------------------------------
// The driver under SQLAlchemy's connection

constexpr int kReadingFunctions = 8;

frame::Name n_pymysql{"pymysql"}, n_connections{"pymysql.connections"},
    n_Connection{"Connection"}, n_MySQLResult{"MySQLResult"}, n_MysqlPacket{"MysqlPacket"},
    n_Decimal{"Decimal"}, n_convert_datetime{"convert_datetime"},
    n_convert_date{"convert_date"}, n_DEBUG{"DEBUG"}, n_engine_base{"sqlalchemy.engine.base"},
    n_dialect_module{"sqlalchemy.dialects.mysql.pymysql"}, n_MySQLDialect_pymysql{"MySQLDialect_pymysql"},
    n_processors{"sqlalchemy.engine.processors"}, n_to_float{"to_float"}, n_io{"_io"},
    n_BufferedReader{"BufferedReader"}, n_has_events{"_has_events"}, n_echo{"_echo"},
    n_dbapi_connection_held{"_dbapi_connection"},
    n_dbapi_connection{"dbapi_connection"}, n_client_flag{"client_flag"}, n_read_bytes{"_read_bytes"},
    n_cursors{"pymysql.cursors"}, n_Cursor{"Cursor"}, n_sa_cursor{"sqlalchemy.engine.cursor"},
    n_CursorResult{"CursorResult"}, n_CursorFetchStrategy{"CursorFetchStrategy"}, n_sa_row{"sqlalchemy.engine.row"},
    n_Row{"Row"}, n_execution_ctx_cls{"execution_ctx_cls"}, n_cursorclass{"cursorclass"}, n_cursor{"cursor"};

// CLIENT.DEPRECATE_EOF: PyMySQL never asks for it, and the reader expects
// the EOF packets it would replace.
constexpr long kDeprecateEof = 1L << 24;

// What one import pinned (frame/per_import.hpp): made anew, empty, by each
// execute step, so a failed import leaves nothing half-pinned behind.
struct Pinned {
    // What the last look at each library found, for the report
    // (fast_paths.py): a dict of "verified", "why not" and "functions".
    frame::Pin pandas_verdict, sqlalchemy_verdict, pymysql_verdict;

    // from urllib.parse import quote; quote(text, safe="")
    frame::Pin urllib_parse;            // sys.modules["urllib.parse"]
    frame::DictPin urllib_parse_names;  // what quote reads of its namespace: quote_from_bytes and the rest
    frame::Pin quote;                   // urllib.parse.quote
    frame::ClassPin quoter;             // urllib.parse._Quoter, what quote's byte quoter is

    // os.path.join(a, b); os.path.exists(path)
    frame::Pin os_module;              // the module bound as `os`
    frame::DictPin os_names;           // its path, and the fspath and stat that join and exists read
    frame::DictPin posixpath_names;    // os.path's join and exists, and what they read of it
    frame::DictPin genericpath_names;  // what exists reads of its own module
    frame::DictPin builtin_names;      // the builtins join and exists read
    frame::Pin path_join, path_exists;

    // pd.read_sql_table(table_name, connection)
    frame::Pin pandas;                   // the module bound as `pd`
    frame::Pin pandas_sql;               // pandas.io.sql
    frame::DictPin pandas_sql_names;     // its namespace, functions' code included
    frame::Pin read_sql_table;           // pandas.read_sql_table
    frame::ClassPin sql_database, sql_table;
    // The functions the reader writes out: each the library's own.
    frame::Pin read_table, table_read, convert_arrays;
    frame::Pin numpy_empty;
    frame::Pin datetime_dtype;           // what pandas infers for datetimes, as text
    long per_microsecond = 0;
    FrameAssembly assembly = FrameAssembly::from_dict;

    // The driver under SQLAlchemy's connection
    frame::Pin tried;                    // the pymysql.connections last pinned from
    frame::Pin connections;              // pymysql.connections
    frame::DictPin connections_names;
    frame::DictPin converters_names;     // pymysql.converters'
    frame::ClassPin connection_class, result_class, packet_class;
    frame::ClassPin sa_connection, dialect_class;
    frame::Pin read_rowdata_packet, read_query_result;
    // Functions of PyMySQL's reading the reader writes out, replaces or
    // relies on, each the library's own.
    frame::Pin reading[kReadingFunctions];
    frame::Pin decimal, convert_datetime, convert_date, to_float, buffered_reader;
    // What SQLAlchemy and PyMySQL give the rows to and make them with,
    // which the columns stand in for: a change to any (a user's fetchall, a
    // cursor class of one's own), and the statements run.
    frame::ClassPin cursor_class, cursor_result, fetch_strategy, row_class, execution_context;
    bool timeout_per_read = false;

    int pin_quote() noexcept;
    int pin_os_path() noexcept;
    int pin_datetime_inference(Handle names, Handle np) noexcept;
    int pin_pandas() noexcept;
    int pin_driver() noexcept;
    Handle quote_as_imported() noexcept;
    bool is_standard_quote(Handle current) noexcept;
    bool os_path_as_at_import(Handle os) noexcept;
    Handle join_as_imported(Handle os) noexcept;
    Handle exists_as_imported(Handle os) noexcept;
    bool is_standard_join(Handle join) noexcept;
    bool is_standard_exists(Handle exists) noexcept;
    int pandas_as_at_import(Handle pd, Pandas& out) noexcept;
    int driver_of(Handle connection, Ref& raw, Driver& out) noexcept;
    PyObject* report() noexcept;
};
frame::PerImport<Pinned> pinned;

// A value read while pinning; null (nothing pinned from it) when reading
// failed as a look may.
Ref looked(Ref value, bool& failed) noexcept {
    if (!value && !frame::look_declined()) failed = true;
    return value;
}

// `names[key]` of a namespace, or null (nothing pending) when absent.
Ref entry(Handle names, Handle key) noexcept {
    if (!names) return {};
    return frame::borrow(PyDict_GetItemWithError(names.ptr(), key.ptr()));
}

// The attribute dictionary of a class (a new reference), or null.
Ref class_dict(Handle cls) noexcept {
    if (!cls || !PyType_Check(cls.ptr())) return {};
    return frame::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
}

// A module by its name in sys.modules (a new reference), or null, an
// exception pending only when sys.modules itself failed.
Ref loaded(Handle name) noexcept { return frame::steal(PyImport_GetModule(name.ptr())); }

}  // namespace

int Pinned::pin_quote() noexcept {
    Ref module = loaded(n::urllib_parse);
    if (!module) return PyErr_Occurred() ? -1 : 0;
    urllib_parse.set_module(module, "urllib.parse");
    if (!urllib_parse) return 0;
    PyObject* names = PyModule_GetDict(module.ptr());  // borrowed
    if (quote.set_if_from(entry(names, n::quote), "urllib.parse", "quote") < 0 ||
        quoter.set_class(entry(names, n_quoter), "urllib.parse", "_Quoter") < 0 ||
        urllib_parse_names.set_read_by(names, quote) < 0)
        return -1;
    return PyErr_Occurred() ? -1 : 0;
}

// `os` of the module's namespace when it is the standard library's, with
// os.path its posixpath, whose join and exists are the library's own and
// read the same os.
int Pinned::pin_os_path() noexcept {
    Ref os = frame::global(n::os);
    if (!os) return -1;
    os_module.set_module(os, "os");
    if (!os_module) return 0;
    Handle names = PyModule_GetDict(os.ptr());  // borrowed
    Ref posixpath = entry(names, n::path);
    if (!posixpath || !PyModule_CheckExact(posixpath.ptr())) return PyErr_Occurred() ? -1 : 0;
    const char* name = PyModule_GetName(posixpath.ptr());
    if (!name) return -1;
    if (std::strcmp(name, "posixpath") != 0) return 0;
    Handle path_names = PyModule_GetDict(posixpath.ptr());  // borrowed
    Ref join = entry(path_names, n::join), exists = entry(path_names, n::exists);
    Ref generic = entry(path_names, n_genericpath);
    if (PyErr_Occurred()) return -1;
    if (!join || !exists || !generic || !PyModule_CheckExact(generic.ptr()) || !PyFunction_Check(join.ptr()) ||
        !PyFunction_Check(exists.ptr()))
        return 0;
    Handle generic_names = PyModule_GetDict(generic.ptr());  // borrowed
    // Each function reads `os` of its own module: the same os.
    if (entry(path_names, n::os).ptr() != os.ptr() || entry(generic_names, n::os).ptr() != os.ptr() ||
        PyFunction_GET_GLOBALS(join.ptr()) != path_names.ptr() ||
        PyFunction_GET_GLOBALS(exists.ptr()) != generic_names.ptr())
        return PyErr_Occurred() ? -1 : 0;
    Handle builtins = PyModule_GetDict(frame::state.builtins);  // borrowed: what bodies and the library read
    if (path_join.set_if_from(join, "posixpath", "join") < 0 ||
        path_exists.set_if_from(exists, "genericpath", "exists") < 0)
        return -1;
    if (!path_join || !path_exists) return 0;
    if (os_names.set_names(names, {n::path, n_fspath, n_stat}) < 0 ||
        posixpath_names.set_names(path_names, {n::join, n::exists, n::os, n_get_sep, n_genericpath}) < 0 ||
        genericpath_names.set_read_by(generic_names, exists) < 0 ||
        builtin_names.set_names(builtins, {n_isinstance, n_bytes, n_OSError, n::ValueError, n_TypeError,
                                           n_AttributeError, n_BytesWarning}) < 0)
        return -1;
    return 0;
}

// What convert_object_array makes of a column of datetimes: the dtype of
// [datetime(2000, 1, 1, 0, 0, 0, 1), None] as pandas converts it.

int Pinned::pin_datetime_inference(Handle names, Handle np) noexcept {
    Ref convert = entry(names, n::convert_object_array);
    Ref datetime_class = loaded(n::datetime);
    Ref datetime_type = datetime_class ? datetime_class.attr(n::datetime).value() : Ref();
    if (!convert || !datetime_type) return PyErr_Occurred() ? -1 : 0;
    Ref zero = frame::steal(PyLong_FromLong(0)), one = frame::steal(PyLong_FromLong(1)),
        year = frame::steal(PyLong_FromLong(2000));
    Ref sample = datetime_type({year, one, one, zero, zero, zero, one});
    Ref column = np.attr(n_array)({frame::list({sample, frame::None}), frame::kw(n::dtype, t::object)});
    Ref converted = convert({frame::list({column}), frame::kw(n::dtype, frame::None),
                             frame::kw(n::coerce_float, frame::True), frame::kw(n::dtype_backend, t::numpy)});
    Ref first = converted ? converted[frame::steal(PyLong_FromLong(0))] : Ref();
    Ref text = first ? first.attr(n::dtype).attr(n_str).value() : Ref();
    if (!text) return -1;
    const int ns = PyObject_RichCompareBool(text.ptr(), t_ns.ptr(), Py_EQ);
    const int us = ns == 0 ? PyObject_RichCompareBool(text.ptr(), t_us.ptr(), Py_EQ) : 0;
    if (ns < 0 || us < 0) return -1;
    if (ns) datetime_dtype.set(t_m8_ns), per_microsecond = 1000;
    else if (us) datetime_dtype.set(t_m8_us), per_microsecond = 1;
    return 0;
}


int Pinned::pin_pandas() noexcept {
    Ref pd = frame::global(n::pd);
    Ref sa = frame::global(n::sqlalchemy);
    if (!pd || !sa) return -1;
    fingerprints::Verdict pandas_code, sqlalchemy_code;
    if (fingerprints::verify("pandas", kPandasFunctions, count_of(kPandasFunctions), pandas_code) < 0 ||
        fingerprints::verify("SQLAlchemy", kSQLAlchemyFunctions, count_of(kSQLAlchemyFunctions), sqlalchemy_code) < 0 ||
        keep_verdict(pandas_verdict, pandas_code) < 0 || keep_verdict(sqlalchemy_verdict, sqlalchemy_code) < 0)
        return -1;
    if (!pandas_code.verified || !sqlalchemy_code.verified) return 0;
    Ref sql = loaded(n_io_sql);
    if (!sql) return PyErr_Occurred() ? -1 : 0;
    pandas_sql.set_module(sql, "pandas.io.sql");
    if (!pandas_sql) return 0;
    Handle names = PyModule_GetDict(sql.ptr());  // borrowed
    Ref database = entry(names, n_SQLDatabase), table = entry(names, n::SQLTable);
    Ref database_names = class_dict(database), table_names = class_dict(table);
    Ref np = entry(names, n_np);
    Ref numpy_names = np && PyModule_Check(np.ptr()) ? frame::borrow(PyModule_GetDict(np.ptr())) : Ref();
    if (PyErr_Occurred()) return -1;
    if (!database_names || !table_names || !numpy_names) return 0;
    if (read_sql_table.set_if_from(entry(names, n::read_sql_table), "pandas", "read_sql_table") < 0 ||
        convert_arrays.set_if_from(entry(names, n::convert_arrays), "pandas.io.sql",
                                   "_convert_arrays_to_dataframe") < 0 ||
        read_table.set_if_from(entry(database_names, n_read_table), "pandas.io.sql", "SQLDatabase.read_table") < 0 ||
        table_read.set_if_from(entry(table_names, n::read), "pandas.io.sql", "SQLTable.read") < 0 ||
        numpy_empty.set_if_from(entry(numpy_names, n_empty), "numpy", "empty") < 0 ||
        sql_database.set_class(database, "pandas.io.sql", "SQLDatabase") < 0 ||
        sql_table.set_class(table, "pandas.io.sql", "SQLTable") < 0 || pandas_sql_names.set_dict(names) < 0 ||
        pin_datetime_inference(names, np) < 0)
        return -1;
    // The verified variants of _convert_arrays_to_dataframe make the frame
    // in one of two ways: DataFrame._from_arrays, or from a dict.
    const int from_arrays = code_reads("pandas.io.sql", "_convert_arrays_to_dataframe", "_from_arrays");
    if (from_arrays < 0) return -1;
    assembly = from_arrays ? FrameAssembly::from_arrays : FrameAssembly::from_dict;
    // Pinned last: `pandas` set means everything above was looked at.
    pandas.set_module(pd, "pandas");
    return 0;
}

namespace {

// Pins a function of a class's namespace into `pin` when it is the
// library's own.
int pin_function(frame::Pin& pin, Handle names, const char* name, const char* module,
                 const char* qualname) noexcept {
    Ref key = frame::steal(PyUnicode_InternFromString(name));
    if (!key) return -1;
    return pin.set_if_from(entry(names, key), module, qualname);
}

}  // namespace

int Pinned::pin_driver() noexcept {
    Ref module = loaded(n_connections);
    Ref pymysql = loaded(n_pymysql);
    Ref base = loaded(n_engine_base), dialect_module = loaded(n_dialect_module);
    Ref processors = loaded(n_processors), io = loaded(n_io);
    Ref cursors = loaded(n_cursors), sa_cursor = loaded(n_sa_cursor), sa_row = loaded(n_sa_row);
    if (!module || !pymysql || !base || !dialect_module || !processors || !io || !cursors || !sa_cursor || !sa_row)
        return PyErr_Occurred() ? -1 : 0;
    if (tried.is(module)) return 0;
    bool failed = false;
    fingerprints::Verdict code;
    if (fingerprints::verify("PyMySQL", kPyMySQLFunctions, count_of(kPyMySQLFunctions), code) < 0 ||
        keep_verdict(pymysql_verdict, code) < 0)
        return -1;
    // Looked at whole (set only once everything below was looked at, so
    // that a look interrupted midway is made again at the next read).
    if (!code.verified || !PyModule_CheckExact(module.ptr())) return tried.set(module);
    Handle names = PyModule_GetDict(module.ptr());  // borrowed
    Ref converters = entry(names, n::converters);
    Ref converter_names =
        converters && PyModule_CheckExact(converters.ptr()) ? frame::borrow(PyModule_GetDict(converters.ptr())) : Ref();
    Ref connection = entry(names, n_Connection), result = entry(names, n_MySQLResult);
    Ref connection_names = class_dict(connection), result_names = class_dict(result);
    Ref debug = entry(names, n_DEBUG);
    if (PyErr_Occurred()) return -1;
    if (!converter_names || !connection_names || !result_names || debug.ptr() != Py_False) return 0;
    struct Reading {
        Handle names;
        const char* name;
        const char* qualname;
    } functions[kReadingFunctions] = {
        {connection_names, "_read_query_result", "Connection._read_query_result"},
        {connection_names, "_read_packet", "Connection._read_packet"},
        {connection_names, "_read_bytes", "Connection._read_bytes"},
        {result_names, "read", "MySQLResult.read"},
        {result_names, "_read_result_packet", "MySQLResult._read_result_packet"},
        {result_names, "_get_descriptions", "MySQLResult._get_descriptions"},
        {result_names, "_read_rowdata_packet", "MySQLResult._read_rowdata_packet"},
        {result_names, "_read_row_from_packet", "MySQLResult._read_row_from_packet"},
    };
    for (int i = 0; i < kReadingFunctions; i++)
        if (pin_function(reading[i], functions[i].names, functions[i].name, "pymysql.connections",
                         functions[i].qualname) < 0)
            return -1;
    if (reading[0]) read_query_result.set(reading[0]);
    if (reading[6]) read_rowdata_packet.set(reading[6]);
    if (connection_class.set_class(connection, "pymysql.connections", "Connection") < 0 ||
        result_class.set_class(result, "pymysql.connections", "MySQLResult") < 0 ||
        packet_class.set_class(entry(names, n_MysqlPacket), "pymysql.protocol", "MysqlPacket") < 0 ||
        decimal.set_if_from(entry(converter_names, n_Decimal), "decimal", "Decimal") < 0 ||
        convert_datetime.set_if_from(entry(converter_names, n_convert_datetime), "pymysql.converters",
                                     "convert_datetime") < 0 ||
        convert_date.set_if_from(entry(converter_names, n_convert_date), "pymysql.converters", "convert_date") < 0 ||
        sa_connection.set_class(looked(base.attr(n_Connection).value(), failed), "sqlalchemy.engine.base",
                                "Connection") < 0 ||
        dialect_class.set_class(looked(dialect_module.attr(n_MySQLDialect_pymysql).value(), failed),
                                "sqlalchemy.dialects.mysql.pymysql", "MySQLDialect_pymysql") < 0 ||
        to_float.set_if_from(looked(processors.attr(n_to_float).value(), failed), "sqlalchemy", "to_float") < 0 ||
        buffered_reader.set_if_from(looked(io.attr(n_BufferedReader).value(), failed), "_io",
                                    "BufferedReader") < 0 ||
        cursor_class.set_class(looked(cursors.attr(n_Cursor).value(), failed), "pymysql.cursors", "Cursor") < 0 ||
        cursor_result.set_class(looked(sa_cursor.attr(n_CursorResult).value(), failed), "sqlalchemy.engine.cursor",
                                "CursorResult") < 0 ||
        fetch_strategy.set_class(looked(sa_cursor.attr(n_CursorFetchStrategy).value(), failed),
                                 "sqlalchemy.engine.cursor", "CursorFetchStrategy") < 0 ||
        row_class.set_class(looked(sa_row.attr(n_Row).value(), failed), "sqlalchemy.engine.row", "Row") < 0 ||
        failed)
        return -1;
    // The execution context the dialect makes for each statement: its
    // cursor, its result and the result's fetch strategy.
    if (dialect_class && execution_context.set_class(looked(dialect_class.attr(n_execution_ctx_cls).value(), failed),
                                                     "sqlalchemy.dialects.mysql") < 0)
        return -1;
    if (failed) return -1;
    // The verified variants set the socket's timeout before every read
    // (_read_bytes calls settimeout) or before a packet, when it changed.
    const int per_read = code_reads("pymysql.connections", "Connection._read_bytes", "settimeout");
    if (per_read < 0) return -1;
    timeout_per_read = per_read > 0;
    if (connections_names.set_dict(names) < 0 || converters_names.set_dict(converter_names) < 0) return -1;
    // Pinned last: `connections` set means everything above was looked at.
    connections.set_module(module, "pymysql.connections");
    return tried.set(module);
}

namespace {

// Whether `obj.name` is False, the default of a flag SQLAlchemy sets when
// a listener or echo is added: 1, 0 (an absent attribute included), or -1.
int is_false(Handle obj, Handle name) noexcept {
    Ref value = frame::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
    if (!value) return frame::look_declined() ? 0 : -1;
    return value.ptr() == Py_False;
}

// Whether the instance `obj` has an attribute `name` of its own: 1, 0, or
// -1 (an instance without a dictionary has none).
int has_own(Handle obj, Handle name) noexcept {
    Ref dict = frame::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict) return frame::look_declined() ? 0 : -1;
    return PyDict_Contains(dict.ptr(), name.ptr());
}

// `obj.name` for a check: the value, or null with nothing pending when the
// look failed as looks may (an absent attribute); `failed` when it failed
// otherwise.
Ref check_attr(Handle obj, Handle name, bool& failed) noexcept {
    Ref value = frame::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
    if (!value && !frame::look_declined()) failed = true;
    return value;
}

}  // namespace

Handle Pinned::quote_as_imported() noexcept {
    // A failure to look (sys.modules gone) stays pending: the import
    // statement's failure.
    Ref module = loaded(n::urllib_parse);
    if (!module) return {};
    if (!urllib_parse.is(module) || !PyModule_CheckExact(module.ptr())) return {};
    // What the import reads: the module's own `quote`.
    PyObject* current = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), n::quote.ptr());
    return is_standard_quote(current) ? Handle(quote) : Handle();
}

bool Pinned::is_standard_quote(Handle current) noexcept {
    return quote.is(current) && urllib_parse_names.unchanged() && quoter.unchanged();
}

// `os` is the module as at import, its os.path with join and exists, and
// everything they read.
bool Pinned::os_path_as_at_import(Handle os) noexcept {
    return os_module.is(os) && os_names.unchanged() && posixpath_names.unchanged() &&
           genericpath_names.unchanged() && builtin_names.unchanged();
}

Handle Pinned::join_as_imported(Handle os) noexcept {
    return os_path_as_at_import(os) ? Handle(path_join) : Handle();
}

Handle Pinned::exists_as_imported(Handle os) noexcept {
    return os_path_as_at_import(os) ? Handle(path_exists) : Handle();
}

bool Pinned::is_standard_join(Handle join) noexcept { return path_join.is(join) && os_path_as_at_import(os_module); }

bool Pinned::is_standard_exists(Handle exists) noexcept {
    return path_exists.is(exists) && os_path_as_at_import(os_module);
}

int Pinned::pandas_as_at_import(Handle pd, Pandas& out) noexcept {
    if (!pandas.is(pd) || !PyModule_CheckExact(pd.ptr())) return 0;
    // pd.read_sql_table, as the statement reads it: the module's own attribute.
    PyObject* function = PyDict_GetItemWithError(PyModule_GetDict(pd.ptr()), n::read_sql_table.ptr());
    if (!function && PyErr_Occurred()) return -1;
    if (!read_sql_table.is(function) || !read_table || !table_read || !convert_arrays || !numpy_empty) return 0;
    if (!pandas_sql_names.unchanged() || !sql_database.unchanged() || !sql_table.unchanged()) return 0;
    // np.empty, as the arrays are made.
    Ref np = entry(pandas_sql_names, n_np);
    if (!np) return PyErr_Occurred() ? -1 : 0;
    if (!PyModule_Check(np.ptr())) return 0;
    PyObject* empty = PyDict_GetItemWithError(PyModule_GetDict(np.ptr()), n_empty.ptr());
    if (!empty && PyErr_Occurred()) return -1;
    if (!numpy_empty.is(empty)) return 0;
    out.sql_names = frame::borrow(pandas_sql_names);
    out.numpy_empty = frame::borrow(numpy_empty);
    out.assembly = assembly;
    out.datetime_dtype = frame::borrow(datetime_dtype);
    out.per_microsecond = per_microsecond;
    return 1;
}

int Pinned::driver_of(Handle connection, Ref& raw, Driver& out) noexcept {
    if (!connections && pin_driver() < 0) return -1;
    if (!connections || !sa_connection.is_type_of(connection)) return 0;
    for (const frame::Pin& pin : reading)
        if (!pin) return 0;
    if (!connections_names.unchanged() || !converters_names.unchanged() || !result_class.unchanged() ||
        !packet_class.unchanged() || !decimal || !convert_datetime || !convert_date || !to_float ||
        !buffered_reader || !cursor_class.unchanged() || !cursor_result.unchanged() || !fetch_strategy.unchanged() ||
        !row_class.unchanged() || !execution_context.unchanged())
        return 0;
    // SQLAlchemy's side: nobody listening, nothing echoed; the statements
    // then see only what SQLAlchemy does with the rows, which the reader
    // does as it would.
    int quiet = is_false(connection, n_has_events);
    if (quiet > 0) quiet = is_false(connection, n_echo);
    if (quiet <= 0) return quiet;
    bool failed = false;
    Ref engine = check_attr(connection, n::engine, failed);
    Ref dialect = engine ? check_attr(connection, n::dialect, failed) : Ref();
    if (!engine || !dialect) return failed ? -1 : 0;
    quiet = is_false(engine, n_has_events);
    if (quiet > 0) quiet = dialect_class.is_type_of(dialect) ? is_false(dialect, n_has_events) : 0;
    if (quiet <= 0) return quiet;
    // The dialect's execution context, as it makes the cursor and result.
    Ref context = check_attr(dialect, n_execution_ctx_cls, failed);
    if (!context) return failed ? -1 : 0;
    if (!execution_context.is(context)) return 0;
    // The PyMySQL connection the statement reads through.
    Ref fairy = check_attr(connection, n_dbapi_connection_held, failed);
    Ref driver = fairy && fairy.ptr() != Py_None ? check_attr(fairy, n_dbapi_connection, failed) : Ref();
    if (!driver) return failed ? -1 : 0;
    if (!connection_class.is_type_of(driver)) return 0;
    for (Handle name : {Handle(n::read_query_result), Handle(n::read_packet), Handle(n_read_bytes), Handle(n_cursor)}) {
        const int own = has_own(driver, name);
        if (own != 0) return own < 0 ? -1 : 0;
    }
    // The cursor SQLAlchemy asks it for: PyMySQL's own Cursor, as pinned.
    Ref cursor_type = check_attr(driver, n_cursorclass, failed);
    Ref rfile = cursor_type ? check_attr(driver, n::rfile, failed) : Ref();
    Ref sock = rfile ? check_attr(driver, n::sock, failed) : Ref();
    Ref flags = sock ? check_attr(driver, n_client_flag, failed) : Ref();
    if (!flags) return failed ? -1 : 0;
    if (!cursor_class.is(cursor_type) || !buffered_reader.is(reinterpret_cast<PyObject*>(Py_TYPE(rfile.ptr()))) ||
        sock.ptr() == Py_None || !PyLong_CheckExact(flags.ptr()))
        return 0;
    const long client_flags = PyLong_AsLong(flags.ptr());
    if (client_flags == -1 && PyErr_Occurred()) {
        // Flags beyond a long hold flags PyMySQL never sets.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (client_flags & kDeprecateEof) return 0;
    raw = std::move(driver);
    out.connections_names = frame::borrow(connections_names);
    out.mysql_result = frame::borrow(result_class);
    out.read_rowdata_packet = frame::borrow(read_rowdata_packet);
    out.read_query_result = frame::borrow(read_query_result);
    out.mysql_packet = frame::borrow(packet_class);
    out.decimal = frame::borrow(decimal);
    out.convert_datetime = frame::borrow(convert_datetime);
    out.convert_date = frame::borrow(convert_date);
    out.to_float = frame::borrow(to_float);
    out.timeout_per_read = timeout_per_read;
    return 1;
}

// report(): which of the reader's releases and code this environment
// takes, and why not (orveksdk/fast_paths.py prints it).
PyObject* Pinned::report() noexcept {
    // The driver's side is looked at once SQLAlchemy has imported PyMySQL.
    if (!connections && pin_driver() < 0) return nullptr;
    Ref libraries = frame::steal(PyDict_New());
    Ref reasons = frame::steal(PyList_New(0));
    if (!libraries || !reasons) return nullptr;
    const struct {
        const char* name;
        const frame::Pin& verdict;
    } seen[] = {{"pandas", pandas_verdict}, {"SQLAlchemy", sqlalchemy_verdict}, {"PyMySQL", pymysql_verdict}};
    bool verified = true;
    for (const auto& library : seen) {
        if (!library.verdict) {
            verified = false;
            Ref why = frame::steal(PyUnicode_FromFormat("%s: not looked at yet (not imported)", library.name));
            if (!why || PyList_Append(reasons.ptr(), why.ptr()) < 0) return nullptr;
            continue;
        }
        if (PyDict_SetItemString(libraries.ptr(), library.name, library.verdict.ptr()) < 0) return nullptr;
        PyObject* ok = PyDict_GetItemString(library.verdict.ptr(), "verified");  // borrowed
        PyObject* why = PyDict_GetItemString(library.verdict.ptr(), "why not");
        if (ok != Py_True) verified = false;
        if (why && PyList_Check(why)) {
            Ref joined = frame::steal(PySequence_InPlaceConcat(reasons.ptr(), why));
            if (!joined) return nullptr;
        }
    }
    const bool takes = verified && pandas && connections;
    if (verified && !takes) {
        Ref why = frame::steal(PyUnicode_FromString(
            "a library object the reader checks is not the library's own or changed since import"));
        if (!why || PyList_Append(reasons.ptr(), why.ptr()) < 0) return nullptr;
    }
    Ref checks = frame::steal(Py_BuildValue(
        "[sssss]", "the engine, connection and dialect have no event listeners and no echo",
        "the PyMySQL connection is PyMySQL's Connection with its cursor class Cursor, reading through a BufferedReader",
        "nothing of PyMySQL's reading is replaced on the connection",
        "the query is buffered (no server-side cursor)",
        "pandas, SQLAlchemy and PyMySQL classes and namespaces as at import"));
    Ref reader = checks ? frame::steal(Py_BuildValue("{s:O,s:O,s:O,s:O}", "takes", takes ? Py_True : Py_False, "why not",
                                                     reasons.ptr(), "libraries", libraries.ptr(), "checked at each read",
                                                     checks.ptr()))
                        : Ref();
    const Handle standard_quote = quote_as_imported();
    if (!standard_quote && PyErr_Occurred()) return nullptr;
    Ref quote_path = frame::steal(Py_BuildValue("{s:O}", "takes", standard_quote ? Py_True : Py_False));
    if (!reader || !quote_path) return nullptr;
    return Py_BuildValue("{s:s,s:O,s:O}", "interpreter", PY_VERSION, "table reader (prepare_data)", reader.ptr(),
                         "credentials' percent-encoding (construction)", quote_path.ptr());
}

Handle quote_as_imported() noexcept { return pinned->quote_as_imported(); }
bool is_standard_quote(Handle quote) noexcept { return pinned->is_standard_quote(quote); }
Handle join_as_imported(Handle os) noexcept { return pinned->join_as_imported(os); }
Handle exists_as_imported(Handle os) noexcept { return pinned->exists_as_imported(os); }
bool is_standard_join(Handle join) noexcept { return pinned->is_standard_join(join); }
bool is_standard_exists(Handle exists) noexcept { return pinned->is_standard_exists(exists); }
int pandas_as_at_import(Handle pd, Pandas& out) noexcept { return pinned->pandas_as_at_import(pd, out); }
int driver_of(Handle connection, Ref& raw, Driver& out) noexcept { return pinned->driver_of(connection, raw, out); }

namespace {
PyObject* report_call(PyObject*, PyObject*) noexcept { return pinned->report(); }

PyMethodDef report_def = {"report", report_call, METH_NOARGS,
                          "Which fast paths of orveksdk.tablescope this environment takes, and why not."};

// sys.modules["orveksdk._tablescope_fast_paths"], whose report() the
// pure-Python orveksdk.fast_paths calls: no name is added to the
// namespace of orveksdk.tablescope.
int register_report() noexcept {
    Ref module = frame::steal(PyModule_New("orveksdk._tablescope_fast_paths"));
    Ref function = module ? frame::steal(PyCFunction_NewEx(&report_def, nullptr, nullptr)) : Ref();
    if (!function || PyModule_AddObjectRef(module.ptr(), "report", function.ptr()) < 0) return -1;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    return PyDict_SetItemString(modules, "orveksdk._tablescope_fast_paths", module.ptr());
}
}  // namespace

int pin_library_objects() noexcept {
    Pinned& p = *pinned;
    if (p.pin_quote() < 0 || p.pin_os_path() < 0 || p.pin_pandas() < 0 || register_report() < 0) return -1;
    return 0;
}

}  // namespace tablescope::pins
