/*
 * Keeps a result's columns in one block of interpreter memory. start sizes the block, define gives
 * each column its codec, and then read_row parses text-protocol row packets into the columns,
 * while keep_row takes rows the driver made instead. arrays finally turns the columns into numpy
 * arrays, letting each column's storage go as it goes. rows_ counts only rows every column took,
 * so a row that fails partway is dropped from the columns that already hold it.
 */
#include "tablescope/text_columns.hpp"

#include "tablescope/state.hpp"

#include <new>

namespace tablescope::text_columns {

using codecs::Column;
using frame::Handle;
using frame::Ref;

Columns::~Columns() { clear(); }

void Columns::clear() noexcept {
    // The columns were built with placement new, so each is destroyed by hand before the block is
    // freed; start calls this first, so starting again frees the old columns.
    for (Py_ssize_t j = 0; j < count_; ++j) columns_[j].~Column();
    PyMem_Free(columns_);
    declined_.reset();
    columns_ = nullptr;
    count_ = 0;
    rows_ = 0;
}

int Columns::start(Py_ssize_t count) noexcept {
    clear();
    if (codecs::ready() < 0) return -1;
    // In the interpreter's memory, as everything the reader keeps (operator
    // new would tie the module to the C++ runtime library).
    columns_ = static_cast<Column*>(PyMem_Calloc(count > 0 ? count : 1, sizeof(Column)));
    if (!columns_) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t j = 0; j < count; ++j) new (&columns_[j]) Column;
    count_ = count;
    return 1;
}

int Columns::define(Py_ssize_t j, const codecs::Codec& codec, const codecs::Description& description) noexcept {
    // j is not checked here; it must be below the count given to start.
    return columns_[j].define(codec, description.encoding, description.converter, description.processor);
}

int Columns::read_row(const unsigned char* payload, std::size_t length) noexcept {
    // Cleared at every row, so take_declined only ever reports the refusal of the row just read.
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
                    // Too few length bytes set n to the largest value, so the size check below
                    // fails and the row is declined; for example, 0xFC followed by a single byte.
                    n = ~std::uint64_t{0};
                }
            }
            // 0xFF, or a length running past the packet's end, leaves taken at 0, and the row then
            // goes to the driver.
            if (first == 0xFB) {
                taken = columns_[j].take_null_value(row, declined_);
            } else if (first != 0xFF && n <= static_cast<std::uint64_t>(end - p)) {
                taken = columns_[j].take(p, static_cast<std::size_t>(n), row, declined_);
                p += n;
            }
        }
        if (taken <= 0) {
            // Only the columns before j hold this row's value; dropping it there keeps every
            // column at rows_ values.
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
        // For a tuple of 2 and 3 columns, column 2 gets None, which skips its processor because
        // processed is false there.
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
            // The result is 0 only when a processor returned null with ValueError or TypeError; a
            // take_value failure on a processed value is still -1.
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
        // A null result with no exception means the column is not kept as numbers; it then goes to
        // `content`, with its index recorded in `positions`.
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
    // When every column came out as numbers, convert_object_array is not called at all.
    if (PyList_GET_SIZE(content.ptr()) == 0) return arrays;
    // arrays = convert_object_array(list(content.T), dtype=None,
    //                               coerce_float=coerce_float, dtype_backend=dtype_backend)
    Ref converted = conversion.convert_object_array({content, frame::kw(n::dtype, frame::None),
                                                      frame::kw(n::coerce_float, frame::True),
                                                      frame::kw(n::dtype_backend, t::numpy)});
    if (!converted) return {};
    // One converted array per object column is required, so that every slot left empty in `arrays`
    // gets filled.
    if (!PyList_CheckExact(converted.ptr()) || PyList_GET_SIZE(converted.ptr()) != PyList_GET_SIZE(content.ptr())) {
        PyErr_SetString(PyExc_SystemError, "convert_object_array gave another number of arrays");
        return {};
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(converted.ptr()); i++) {
        // The i-th converted array goes back to the column's own place: for object columns 0 and
        // 2, positions is [0, 2].
        const Py_ssize_t j = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), i));
        PyList_SET_ITEM(arrays.ptr(), j, Py_NewRef(PyList_GET_ITEM(converted.ptr(), i)));
    }
    return arrays;
}

}  // namespace tablescope::text_columns
