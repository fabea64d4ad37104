// The rows of a result set in MySQL's text protocol, read into one column
// per result column: each value what PyMySQL's converter and then
// SQLAlchemy's processor make of its text, kept as a number where pandas
// ends with a number, and handed to pandas as the arrays its
// convert_object_array would give for those values.
#pragma once

#include "tablescope/codecs.hpp"

#include <cstddef>

namespace tablescope::text_columns {

using codecs::Conversion;

class Columns {
public:
    Columns() noexcept = default;
    Columns(const Columns&) = delete;
    Columns& operator=(const Columns&) = delete;
    ~Columns();

    // Makes `count` columns, each then defined: 1, or -1.
    int start(Py_ssize_t count) noexcept;
    // Defines column `j` as read by `codec` (codecs::Column::define): 1,
    // or -1.
    int define(Py_ssize_t j, const codecs::Codec& codec, const codecs::Description& description) noexcept;
    Py_ssize_t count() const noexcept { return count_; }
    std::size_t rows() const noexcept { return rows_; }

    // Reads one row from its packet's payload: 1 when every value was
    // read, 0 when the row is the driver's to read (a packet of another
    // form, or a value a codec or processor refused: nothing of the row is
    // kept; the refusal is then in take_declined()), -1.
    int read_row(const unsigned char* payload, std::size_t length) noexcept;
    // The exception the last row read was declined with, taken (null when
    // none): should the driver then read that row without failing, it was
    // no refusal of the value's (an interrupt in a codec written in
    // Python), and it is the read's failure.
    frame::Ref take_declined() noexcept { return std::move(declined_); }
    // Keeps a row the driver read (a tuple, short when the packet was), each
    // value passed through its column's processor as SQLAlchemy does; a
    // missing value is None, as pandas pads a short row. 1; 0, nothing of
    // the row kept, when a processor refused a value (its exception taken
    // into `refusal`, nothing pending); or -1.
    int keep_row(frame::Handle values, frame::Ref& refusal) noexcept;

    // The list of the columns' arrays, exactly what convert_object_array
    // gives for the columns of the rows' values; each column's storage is
    // let go of as its array is made. Null with the exception pending on
    // failure.
    frame::Ref arrays(const Conversion& conversion) noexcept;

    // Lets go of every column.
    void clear() noexcept;

private:
    codecs::Column* columns_ = nullptr;
    Py_ssize_t count_ = 0;
    std::size_t rows_ = 0;
    frame::Ref declined_;
};

}  // namespace tablescope::text_columns
