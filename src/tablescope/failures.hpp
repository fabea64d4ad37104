// The failures the table reader makes as the driver and SQLAlchemy make
// them: PyMySQL's lost connection, and the rows SQLAlchemy fails to make
// at fetchall (a value a processor refuses, a row shorter than the
// description), with the rows it would have kept before them.
#pragma once

#include "tablescope/text_columns.hpp"

#include <cstddef>

namespace tablescope::failures {

// After a step that ran with `earlier` taken out of the error indicator
// (a clean-up after a failure): when the step failed too, its exception
// goes on with `earlier` as its context, as an exception raised in a
// `finally` block does; otherwise `earlier` is pending again.
void chain_onto(PyObject* earlier) noexcept;

// Sets PyMySQL's err.OperationalError(CR.CR_SERVER_LOST, message), as
// `driver`'s connections module raises it. Always -1.
int lost(const pins::Driver& driver, frame::Handle message) noexcept;

// The rows of one read that SQLAlchemy is to make itself, and the
// failure it is to meet there.
//
// The driver reads every row before SQLAlchemy makes any, so a row that
// SQLAlchemy fails to make fails the read only at fetchall, with
// SQLAlchemy's own exception, after the driver has read the rest: such a
// row is handed to SQLAlchemy to fail on, and the stream read on.
struct Rows {
    // Rows the columns cannot stand for, handed to SQLAlchemy as the
    // driver read them (a list, or null): the row it fails to make, when
    // `failing`, or else the rows shorter than the description.
    frame::Ref handed;
    bool failing = false;
    bool short_row = false;   // failing on a row shorter than the description
    std::size_t skipped = 0;  // rows read but not kept, once failing
    // The exception a processor refused a row's value with: SQLAlchemy
    // raises it again at fetchall, when it makes that row. Should it make
    // the row after all (the exception came from elsewhere, a signal
    // handler's), this one is raised there instead: never a short frame.
    frame::Ref refusal;

    // Hands `values` to SQLAlchemy: 1, or -1.
    int hand(frame::Handle values) noexcept;
    // From this row on, SQLAlchemy fails at fetchall: on `values`, handed
    // to it, or (null) on a row the reader refuses itself. 1, or -1.
    int fail_on(frame::Handle values) noexcept;
    // SQLAlchemy 2.0's failure on a row the driver read short: from here,
    // fetchall raises IndexError. 1, or -1.
    int fail_short() noexcept;
    // A processor refused a value of `values` with `exception`: SQLAlchemy
    // fails on that row. 1, or -1.
    int refused(frame::Handle values, frame::Ref exception) noexcept;
    // Whether the rows go to SQLAlchemy in the columns (`kept` rows read
    // into them): not when it fails on one, nor when every row is short.
    bool in_columns(std::size_t kept) const noexcept;
    // The rows the result is to hold: an empty tuple when they are in the
    // columns, else those handed. Null with an exception.
    frame::Ref result_rows(bool in_columns) const noexcept;
    // What fetchall gave (`rows`), or the failure SQLAlchemy meets: null
    // with its exception.
    frame::Ref fetched(frame::Ref rows) noexcept;
};

}  // namespace tablescope::failures
