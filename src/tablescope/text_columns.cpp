#include "tablescope/text_columns.hpp"

#include <datetime.h>

#include "frame/constants.hpp"
#include "tablescope/state.hpp"
#include "tablescope/text_forms.hpp"

#include <cmath>
#include <limits>
#include <new>

namespace tablescope::text_columns {

using frame::Handle;
using frame::Ref;
using text_forms::civil_from_days;
using text_forms::days_from_civil;

namespace {

frame::Text t_int64{"int64"}, t_float64{"float64"};
frame::Name n_view{"view"};

constexpr std::int64_t kNoDatetime = std::numeric_limits<std::int64_t>::min();  // NaT's count
constexpr std::int64_t kMicrosecondsPerDay = 86400LL * 1000000LL;
// The microseconds since 1970 whose nanoseconds fit datetime64[ns]
// (NaT's count excluded).
constexpr std::int64_t kLeastNsMicroseconds = -9223372036854775LL;
constexpr std::int64_t kMostNsMicroseconds = 9223372036854775LL;

// The datetime.datetime of microseconds since 1970.
Ref datetime_of(std::int64_t microseconds) noexcept {
    std::int64_t days = microseconds / kMicrosecondsPerDay, rest = microseconds % kMicrosecondsPerDay;
    if (rest < 0) rest += kMicrosecondsPerDay, days--;
    int year, month, day;
    civil_from_days(days, year, month, day);
    const int second_of_day = static_cast<int>(rest / 1000000);
    return frame::steal(PyDateTime_FromDateAndTime(year, month, day, second_of_day / 3600, second_of_day / 60 % 60,
                                                   second_of_day % 60, static_cast<int>(rest % 1000000)));
}

// The microseconds since 1970 of a naive datetime (year 1 to 9999).
std::int64_t microseconds_of(PyObject* datetime) noexcept {
    const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(datetime),
                                              static_cast<unsigned>(PyDateTime_GET_MONTH(datetime)),
                                              static_cast<unsigned>(PyDateTime_GET_DAY(datetime)));
    const std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(datetime) * 3600 +
                                 PyDateTime_DATE_GET_MINUTE(datetime) * 60 + PyDateTime_DATE_GET_SECOND(datetime);
    return seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(datetime);
}

// A value of a numeric column that no number stands for: a value of a row
// the driver read whose type is not the column's plain one.
struct Odd {
    std::size_t row;
    PyObject* value;  // owned
};

// A writable view of a new 1-d array's items.
class Items {
public:
    Items() noexcept = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Views `array`'s n items of `size` bytes; false with an exception.
    bool view(Handle array, std::size_t n, std::size_t size) noexcept {
        if (!array || PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return false;
        held_ = true;
        if (view_.len != static_cast<Py_ssize_t>(n * size) || view_.itemsize != static_cast<Py_ssize_t>(size)) {
            PyErr_SetString(PyExc_SystemError, "numpy.empty gave an array of another layout");
            return false;
        }
        return true;
    }
    void* data() const noexcept { return view_.buf; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

class Column {
public:
    Column() noexcept = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() { release(); }

    Kind kind = Kind::bytes;
    Ref converter;  // the driver's, or null for none
    Ref processor;  // SQLAlchemy's, or null for none
    Ref encoding;   // the text's codec name, or null for bytes
    const char* codec = nullptr;  // the text of `encoding`
    bool utf8 = false;

    // One value from its text: 1; 0 when the row is to be the driver's
    // (nothing of the value kept; `declined` holds the exception a codec or
    // processor refused the value with, if one did); -1 with an exception.
    //
    // The text in its plain form is read natively; any other text, and
    // every value of a column of callables (Kind::value), is made by the
    // very callables the statements apply (by_callables).
    int take(const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
        switch (kind) {
        case Kind::integer: {
            std::int64_t v = 0;
            std::uint64_t beyond = 0;
            if (!text_forms::read_integer(s, n, v, beyond)) return by_callables(s, n, row, declined);
            if (!integers.push(v) || !nulls.push(0)) return -1;
            if (beyond) {
                Ref value = frame::steal(PyLong_FromUnsignedLongLong(beyond));
                if (!value || keep_odd(row, value.ptr()) < 0) return -1;
            }
            return 1;
        }
        case Kind::real: {
            double v;
            const int read = text_forms::read_real(s, n, v);
            if (read < 0) return -1;
            if (read == 0) return by_callables(s, n, row, declined);
            return reals.push(v) ? 1 : -1;
        }
        case Kind::datetime: {
            std::int64_t v;
            if (!text_forms::read_datetime(s, n, v)) return by_callables(s, n, row, declined);
            if (v < least) least = v;
            if (v > most) most = v;
            return integers.push(v) ? 1 : -1;
        }
        case Kind::date: {
            int year, month, day;
            if (!text_forms::read_date(s, n, year, month, day)) return by_callables(s, n, row, declined);
            return keep_object(PyDate_FromDate(year, month, day));
        }
        case Kind::text: {
            Ref value = decoded(s, n, declined);
            if (!value) return declined ? 0 : -1;
            return keep_object(value.release());
        }
        case Kind::bytes:
            return keep_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(n)));
        case Kind::value:
            return by_callables(s, n, row, declined);
        }
        return 0;
    }

    // The value as the driver and SQLAlchemy make it of its text: decoded
    // in the column's encoding, through the driver's converter, then
    // through SQLAlchemy's processor (the very callables, as
    // _read_row_from_packet and SQLAlchemy's rows apply them). 1, 0 (a
    // refusal, kept in `declined`: the driver reads the row and fails as
    // it fails), or -1.
    int by_callables(const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
        Ref value = encoding ? decoded(s, n, declined)
                             : frame::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s),
                                                                      static_cast<Py_ssize_t>(n)));
        if (!value) return declined ? 0 : -1;
        // A converter's exception is the driver's, at this row: the read's.
        if (converter) value = converter(value);
        if (value && processor) {
            value = processor(value);
            // A processor refuses a value with ValueError or TypeError:
            // SQLAlchemy fails on the row at fetchall. Anything else (an
            // interrupt, MemoryError) is the read's failure.
            if (!value && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
                declined = frame::steal(PyErr_GetRaisedException());
                return 0;
            }
        }
        if (!value) return -1;
        return take_value(value, row);
    }

    // The text decoded in the column's encoding, as the driver decodes it;
    // null with `declined` set for text the codec refuses
    // (UnicodeDecodeError: the driver fails on it), or with the exception
    // pending for anything else (a codec written in Python runs signal
    // handlers).
    Ref decoded(const unsigned char* s, std::size_t n, Ref& declined) noexcept {
        const char* text = reinterpret_cast<const char*>(s);
        Ref value = frame::steal(utf8 ? PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), nullptr)
                                      : PyUnicode_Decode(text, static_cast<Py_ssize_t>(n), codec, nullptr));
        if (!value && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
            declined = frame::steal(PyErr_GetRaisedException());
        return value;
    }

    // A NULL read from a packet: as SQLAlchemy passes it through the
    // column's processor, for a column of callables (other processors
    // give None for None, as the fingerprinted code does). As take().
    int take_null_value(std::size_t row, Ref& declined) noexcept {
        if (kind != Kind::value || !processor) return take_null();
        Ref value = processor(frame::None);
        if (!value && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
            declined = frame::steal(PyErr_GetRaisedException());
            return 0;
        }
        return value ? take_value(value, row) : -1;
    }

    // A NULL: 1, or -1 with an exception.
    int take_null() noexcept {
        null_count++;
        switch (kind) {
        case Kind::integer:
            return integers.push(0) && nulls.push(1) ? 1 : -1;
        case Kind::real:
            return reals.push(std::numeric_limits<double>::quiet_NaN()) ? 1 : -1;
        case Kind::datetime:
            return integers.push(kNoDatetime) ? 1 : -1;
        default:
            return keep_object(Py_NewRef(Py_None));
        }
    }

    // A value the driver and SQLAlchemy made: 1, or -1 with an exception.
    int take_value(Handle value, std::size_t row) noexcept {
        PyObject* v = value.ptr();
        if (v == Py_None) return take_null();
        switch (kind) {
        case Kind::integer: {
            int overflow = 0;
            const long long n = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
            if (n == -1 && PyErr_Occurred()) return -1;
            if (!integers.push(n) || !nulls.push(0)) return -1;
            return PyLong_CheckExact(v) && !overflow ? 1 : keep_odd(row, v);
        }
        case Kind::real: {
            const bool plain = PyFloat_CheckExact(v) && !std::isnan(PyFloat_AS_DOUBLE(v));
            if (!reals.push(plain ? PyFloat_AS_DOUBLE(v) : 0.0)) return -1;
            return plain ? 1 : keep_odd(row, v);
        }
        case Kind::datetime: {
            const bool plain = PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == Py_None &&
                               PyDateTime_DATE_GET_FOLD(v) == 0;
            const std::int64_t us = plain ? microseconds_of(v) : 0;
            if (plain && us < least) least = us;
            if (plain && us > most) most = us;
            if (!integers.push(us)) return -1;
            return plain ? 1 : keep_odd(row, v);
        }
        default:
            return keep_object(Py_NewRef(v));
        }
    }

    // Forgets the value of row `row`, when it holds one.
    void drop(std::size_t row) noexcept {
        while (!odd.empty() && odd.back().row >= row) {
            Py_DECREF(odd.back().value);
            odd.truncate(odd.size() - 1);
        }
        switch (kind) {
        case Kind::integer:
            if (nulls.size() > row) {
                if (nulls[row]) null_count--;
                nulls.truncate(row);
            }
            if (integers.size() > row) integers.truncate(row);
            break;
        case Kind::real:
            if (reals.size() > row) {
                if (std::isnan(reals[row])) null_count--;
                reals.truncate(row);
            }
            break;
        case Kind::datetime:
            if (integers.size() > row) {
                if (integers[row] == kNoDatetime) null_count--;
                integers.truncate(row);
            }
            break;
        default:
            if (objects.size() > row) {
                if (objects[row] == Py_None) null_count--;
                Py_DECREF(objects[row]);
                objects.truncate(row);
            }
        }
    }

    // The array pandas ends with for this column when it is made of
    // numbers without an object: null (nothing pending) otherwise.
    Ref numbers(const Conversion& conversion, std::size_t n) noexcept {
        if (!odd.empty() || null_count == n) return {};
        switch (kind) {
        case Kind::integer:
            // Python ints give int64; with a None among them, float64 with
            // NaN, each int rounded to the nearest double.
            if (null_count == 0) return filled(conversion, n, t_int64, integers.data(), false);
            {
                Ref array = conversion.numpy_empty({size_of(n), t_float64});
                Items items;
                if (!items.view(array, n, sizeof(double))) return {};
                auto* out = static_cast<double*>(items.data());
                for (std::size_t i = 0; i < n; i++)
                    out[i] = nulls[i] ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(integers[i]);
                return array;
            }
        case Kind::real:
            return filled(conversion, n, t_float64, reals.data(), false);
        case Kind::datetime:
            // Naive datetimes give datetime64 of the unit pandas infers,
            // NaT for None, when each fits it.
            if (!conversion.per_microsecond) return {};
            if (conversion.per_microsecond != 1) {
                if (least < kLeastNsMicroseconds || most > kMostNsMicroseconds) return {};
                for (std::size_t i = 0; i < n; i++)
                    if (integers[i] != kNoDatetime) integers[i] *= conversion.per_microsecond;
            }
            return filled(conversion, n, conversion.datetime_dtype, integers.data(), true);
        default:
            return {};
        }
    }

    // The column as an object array: the values the driver and SQLAlchemy
    // made, for pandas to convert.
    Ref objects_array(const Conversion& conversion, std::size_t n) noexcept {
        Ref array = conversion.numpy_empty({size_of(n), t::object});
        Items items;
        if (!items.view(array, n, sizeof(PyObject*))) return {};
        auto** out = static_cast<PyObject**>(items.data());
        std::size_t next_odd = 0;
        for (std::size_t i = 0; i < n; i++) {
            PyObject* value;
            if (next_odd < odd.size() && odd[next_odd].row == i) {
                value = odd[next_odd].value;
                odd[next_odd++].value = nullptr;
            } else {
                value = object_at(i);
                if (!value) return {};
            }
            PyObject* before = out[i];
            out[i] = value;
            Py_XDECREF(before);
        }
        return array;
    }

    void release() noexcept {
        for (std::size_t i = 0; i < odd.size(); i++) Py_XDECREF(odd[i].value);
        for (std::size_t i = 0; i < objects.size(); i++) Py_XDECREF(objects[i]);
        odd.release();
        objects.release();
        integers.release();
        reals.release();
        nulls.release();
    }

