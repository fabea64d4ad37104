#include "tablescope/row_capture.hpp"

#include <new>

#include "tablescope/pins.hpp"
#include "tablescope/state.hpp"

namespace tablescope::row_capture {

using frame::Handle;
using frame::Ref;

namespace {

frame::Name n_fetchall{"fetchall"}, n_result{"_result"}, n_server_status{"server_status"},
    n_affected_rows{"affected_rows"}, n_fields{"fields"}, n_type_code{"type_code"}, n_type{"type"},
    n_cached_result_processor{"_cached_result_processor"}, n_check_packet_is_eof{"_check_packet_is_eof"},
    n_connection{"connection"}, n_rows{"rows"}, n_read_row_from_packet{"_read_row_from_packet"},
    n_encoding{"encoding"}, n_json_deserializer{"_json_deserializer"};

// What the stand-ins work with, owned by a capsule that each stand-in
// holds as its `self`.
struct State {
    pins::Driver driver{};
    // The PyMySQL connection, held while armed. The connection holds the
    // stand-in and the stand-in this state, through its capsule, which the
    // collector does not see into: a reference beyond the query would be a
    // cycle never freed. (The stand-in is a method bound to the
    // connection: that cycle the collector sees.)
    Ref raw;
    bool armed = false;
    Ref dialect;        // SQLAlchemy's, for the columns' processors
    Ref table_columns;  // the SQLAlchemy Table's columns
    Ref result;         // the MySQLResult being read
    text_columns::Columns columns;
    bool read = false;  // the rows are in `columns`
    bool plain_json = false;  // the dialect deserializes JSON with json.loads (no deserializer given)
    // Some column's values go through a processor: SQLAlchemy then makes
    // each row by passing every value through its column's.
    bool processed = false;
    failures::Rows failures;  // the rows SQLAlchemy is to make itself

