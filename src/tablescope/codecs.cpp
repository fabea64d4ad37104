#include "tablescope/codecs.hpp"

#include <datetime.h>

#include "frame/constants.hpp"
#include "tablescope/state.hpp"
#include "tablescope/text_forms.hpp"

#include <cmath>
#include <cstring>

namespace tablescope::codecs {

using frame::Handle;
using frame::Ref;

namespace {

frame::Text t_int64{"int64"}, t_float64{"float64"};
frame::Name n_view{"view"}, n_module{"__module__"};

constexpr std::int64_t kNoDatetime = std::numeric_limits<std::int64_t>::min();  // NaT's count
constexpr std::int64_t kMicrosecondsPerDay = 86400LL * 1000000LL;
// The microseconds since 1970 whose nanoseconds fit datetime64[ns]
// (NaT's count excluded).
constexpr std::int64_t kLeastNsMicroseconds = -9223372036854775LL;
constexpr std::int64_t kMostNsMicroseconds = 9223372036854775LL;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The datetime.datetime of microseconds since 1970.
Ref datetime_of(std::int64_t microseconds) noexcept {
    std::int64_t days = microseconds / kMicrosecondsPerDay, rest = microseconds % kMicrosecondsPerDay;
    if (rest < 0) rest += kMicrosecondsPerDay, days--;
    int year, month, day;
    text_forms::civil_from_days(days, year, month, day);
    const int second_of_day = static_cast<int>(rest / 1000000);
    return frame::steal(PyDateTime_FromDateAndTime(year, month, day, second_of_day / 3600, second_of_day / 60 % 60,
                                                   second_of_day % 60, static_cast<int>(rest % 1000000)));
}

// The microseconds since 1970 of a naive datetime (year 1 to 9999).
std::int64_t microseconds_of(PyObject* datetime) noexcept {
    const std::int64_t days = text_forms::days_from_civil(PyDateTime_GET_YEAR(datetime),
                                                          static_cast<unsigned>(PyDateTime_GET_MONTH(datetime)),
                                                          static_cast<unsigned>(PyDateTime_GET_DAY(datetime)));
    const std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(datetime) * 3600 +
                                 PyDateTime_DATE_GET_MINUTE(datetime) * 60 + PyDateTime_DATE_GET_SECOND(datetime);
    return seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(datetime);
}

// A writable view of a new 1-d array's items.
class Items {
public:
    Items() noexcept = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Views `array`'s n items of `size` bytes: 1, or -1.
    int view(Handle array, std::size_t n, std::size_t size) noexcept {
        if (!array || PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return -1;
        held_ = true;
        if (view_.len != static_cast<Py_ssize_t>(n * size) || view_.itemsize != static_cast<Py_ssize_t>(size)) {
            PyErr_SetString(PyExc_SystemError, "numpy.empty gave an array of another layout");
            return -1;
        }
        return 1;
    }
    void* data() const noexcept { return view_.buf; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

Ref size_of(std::size_t n) noexcept { return frame::steal(PyLong_FromSize_t(n)); }

// numpy.empty(n, dtype) holding the n 8-byte `values` (a datetime64
// array is written through its int64 view).
Ref filled(const Conversion& conversion, std::size_t n, Handle dtype, const void* values, bool through_view) noexcept {
    Ref array = conversion.numpy_empty({size_of(n), dtype});
    Ref target = through_view && array ? array.attr(n_view)(t_int64) : array;
    Items items;
    if (items.view(target, n, 8) < 0) return {};
    if (n) std::memcpy(items.data(), values, n * 8);
    return array;
}

// ---------------------------------------------------------------------------
// What most codecs share.

// A NULL from a packet is the column's NULL (processors give None for
// None, as the fingerprinted code does).
int null_as_stored(Column& column, std::size_t, Ref&) noexcept { return column.take_null(); }

// Codecs whose values are objects: the value itself, None for NULL, and
// the array convert_object_array makes of them.
int object_null(Column& column) noexcept { return column.keep_object(Py_NewRef(Py_None)); }
int object_value(Column& column, PyObject* value, std::size_t) noexcept {
    return column.keep_object(Py_NewRef(value));
}
void object_drop(Column& column, std::size_t row) noexcept {
    if (column.objects.size() > row) {
        if (column.objects[row] == Py_None) column.null_count--;
        Py_DECREF(column.objects[row]);
        column.objects.truncate(row);
    }
}
Ref no_numbers(Column&, const Conversion&, std::size_t) noexcept { return {}; }
PyObject* object_at(Column& column, std::size_t i) noexcept {
    PyObject* value = column.objects[i];
    column.objects[i] = nullptr;
    return value;
}

// ---------------------------------------------------------------------------
// TINYINT ... BIGINT (UNSIGNED), YEAR: int(text). int64 with a flag per
// NULL; a value beyond int64 is kept as an odd Python int.

int integer_take(Column& column, const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
    std::int64_t v = 0;
    std::uint64_t beyond = 0;
    if (!text_forms::read_integer(s, n, v, beyond)) return column.by_callables(s, n, row, declined);
    if (column.integers.push(v) < 0 || column.nulls.push(0) < 0) return -1;
    if (beyond) {
        Ref value = frame::steal(PyLong_FromUnsignedLongLong(beyond));
        if (!value || column.keep_odd(row, value.ptr()) < 0) return -1;
    }
    return 1;
}

int integer_null(Column& column) noexcept {
    return column.integers.push(0) < 0 || column.nulls.push(1) < 0 ? -1 : 1;
}

int integer_value(Column& column, PyObject* v, std::size_t row) noexcept {
    int overflow = 0;
    const long long n = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
    if (n == -1 && PyErr_Occurred()) return -1;
    if (column.integers.push(n) < 0 || column.nulls.push(0) < 0) return -1;
    return PyLong_CheckExact(v) && !overflow ? 1 : column.keep_odd(row, v);
}

void integer_drop(Column& column, std::size_t row) noexcept {
    if (column.nulls.size() > row) {
        if (column.nulls[row]) column.null_count--;
        column.nulls.truncate(row);
    }
    if (column.integers.size() > row) column.integers.truncate(row);
}

// Python ints give int64; with a None among them, float64 with NaN, each
// int rounded to the nearest double.
Ref integer_numbers(Column& column, const Conversion& conversion, std::size_t n) noexcept {
    if (column.null_count == 0) return filled(conversion, n, t_int64, column.integers.data(), false);
    Ref array = conversion.numpy_empty({size_of(n), t_float64});
    Items items;
    if (items.view(array, n, sizeof(double)) < 0) return {};
    auto* out = static_cast<double*>(items.data());
    for (std::size_t i = 0; i < n; i++)
        out[i] = column.nulls[i] ? kNaN : static_cast<double>(column.integers[i]);
    return array;
}

PyObject* integer_at(Column& column, std::size_t i) noexcept {
    return column.nulls[i] ? Py_NewRef(Py_None) : PyLong_FromLongLong(column.integers[i]);
}

constexpr Codec kIntegers{"integers", integer_take, null_as_stored, integer_null, integer_value,
                          integer_drop, integer_numbers, integer_at};

// ---------------------------------------------------------------------------
// FLOAT, DOUBLE: float(text); DECIMAL: to_float(Decimal(text)), the same
// double. float64, NaN for NULL.

int real_take(Column& column, const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
    double v;
    const int read = text_forms::read_real(s, n, v);
    if (read < 0) return -1;
    if (read == 0) return column.by_callables(s, n, row, declined);
    return column.reals.push(v);
}

int real_null(Column& column) noexcept { return column.reals.push(kNaN); }

int real_value(Column& column, PyObject* v, std::size_t row) noexcept {
    const bool plain = PyFloat_CheckExact(v) && !std::isnan(PyFloat_AS_DOUBLE(v));
    if (column.reals.push(plain ? PyFloat_AS_DOUBLE(v) : 0.0) < 0) return -1;
    return plain ? 1 : column.keep_odd(row, v);
}

void real_drop(Column& column, std::size_t row) noexcept {
    if (column.reals.size() > row) {
        if (std::isnan(column.reals[row])) column.null_count--;
        column.reals.truncate(row);
    }
}

Ref real_numbers(Column& column, const Conversion& conversion, std::size_t n) noexcept {
    return filled(conversion, n, t_float64, column.reals.data(), false);
}

PyObject* real_at(Column& column, std::size_t i) noexcept {
    return std::isnan(column.reals[i]) ? Py_NewRef(Py_None) : PyFloat_FromDouble(column.reals[i]);
}

constexpr Codec kReals{"reals", real_take, null_as_stored, real_null, real_value, real_drop, real_numbers, real_at};

// ---------------------------------------------------------------------------
// DATETIME, TIMESTAMP: convert_datetime(text). Microseconds since 1970,
// NaT's count for NULL; datetime64 of pandas' unit when every value fits.

void datetime_span(Column& column, std::int64_t us) noexcept {
    if (us < column.least) column.least = us;
    if (us > column.most) column.most = us;
}

int datetime_take(Column& column, const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
    std::int64_t v;
    if (!text_forms::read_datetime(s, n, v)) return column.by_callables(s, n, row, declined);
    datetime_span(column, v);
    return column.integers.push(v);
}

int datetime_null(Column& column) noexcept { return column.integers.push(kNoDatetime); }

int datetime_value(Column& column, PyObject* v, std::size_t row) noexcept {
    const bool plain =
        PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == Py_None && PyDateTime_DATE_GET_FOLD(v) == 0;
    const std::int64_t us = plain ? microseconds_of(v) : 0;
    if (plain) datetime_span(column, us);
    if (column.integers.push(us) < 0) return -1;
    return plain ? 1 : column.keep_odd(row, v);
}

void datetime_drop(Column& column, std::size_t row) noexcept {
    if (column.integers.size() > row) {
        if (column.integers[row] == kNoDatetime) column.null_count--;
        column.integers.truncate(row);
    }
}

// Naive datetimes give datetime64 of the unit pandas infers, NaT for None,
// when each fits it.
Ref datetime_numbers(Column& column, const Conversion& conversion, std::size_t n) noexcept {
    if (!conversion.per_microsecond) return {};
    if (conversion.per_microsecond != 1) {
        if (column.least < kLeastNsMicroseconds || column.most > kMostNsMicroseconds) return {};
        for (std::size_t i = 0; i < n; i++)
            if (column.integers[i] != kNoDatetime) column.integers[i] *= conversion.per_microsecond;
    }
    return filled(conversion, n, conversion.datetime_dtype, column.integers.data(), true);
}

PyObject* datetime_at(Column& column, std::size_t i) noexcept {
    return column.integers[i] == kNoDatetime ? Py_NewRef(Py_None) : datetime_of(column.integers[i]).release();
}

constexpr Codec kDatetimes{"datetimes", datetime_take, null_as_stored, datetime_null, datetime_value,
                           datetime_drop, datetime_numbers, datetime_at};

// ---------------------------------------------------------------------------
// DATE: convert_date(text), a datetime.date made once; None for NULL.

int date_take(Column& column, const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
    int year, month, day;
    if (!text_forms::read_date(s, n, year, month, day)) return column.by_callables(s, n, row, declined);
    return column.keep_object(PyDate_FromDate(year, month, day));
}

constexpr Codec kDates{"dates", date_take, null_as_stored, object_null, object_value,
                       object_drop, no_numbers, object_at};

// ---------------------------------------------------------------------------
// CHAR, VARCHAR, TEXT (any charset): the text decoded once.

int text_take(Column& column, const unsigned char* s, std::size_t n, std::size_t, Ref& declined) noexcept {
    Ref value = column.decoded(s, n, declined);
    if (!value) return declined ? 0 : -1;
    return column.keep_object(value.release());
}

constexpr Codec kTexts{"texts", text_take, null_as_stored, object_null, object_value,
                       object_drop, no_numbers, object_at};

// ---------------------------------------------------------------------------
// BINARY, VARBINARY, BLOB, GEOMETRY: the bytes.

int bytes_take(Column& column, const unsigned char* s, std::size_t n, std::size_t, Ref&) noexcept {
    return column.keep_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(n)));
}

constexpr Codec kBytes{"bytes", bytes_take, null_as_stored, object_null, object_value,
                       object_drop, no_numbers, object_at};

// ---------------------------------------------------------------------------
// ENUM, SET, TIME, BIT, MySQL-8 JSON and any other column whose converter
// and processor are the libraries' own: those very callables, per value.

int callables_take(Column& column, const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
    return column.by_callables(s, n, row, declined);
}

// A NULL passes through the processor, as SQLAlchemy passes it.
int callables_take_null(Column& column, std::size_t row, Ref& declined) noexcept {
    if (!column.processor) return column.take_null();
    Ref value = column.processor(frame::None);
    if (!value && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
        declined = frame::steal(PyErr_GetRaisedException());
        return 0;
    }
    return value ? column.take_value(value, row) : -1;
}

constexpr Codec kByCallables{"by callables", callables_take, callables_take_null, object_null, object_value,
                             object_drop, no_numbers, object_at};

// ---------------------------------------------------------------------------
// The codec table.

// What a line asks of the column's text and callables.
enum class Text : std::uint8_t { bytes, str, ascii };  // no encoding; any str codec; "ascii"
enum class Callable : std::uint8_t { none, int_type, float_type, decimal, convert_datetime, convert_date, to_float };

struct Line {
    Text text;
    Callable converter, processor;
    const Codec* codec;
};

// The first line that matches picks the codec; a column no line matches
// is read by its callables when they are the libraries' own (kByCallables).
constexpr Line kTable[] = {
    {Text::bytes, Callable::none, Callable::none, &kBytes},                   // BINARY, VARBINARY, BLOB, GEOMETRY
    {Text::str, Callable::none, Callable::none, &kTexts},                     // CHAR, VARCHAR, TEXT
    {Text::ascii, Callable::int_type, Callable::none, &kIntegers},            // TINYINT ... BIGINT, YEAR
    {Text::ascii, Callable::float_type, Callable::none, &kReals},             // FLOAT, DOUBLE
    {Text::ascii, Callable::float_type, Callable::to_float, &kReals},         // FLOAT, DOUBLE, Float processor
    {Text::ascii, Callable::decimal, Callable::to_float, &kReals},            // DECIMAL
    {Text::ascii, Callable::convert_datetime, Callable::none, &kDatetimes},   // DATETIME, TIMESTAMP
    {Text::ascii, Callable::convert_date, Callable::none, &kDates},           // DATE
};

PyObject* callable_of(const pins::Driver& driver, Callable callable) noexcept {
    switch (callable) {
    case Callable::none: return Py_None;
    case Callable::int_type: return reinterpret_cast<PyObject*>(&PyLong_Type);
    case Callable::float_type: return reinterpret_cast<PyObject*>(&PyFloat_Type);
    case Callable::decimal: return driver.decimal.ptr();
    case Callable::convert_datetime: return driver.convert_datetime.ptr();
    case Callable::convert_date: return driver.convert_date.ptr();
    case Callable::to_float: return driver.to_float.ptr();
    }
    return nullptr;
}

bool is_ascii(Handle encoding) noexcept {
    return PyUnicode_Check(encoding.ptr()) && PyUnicode_CompareWithASCIIString(encoding.ptr(), "ascii") == 0;
}

// Whether `callable` is the library's own: its __module__ (or, for a
// callable instance without one, its class's) is `library` or one of its
// submodules. 1, 0, or -1 with an exception no look expects.
int from_library(Handle callable, const char* library) noexcept {
    Ref module = frame::steal(PyObject_GetAttr(callable.ptr(), n_module.ptr()));
    if (!module) {
        if (!frame::look_declined()) return -1;
        module = frame::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(callable.ptr())), n_module.ptr()));
        if (!module) return frame::look_declined() ? 0 : -1;
    }
    if (!PyUnicode_Check(module.ptr())) return 0;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(module.ptr(), &size);
    if (!text) return -1;
    const std::size_t n = std::strlen(library);
    return std::strncmp(text, library, n) == 0 && (text[n] == '\0' || text[n] == '.');
}

}  // namespace

