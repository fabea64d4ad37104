/*
 * Makes the failures the table reader raises the way PyMySQL and SQLAlchemy would: a clean-up's
 * exception chained onto an earlier one, PyMySQL's lost-connection error, and the Rows record of
 * one read. Rows collects the rows handed to SQLAlchemy and, once failing, counts skipped rows and
 * keeps a processor's refusal; fetched() then turns fetchall's result into that failure.
 */
#include "tablescope/failures.hpp"

#include "tablescope/state.hpp"

namespace tablescope::failures {

using frame::Handle;
using frame::Ref;

namespace {

// Keys looked up in the driver's connections module dictionary.
frame::Name n_err{"err"}, n_CR{"CR"}, n_OperationalError{"OperationalError"}, n_CR_SERVER_LOST{"CR_SERVER_LOST"};

}  // namespace

void chain_onto(PyObject* earlier) noexcept {
    if (!earlier) return;
    PyObject* later = PyErr_GetRaisedException();
    if (!later) {
        PyErr_SetRaisedException(earlier);
        return;
    }
    PyException_SetContext(later, earlier);  // steals `earlier`
    PyErr_SetRaisedException(later);
}

int lost(const pins::Driver& driver, Handle message) noexcept {
    if (!message) return -1;
    // A missing key and a lookup error both leave a null here; only the lookup error is already
    // pending.
    Ref err = frame::borrow(PyDict_GetItemWithError(driver.connections_names.ptr(), n_err.ptr()));
    Ref cr = frame::borrow(PyDict_GetItemWithError(driver.connections_names.ptr(), n_CR.ptr()));
    if (!err || !cr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "pymysql.connections lost err or CR");
        return -1;
    }
    Ref error = err.attr(n_OperationalError)({cr.attr(n_CR_SERVER_LOST), message});
    // If building the error fails, its exception stays pending, so -1 holds either way.
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return -1;
}

int Rows::hand(Handle values) noexcept {
    if (!handed) handed = frame::steal(PyList_New(0));
    return handed && frame::append(handed, values) == 0 ? 1 : -1;
}

int Rows::fail_on(Handle values) noexcept {
    failing = true;
    // Once failing, earlier handed short rows are dropped: after two short rows and then a refused
    // one, handed holds only the refused row.
    handed.reset();
    skipped++;
    return values ? hand(values) : 1;
}

int Rows::fail_short() noexcept {
    short_row = true;
    return fail_on({});
}

int Rows::refused(Handle values, Ref exception) noexcept {
    refusal = std::move(exception);
    return fail_on(values);
}

bool Rows::in_columns(std::size_t kept) const noexcept {
    // A handed count equal to `kept` means every row was short, e.g. kept 3 and handed 3.
    return !failing && !(handed && static_cast<std::size_t>(PyList_GET_SIZE(handed.ptr())) == kept);
}

Ref Rows::result_rows(bool in_columns) const noexcept {
    return in_columns || !handed ? frame::steal(PyTuple_New(0)) : frame::steal(PyList_AsTuple(handed.ptr()));
}

Ref Rows::fetched(Ref rows) noexcept {
    if (!rows) return rows;
    // A short row is checked before a refusal, so it wins when both are set.
    if (short_row) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return {};
    }
    if (failing && refusal) {
        // SQLAlchemy made the row a processor refused: the refusal was no
        // answer of the processor's to the value (a signal handler raised
        // in it). It goes on from here; the rows after it were not kept.
        PyErr_SetRaisedException(refusal.release());
        return {};
    }
    return rows;
}

}  // namespace tablescope::failures