    // Lets go of what refers to the connection and the query.
    void let_go() noexcept {
        armed = false;
        raw.reset();
        dialect.reset();
        table_columns.reset();
        result.reset();
    }
};

constexpr const char* kCapsule = "orveksdk.tablescope.row_capture";

State* state_of(PyObject* capsule) noexcept {
    return static_cast<State*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// The state lives in the interpreter's memory (operator new would tie the
// module to the C++ runtime library).
void free_state(PyObject* capsule) noexcept {
    State* state = state_of(capsule);
    state->~State();
    PyMem_Free(state);
}

// ---------------------------------------------------------------------------
// Which columns are read, and by which codec.

// Sets up the columns for `result`, whose descriptions are read: 1 when
// every column is read into columns, 0 when not, -1.
int plan(State& state) noexcept {
    Handle result = state.result;
    Ref fields = result.attr(n_fields);
    Ref converters = result.attr(n::converters);
    if (!fields || !converters) return -1;
    Handle columns = state.table_columns;
    if (!PyList_CheckExact(fields.ptr()) || !PyList_CheckExact(converters.ptr()) || !PyTuple_CheckExact(columns.ptr()))
        return 0;
    const Py_ssize_t n = PyList_GET_SIZE(fields.ptr());
    if (n == 0 || n != PyList_GET_SIZE(converters.ptr()) || n != PyTuple_GET_SIZE(columns.ptr())) return 0;
    Ref deserializer = frame::getattr(state.dialect, n_json_deserializer, frame::None);
    if (!deserializer) return -1;
    state.plain_json = deserializer.ptr() == Py_None;
    if (state.columns.start(n) < 0) return -1;
    for (Py_ssize_t j = 0; j < n; j++) {
        Handle field = PyList_GET_ITEM(fields.ptr(), j);
        Handle column = PyTuple_GET_ITEM(columns.ptr(), j);
        Handle pair = PyList_GET_ITEM(converters.ptr(), j);
        // The result is the SELECT's: the table's columns, in order.
        Ref field_name = field.attr(n::name);
        Ref column_name = column.attr(n::name);
        if (!field_name || !column_name) return -1;
        if (!PyUnicode_Check(field_name.ptr()) || !PyUnicode_Check(column_name.ptr())) return 0;
        const int same = PyUnicode_Compare(field_name.ptr(), column_name.ptr());
        if (same == -1 && PyErr_Occurred()) return -1;
        if (same != 0 || !PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) return 0;
        // What SQLAlchemy passes the column's values through, as it finds
        // it for the cursor's description.
        Ref type_code = field.attr(n_type_code);
        Ref processor = type_code ? column.attr(n_type).attr(n_cached_result_processor)({state.dialect, type_code})
                                  : Ref();
        if (!processor) return -1;
        const codecs::Description description{PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1),
                                              processor};
        const codecs::Codec* codec = nullptr;
        const int known = codecs::choose(state.driver, state.plain_json, description, codec);
        if (known <= 0) return known;
        if (state.columns.define(j, *codec, description) < 0) return -1;
        if (processor.ptr() != Py_None) state.processed = true;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The rows.

// Keeps the row of a packet the driver read: 1 kept in the columns, 0 not
// (handed to SQLAlchemy to fail on, or after such a row), or -1.
int keep_driver_row(State& state, Handle packet) noexcept {
    // rows.append(self._read_row_from_packet(packet))
    Ref values = state.result.attr(n_read_row_from_packet)(packet);
    if (!values) return -1;
    failures::Rows& failures = state.failures;
    if (failures.failing) {
        failures.skipped++;  // SQLAlchemy stops before this row
        return 0;
    }
    if (PyTuple_Check(values.ptr()) && PyTuple_GET_SIZE(values.ptr()) < state.columns.count()) {
        // A row whose packet ended before its last values: SQLAlchemy
        // cannot pass it through processors; without any, pandas pads it
        // with None (unless every row is short, kept for that case).
        if (state.processed) return failures.fail_short() < 0 ? -1 : 0;
        if (failures.hand(values) < 0) return -1;
    }
    Ref refusal;
    const int kept = state.columns.keep_row(values, refusal);
    if (kept != 0) return kept;
    // A processor refused one of the values: SQLAlchemy fails on the row.
    return failures.refused(values, std::move(refusal)) < 0 ? -1 : 0;
}

// One row packet's payload: read into the columns or, when it is not one of
// plain values, by the result's own reading. 1, or -1.
int take_row(void* context, const unsigned char* payload, std::size_t length) noexcept {
    State& state = *static_cast<State*>(context);
    const int read = state.columns.read_row(payload, length);
    if (read != 0) return read;
    // What a codec or processor declined a value with, if one did.
    Ref declined = state.columns.take_declined();
    // packet = MysqlPacket(bytes(buff), self.encoding)
    Ref data = frame::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload),
                                                      static_cast<Py_ssize_t>(length)));
    Ref packet = data ? state.driver.mysql_packet({data, state.raw.attr(n_encoding)}) : Ref();
    const int kept = packet ? keep_driver_row(state, packet) : -1;
    if (kept == 1 && declined) {
        // The driver and SQLAlchemy made the row a value of which was
        // refused: that refusal came from elsewhere (a signal handler's
        // exception in a codec or processor written in Python), and it
        // is the read's failure.
        PyErr_SetRaisedException(declined.release());
        return -1;
    }
    return kept < 0 ? -1 : 1;
}

// A packet the connection's _read_packet read: 1 the end of the rows, 0 a
// row, -1.
int take_packet(void* context, Handle packet) noexcept {
    State& state = *static_cast<State*>(context);
    // if self._check_packet_is_eof(packet):
    const int end = frame::truth(state.result.attr(n_check_packet_is_eof)(packet));
    if (end < 0) return -1;
    if (end) {
        // self.connection = None
        return frame::setattr(state.result, n_connection, frame::None) < 0 ? -1 : 1;
    }
    return keep_driver_row(state, packet) < 0 ? -1 : 0;
}

// MySQLResult._read_rowdata_packet, the rows into the columns: 1, or -1.
int read_rows(State& state) noexcept {
    packets::Stream stream(state.driver, state.raw);
    return packets::read_rows(stream, {&state, take_row, take_packet});
}

// ---------------------------------------------------------------------------
// The stand-ins.

// MySQLResult._read_rowdata_packet of the result the capture made.
PyObject* read_rowdata_packet(PyObject* capsule, PyObject*) noexcept {
    State* state = state_of(capsule);
    if (!state || !state->result) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the row reader has no result to read");
        return nullptr;
    }
    const int planned = plan(*state);
    if (planned < 0) return nullptr;
    if (planned == 0) {
        state->columns.clear();
        return PyObject_CallOneArg(state->driver.read_rowdata_packet.ptr(), state->result.ptr());
    }
    if (read_rows(*state) < 0) {
        state->columns.clear();
        return nullptr;
    }
    const std::size_t kept = state->columns.rows();
    const bool in_columns = state->failures.in_columns(kept);
    // self.affected_rows = len(rows)
    Ref count = frame::steal(PyLong_FromSize_t(kept + state->failures.skipped));
    // self.rows = tuple(rows)
    Ref rows = state->failures.result_rows(in_columns);
    if (!count || !rows || frame::setattr(state->result, n_affected_rows, count) < 0 ||
        frame::setattr(state->result, n_rows, rows) < 0)
        return nullptr;
    state->read = in_columns;
    if (!in_columns) state->columns.clear();
    Py_RETURN_NONE;
}

PyMethodDef read_rowdata_packet_def = {"_read_rowdata_packet", read_rowdata_packet, METH_NOARGS, nullptr};