private:
    // An odd value of row `row`: 1, or -1 with an exception.
    int keep_odd(std::size_t row, PyObject* value) noexcept {
        if (!odd.push(Odd{row, value})) return -1;
        Py_INCREF(value);
        return 1;
    }

    int keep_object(PyObject* value) noexcept {
        if (!value) return -1;
        if (!objects.push(value)) return Py_DECREF(value), -1;
        return 1;
    }

    // The object of row `i` (a new reference); null with an exception.
    PyObject* object_at(std::size_t i) noexcept {
        switch (kind) {
        case Kind::integer:
            return nulls[i] ? Py_NewRef(Py_None) : PyLong_FromLongLong(integers[i]);
        case Kind::real:
            return std::isnan(reals[i]) ? Py_NewRef(Py_None) : PyFloat_FromDouble(reals[i]);
        case Kind::datetime:
            return integers[i] == kNoDatetime ? Py_NewRef(Py_None) : datetime_of(integers[i]).release();
        default: {
            PyObject* value = objects[i];
            objects[i] = nullptr;
            return value;
        }
        }
    }

    static Ref size_of(std::size_t n) noexcept { return frame::steal(PyLong_FromSize_t(n)); }

    // numpy.empty(n, dtype) holding the n 8-byte `values` (a datetime64
    // array is written through its int64 view).
    static Ref filled(const Conversion& conversion, std::size_t n, Handle dtype, const void* values,
                      bool through_view) noexcept {
        Ref array = conversion.numpy_empty({size_of(n), dtype});
        Ref target = through_view && array ? array.attr(n_view)(t_int64) : array;
        Items items;
        if (!items.view(target, n, 8)) return {};
        if (n) std::memcpy(items.data(), values, n * 8);
        return array;
    }