int ready() noexcept {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return -1;
    }
    return 1;
}

int choose(const pins::Driver& driver, bool plain_json, const Description& description, const Codec*& codec) noexcept {
    PyObject* const encoding = description.encoding.ptr();
    PyObject* const c = description.converter.ptr();
    PyObject* const p = description.processor.ptr();
    if (encoding != Py_None && !PyUnicode_CheckExact(encoding)) return 0;
    const Text text = encoding == Py_None ? Text::bytes : is_ascii(description.encoding) ? Text::ascii : Text::str;
    for (const Line& line : kTable) {
        const bool text_fits = line.text == text || (line.text == Text::str && text == Text::ascii);
        if (text_fits && callable_of(driver, line.converter) == c && callable_of(driver, line.processor) == p) {
            codec = line.codec;
            return 1;
        }
    }
    // The callables themselves, per value: the driver's converters and
    // SQLAlchemy's processors only (a user's, from connect_args' conv,
    // could count its calls).
    codec = &kByCallables;
    int own = 1;
    if (c != Py_None && c != reinterpret_cast<PyObject*>(&PyLong_Type) && c != reinterpret_cast<PyObject*>(&PyFloat_Type) &&
        c != driver.decimal.ptr())
        own = from_library(description.converter, "pymysql");
    if (own > 0 && p != Py_None) own = from_library(description.processor, "sqlalchemy");
    // A JSON deserializer given to the engine is a user's callable too.
    if (own > 0 && p != Py_None && !plain_json) own = 0;
    return own;
}