// Connection._read_query_result, for one query: a method of the connection
// (`self` the first argument).
PyObject* read_query_result(PyObject* capsule, PyObject* const* self_and_args, Py_ssize_t self_and_nargs,
                            PyObject* kwnames) noexcept {
    State* state = state_of(capsule);
    if (!state) return nullptr;
    if (self_and_nargs < 1) return PyErr_SetString(PyExc_TypeError, "_read_query_result needs its connection"), nullptr;
    Handle raw = self_and_args[0];
    PyObject* const* args = self_and_args + 1;
    const Py_ssize_t nargs = self_and_nargs - 1;
    if (stand_in::take_off(raw, n::read_query_result, capsule) < 0) return nullptr;
    // (unbuffered=False) alone is read into columns; anything else, or a
    // query after the one armed for (the stand-in stayed when taking it
    // off failed), is the driver's.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    int unbuffered = !state->armed || !raw.ptr() || raw.ptr() != state->raw.ptr();
    if (unbuffered) {
        // (the driver's)
    } else if (nargs + nkw > 1 ||
        (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "unbuffered") != 0))
        unbuffered = 1;
    else if (nargs + nkw == 1)
        unbuffered = PyObject_IsTrue(args[0]);
    if (unbuffered < 0) return nullptr;
    if (unbuffered)
        return PyObject_Vectorcall(state->driver.read_query_result.ptr(), self_and_args,
                                   static_cast<size_t>(self_and_nargs), kwnames);
    // self._result = None
    if (frame::setattr(raw, n_result, frame::None) < 0) return nullptr;
    // result = MySQLResult(self)
    Ref result = state->driver.mysql_result(raw);
    if (!result) return nullptr;
    // (its rows read into columns)
    if (stand_in::put_on_function(result, n::read_rowdata_packet, read_rowdata_packet_def, capsule) < 0)
        return nullptr;
    state->result = result;
    // result.read()
    Ref read = result.attr(n::read)();
    state->result.reset();
    if (stand_in::take_off(result, n::read_rowdata_packet, capsule) < 0 || !read) return nullptr;
    // self._result = result
    if (frame::setattr(raw, n_result, result) < 0) return nullptr;
    // if result.server_status is not None:
    Ref status = result.attr(n_server_status);
    if (!status) return nullptr;
    if (status.ptr() != Py_None) {
        // self.server_status = result.server_status
        if (frame::setattr(raw, n_server_status, status) < 0) return nullptr;
    }
    // return result.affected_rows
    return result.attr(n_affected_rows).value().release();
}

PyMethodDef read_query_result_def = {
    "_read_query_result",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(read_query_result)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

int Capture::possible(Handle connection) noexcept {
    Ref raw;
    pins::Driver driver;
    return pins::driver_of(connection, raw, driver);
}

int Capture::arm(Handle connection, Handle columns) noexcept {
    if (disarm() < 0) return -1;
    Ref raw;
    pins::Driver driver;
    const int possible = pins::driver_of(connection, raw, driver);
    if (possible <= 0) return possible;
    Ref dialect = connection.attr(n::dialect);
    Ref column_tuple = columns ? frame::steal(PySequence_Tuple(columns.ptr())) : Ref();
    if (!dialect || !column_tuple) return -1;
    void* memory = PyMem_Malloc(sizeof(State));
    if (!memory) {
        PyErr_NoMemory();
        return -1;
    }
    auto* state = new (memory) State;
    Ref capsule = frame::steal(PyCapsule_New(state, kCapsule, free_state));
    if (!capsule) {
        state->~State();
        PyMem_Free(state);
        return -1;
    }
    state->driver = std::move(driver);
    state->raw = std::move(raw);
    state->dialect = std::move(dialect);
    state->table_columns = std::move(column_tuple);
    state->armed = true;
    state_ = std::move(capsule);
    if (stand_in::put_on(state->raw, n::read_query_result, read_query_result_def, state_, stand_in_) < 0) {
        state->let_go();
        return -1;
    }
    return 1;
}

int Capture::disarm() noexcept {
    if (!stand_in_) return 1;
    stand_in_.reset();
    State* state = state_of(state_.ptr());
    if (!state) return -1;
    Ref raw = std::move(state->raw);
    // Whether or not the stand-in comes off, the state lets go of the
    // connection: no cycle is left for the collector, which cannot see it.
    state->let_go();
    return raw ? stand_in::take_off(raw, n::read_query_result, state_) : 1;
}

Capture::~Capture() {
    // during() disarms. Should a capture end armed, the state lets go of
    // the connection all the same; the stand-in, if left on it, hands the
    // next query to the driver's own reading and takes itself off.
    if (State* state = state_ ? state_of(state_.ptr()) : nullptr) state->let_go();
}

Ref Capture::fetchall(Handle result) noexcept {
    Ref rows = result.attr(n_fetchall)();
    State* state = state_ ? state_of(state_.ptr()) : nullptr;
    if (!rows || !state) return rows;
    return state->failures.fetched(std::move(rows));
}

text_columns::Columns* Capture::columns() noexcept {
    State* state = state_ ? state_of(state_.ptr()) : nullptr;
    return state && state->read ? &state->columns : nullptr;
}

}  // namespace tablescope::row_capture