public:
    Values<std::int64_t> integers;  // integer: the value; datetime: microseconds since 1970 (kNoDatetime: NULL)
    Values<double> reals;           // real: the value (NaN: NULL)
    Values<unsigned char> nulls;    // integer: 1 for a NULL
    Values<PyObject*> objects;      // date, text, bytes: the value (owned)
    Values<Odd> odd;                // in row order
    std::size_t null_count = 0;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::int64_t most = std::numeric_limits<std::int64_t>::min();
};

// ---------------------------------------------------------------------------

Columns::~Columns() { clear(); }

void Columns::clear() noexcept {
    for (Py_ssize_t j = 0; j < count_; ++j) columns_[j].~Column();
    PyMem_Free(columns_);
    declined_.reset();
    columns_ = nullptr;
    count_ = 0;
    rows_ = 0;
}

int Columns::start(Py_ssize_t count) noexcept {
    clear();
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return -1;
    }
    // In the interpreter's memory, as everything the reader keeps (operator
    // new would tie the module to the C++ runtime library).
    columns_ = static_cast<Column*>(PyMem_Calloc(count > 0 ? count : 1, sizeof(Column)));
    if (!columns_) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t j = 0; j < count; ++j) new (&columns_[j]) Column;
    count_ = count;
    return 0;
}

