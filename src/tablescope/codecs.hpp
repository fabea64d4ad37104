// The codecs of the table reader: one per kind of MySQL column, each
// saying how a value's text becomes the value the driver and SQLAlchemy
// would make of it, what a NULL is, and which array pandas ends with for
// the column. One table (choose()) picks a column's codec from its
// description before the first row; adding a type is one codec and one
// line of that table.
#pragma once

#include "frame/handle.hpp"
#include "tablescope/pins.hpp"
#include "tablescope/values.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tablescope::codecs {

using values::Values;

class Column;

// What pandas makes of the columns: numpy.empty and
// convert_object_array, and the datetime64 type it infers for datetimes
// (its text, and its counts per microsecond; null and 0 for none).
struct Conversion {
    frame::Handle numpy_empty;
    frame::Handle convert_object_array;
    frame::Handle datetime_dtype;
    long per_microsecond;
};

// One kind of column. Plain function pointers, `take` cached in each
// column: the row loop makes one indirect call per value, no more.
struct Codec {
    const char* name;
    // A value from its text: 1; 0 when the row is to be the driver's
    // (nothing of the value kept; `declined` holds the exception a codec or
    // processor refused the value with, if one did); -1.
    int (*take)(Column& column, const unsigned char* text, std::size_t n, std::size_t row,
                frame::Ref& declined) noexcept;
    // A NULL read from a packet; as take().
    int (*take_null)(Column& column, std::size_t row, frame::Ref& declined) noexcept;
    // Stores the column's NULL: 1, or -1.
    int (*null)(Column& column) noexcept;
    // A value (not None) the driver and SQLAlchemy made: 1, or -1.
    int (*take_value)(Column& column, PyObject* value, std::size_t row) noexcept;
    // Forgets what the column holds of row `row` and after.
    void (*drop)(Column& column, std::size_t row) noexcept;
    // The array pandas ends with for `n` values that are all numbers
    // (some not NULL, no odd value): null, nothing pending, when it is an
    // object array's to make.
    frame::Ref (*numbers)(Column& column, const Conversion& conversion, std::size_t n) noexcept;
    // The object of row `i`, a new reference; null with an exception.
    PyObject* (*object_at)(Column& column, std::size_t i) noexcept;
};

// A value of a numeric column that no number stands for: a value of a row
// the driver read whose type is not the column's plain one.
struct Odd {
    std::size_t row;
    PyObject* value;  // owned
};

// One column's values, as its codec keeps them.
class Column {
public:
    Column() noexcept = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() { release(); }

    // Takes `codec`, with the driver's `encoding` (a str, or None for
    // bytes), `converter` and SQLAlchemy's `processor` (None for none):
    // 1, or -1.
    int define(const Codec& codec, frame::Handle encoding, frame::Handle converter, frame::Handle processor) noexcept;

    int take(const unsigned char* s, std::size_t n, std::size_t row, frame::Ref& declined) noexcept {
        return take_(*this, s, n, row, declined);
    }
    int take_null_value(std::size_t row, frame::Ref& declined) noexcept {
        return codec_->take_null(*this, row, declined);
    }
    // A NULL stored: 1, or -1.
    int take_null() noexcept {
        null_count++;
        return codec_->null(*this);
    }
    // A value the driver and SQLAlchemy made: 1, or -1.
    int take_value(frame::Handle value, std::size_t row) noexcept {
        return value.ptr() == Py_None ? take_null() : codec_->take_value(*this, value.ptr(), row);
    }
    // Forgets the value of row `row`, when it holds one.
    void drop(std::size_t row) noexcept;
    // The array pandas ends with for this column when it is made of
    // numbers without an object: null (nothing pending) otherwise.
    frame::Ref numbers(const Conversion& conversion, std::size_t n) noexcept;
    // The column as an object array: the values the driver and SQLAlchemy
    // made, for pandas to convert.
    frame::Ref objects_array(const Conversion& conversion, std::size_t n) noexcept;
    void release() noexcept;

    // The value as the driver and SQLAlchemy make it of its text: decoded
    // in the column's encoding, through the driver's converter, then
    // through SQLAlchemy's processor (the very callables, as
    // _read_row_from_packet and SQLAlchemy's rows apply them). As take().
    int by_callables(const unsigned char* s, std::size_t n, std::size_t row, frame::Ref& declined) noexcept;
    // The text decoded in the column's encoding, as the driver decodes it;
    // null with `declined` set for text the codec refuses
    // (UnicodeDecodeError: the driver fails on it), or with the exception
    // pending for anything else (a codec written in Python runs signal
    // handlers).
    frame::Ref decoded(const unsigned char* s, std::size_t n, frame::Ref& declined) noexcept;
    // An odd value of row `row`: 1, or -1.
    int keep_odd(std::size_t row, PyObject* value) noexcept;
    // An object value, owned (null: its making failed): 1, or -1.
    int keep_object(PyObject* value) noexcept;

    frame::Ref converter;  // the driver's, or null for none
    frame::Ref processor;  // SQLAlchemy's, or null for none
    frame::Ref encoding;   // the text's codec name, or null for bytes
    const char* encoding_name = nullptr;  // the text of `encoding`
    bool utf8 = false;

    Values<std::int64_t> integers;  // integers: the value; datetimes: microseconds since 1970
    Values<double> reals;           // reals: the value (NaN: NULL)
    Values<unsigned char> nulls;    // integers: 1 for a NULL
    Values<PyObject*> objects;      // any other codec: the value (owned)
    Values<Odd> odd;                // in row order
    std::size_t null_count = 0;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::int64_t most = std::numeric_limits<std::int64_t>::min();

private:
    const Codec* codec_ = nullptr;
    // codec_->take, held here: one load fewer per value.
    int (*take_)(Column&, const unsigned char*, std::size_t, std::size_t, frame::Ref&) noexcept = nullptr;
};

// What a column's codec is chosen from: the pair PyMySQL made for the
// column from its type code, flags and charset (the encoding its text is
// decoded in, None for bytes, and the converter, None for none), and the
// processor SQLAlchemy found for the column's type (None for none).
struct Description {
    frame::Handle encoding, converter, processor;
};

// Readies what the codecs make values with (datetime's C API): 1, or -1.
int ready() noexcept;

// The codec table's choice for a column: 1 with `codec`; 0 when no codec
// reads the column as the statements would (a user's converter or
// processor, a JSON deserializer given to the engine: `plain_json` says
// there is none); -1.
int choose(const pins::Driver& driver, bool plain_json, const Description& description, const Codec*& codec) noexcept;

}  // namespace tablescope::codecs