// ---------------------------------------------------------------------------

int Column::define(const Codec& codec, Handle encoding_, Handle converter_, Handle processor_) noexcept {
    codec_ = &codec;
    take_ = codec.take;
    converter = converter_.ptr() == Py_None ? Ref() : frame::borrow(converter_);
    processor = processor_.ptr() == Py_None ? Ref() : frame::borrow(processor_);
    if (encoding_.ptr() != Py_None) {
        encoding = frame::borrow(encoding_);
        encoding_name = PyUnicode_AsUTF8(encoding_.ptr());
        if (!encoding_name) return -1;
        utf8 = std::strcmp(encoding_name, "utf8") == 0;
    }
    return 1;
}

void Column::drop(std::size_t row) noexcept {
    while (!odd.empty() && odd.back().row >= row) {
        Py_DECREF(odd.back().value);
        odd.truncate(odd.size() - 1);
    }
    codec_->drop(*this, row);
}

Ref Column::numbers(const Conversion& conversion, std::size_t n) noexcept {
    if (!odd.empty() || null_count == n) return {};
    return codec_->numbers(*this, conversion, n);
}

Ref Column::objects_array(const Conversion& conversion, std::size_t n) noexcept {
    Ref array = conversion.numpy_empty({size_of(n), t::object});
    Items items;
    if (items.view(array, n, sizeof(PyObject*)) < 0) return {};
    auto** out = static_cast<PyObject**>(items.data());
    std::size_t next_odd = 0;
    for (std::size_t i = 0; i < n; i++) {
        PyObject* value;
        if (next_odd < odd.size() && odd[next_odd].row == i) {
            value = odd[next_odd].value;
            odd[next_odd++].value = nullptr;
        } else {
            value = codec_->object_at(*this, i);
            if (!value) return {};
        }
        PyObject* before = out[i];
        out[i] = value;
        Py_XDECREF(before);
    }
    return array;
}