int Columns::define(Py_ssize_t j, Kind kind, Handle encoding, Handle converter, Handle processor) noexcept {
    Column& column = columns_[j];
    column.kind = kind;
    column.converter = converter.ptr() == Py_None ? Ref() : frame::borrow(converter);
    column.processor = processor.ptr() == Py_None ? Ref() : frame::borrow(processor);
    if (encoding.ptr() != Py_None) {
        column.encoding = frame::borrow(encoding);
        column.codec = PyUnicode_AsUTF8(encoding.ptr());
        if (!column.codec) return -1;
        column.utf8 = std::strcmp(column.codec, "utf8") == 0;
    }
    return 0;
}

int Columns::read_row(const unsigned char* payload, std::size_t length) noexcept {
    declined_.reset();
    const unsigned char* p = payload;
    const unsigned char* const end = payload + length;
    const std::size_t row = rows_;
    for (Py_ssize_t j = 0; j < count_; j++) {
        // A length-coded string: 0xFB is NULL; 0xFC, 0xFD and 0xFE lead
        // two, three and eight bytes of length.
        int taken = 0;
        if (p < end) {
            const unsigned first = *p++;
            std::uint64_t n = first;
            if (first >= 0xFC && first <= 0xFE) {
                const std::size_t size = first == 0xFC ? 2 : first == 0xFD ? 3 : 8;
                if (static_cast<std::size_t>(end - p) >= size) {
                    n = 0;
                    for (std::size_t k = 0; k < size; k++) n |= static_cast<std::uint64_t>(p[k]) << (8 * k);
                    p += size;
                } else {
                    n = ~std::uint64_t{0};
                }
            }
            if (first == 0xFB) {
                taken = columns_[j].take_null_value(row, declined_);
            } else if (first != 0xFF && n <= static_cast<std::uint64_t>(end - p)) {
                taken = columns_[j].take(p, static_cast<std::size_t>(n), row, declined_);
                p += n;
            }
        }
        if (taken <= 0) {
            for (Py_ssize_t k = 0; k < j; k++) columns_[k].drop(row);
            return taken;
        }
    }
    rows_++;
    return 1;
}