void Column::release() noexcept {
    for (std::size_t i = 0; i < odd.size(); i++) Py_XDECREF(odd[i].value);
    for (std::size_t i = 0; i < objects.size(); i++) Py_XDECREF(objects[i]);
    odd.release();
    objects.release();
    integers.release();
    reals.release();
    nulls.release();
}

int Column::by_callables(const unsigned char* s, std::size_t n, std::size_t row, Ref& declined) noexcept {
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

Ref Column::decoded(const unsigned char* s, std::size_t n, Ref& declined) noexcept {
    const char* text = reinterpret_cast<const char*>(s);
    Ref value = frame::steal(utf8 ? PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), nullptr)
                                  : PyUnicode_Decode(text, static_cast<Py_ssize_t>(n), encoding_name, nullptr));
    if (!value && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        declined = frame::steal(PyErr_GetRaisedException());
    return value;
}

int Column::keep_odd(std::size_t row, PyObject* value) noexcept {
    if (odd.push(Odd{row, value}) < 0) return -1;
    Py_INCREF(value);
    return 1;
}

int Column::keep_object(PyObject* value) noexcept {
    if (!value) return -1;
    if (objects.push(value) < 0) return Py_DECREF(value), -1;
    return 1;
}

}  // namespace tablescope::codecs