int Columns::keep_row(Handle values, Ref& refusal) noexcept {
    if (!PyTuple_Check(values.ptr())) {
        PyErr_SetString(PyExc_SystemError, "the driver read a row that is not a tuple");
        return -1;
    }
    const Py_ssize_t given = PyTuple_GET_SIZE(values.ptr());
    const std::size_t row = rows_;
    for (Py_ssize_t j = 0; j < count_; j++) {
        Column& column = columns_[j];
        Ref value = frame::borrow(j < given ? PyTuple_GET_ITEM(values.ptr(), j) : Py_None);
        // As SQLAlchemy makes its row: each value the driver gave through
        // the column's processor.
        const bool processed = j < given && column.processor;
        if (processed) value = column.processor(value);
        if (!value || column.take_value(value, row) < 0) {
            for (Py_ssize_t k = 0; k <= j; k++) columns_[k].drop(row);
            // A processor refuses a value with ValueError or TypeError
            // (float() of a signalling NaN); anything else (an interrupt,
            // MemoryError, RecursionError) is the read's failure.
            if (!processed || value ||
                !(PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)))
                return -1;
            refusal = frame::steal(PyErr_GetRaisedException());
            return 0;
        }
    }
    rows_++;
    return 1;
}

Ref Columns::arrays(const Conversion& conversion) noexcept {
    Ref arrays = frame::steal(PyList_New(count_));
    Ref content = frame::steal(PyList_New(0));
    Ref positions = frame::steal(PyList_New(0));
    if (!arrays || !content || !positions) return {};
    for (Py_ssize_t j = 0; j < count_; j++) {
        Column& column = columns_[j];
        Ref array = column.numbers(conversion, rows_);
        if (!array && PyErr_Occurred()) return {};
        if (array) {
            PyList_SET_ITEM(arrays.ptr(), j, array.release());
        } else {
            array = column.objects_array(conversion, rows_);
            Ref position = frame::steal(PyLong_FromSsize_t(j));
            if (!array || !position || frame::append(content, array) < 0 || frame::append(positions, position) < 0)
                return {};
        }
        column.release();
    }
    if (PyList_GET_SIZE(content.ptr()) == 0) return arrays;
    // arrays = convert_object_array(list(content.T), dtype=None,
    //                               coerce_float=coerce_float, dtype_backend=dtype_backend)
    Ref converted = conversion.convert_object_array({content, frame::kw(n::dtype, frame::None),
                                                      frame::kw(n::coerce_float, frame::True),
                                                      frame::kw(n::dtype_backend, t::numpy)});
    if (!converted) return {};
    if (!PyList_CheckExact(converted.ptr()) || PyList_GET_SIZE(converted.ptr()) != PyList_GET_SIZE(content.ptr())) {
        PyErr_SetString(PyExc_SystemError, "convert_object_array gave another number of arrays");
        return {};
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(converted.ptr()); i++) {
        const Py_ssize_t j = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), i));
        PyList_SET_ITEM(arrays.ptr(), j, Py_NewRef(PyList_GET_ITEM(converted.ptr(), i)));
    }
    return arrays;
}

}  // namespace tablescope::text_columns
