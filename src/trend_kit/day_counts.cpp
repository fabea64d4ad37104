/*
 * Fast paths for two list comprehensions over a pandas datetime Series: days since the epoch for
 * each value, and whole days between neighbouring values. Each reads the Series' int64 counts
 * through the buffer protocol only after checks that the Series holds a naive DatetimeArray in a
 * known unit. A mismatch declines and gives null with no exception set; an unexpected failure
 * gives null with the exception pending. Both entry points first check that what was pinned at
 * import is unchanged.
 */
#include "trend_kit/day_counts.hpp"

#include <cstdint>
#include <cstring>

#include "frame/lookup.hpp"
#include "trend_kit/pins.hpp"
#include "trend_kit/state.hpp"

namespace trend_kit::day_counts {

using frame::Handle;
using frame::Ref;

namespace {

frame::Name n_values{"_values"}, n_ndarray{"_ndarray"}, n_tz{"tz"}, n_dtype{"dtype"},
    n_str{"str"}, n_view{"view"}, n_index{"index"}, n_start{"start"}, n_step{"step"};
frame::Text t_i8{"i8"};

// A look's outcome: the Series engages, declines (the statement runs), or
// failed with an exception no look expects.
enum class Look { engaged, declined, failed };

// After a failed attribute read, tells a decline the look expects apart from a real failure.
Look declined_or_failed() noexcept { return frame::look_declined() ? Look::declined : Look::failed; }

// The int64 counts of a Series' datetime64 values and their unit.
class Counts {
public:
    Counts() noexcept = default;
    Counts(const Counts&) = delete;
    Counts& operator=(const Counts&) = delete;
    // held_ is set as soon as GetBuffer succeeds, before the format checks, so a declined read
    // still releases the buffer.
    ~Counts() {
        if (held_) PyBuffer_Release(&view_);
    }

    Look read(Handle dates) noexcept {
        if (!pins::series().is_type_of(dates)) return Look::declined;
        // What iterating the Series yields from: its values, a DatetimeArray.
        Ref values = dates.attr(n_values);
        if (!values) return declined_or_failed();
        if (!pins::datetime_array().is_type_of(values)) return Look::declined;
        Ref tz = values.attr(n_tz);
        if (!tz) return declined_or_failed();
        if (tz.ptr() != Py_None) return Look::declined;  // aware: the naive epoch cannot be subtracted
        Ref array = values.attr(n_ndarray);
        Ref dtype = array ? array.attr(n_dtype).attr(n_str).value() : Ref();
        if (!dtype) return declined_or_failed();
        if (!PyUnicode_Check(dtype.ptr())) return Look::declined;
        const char* unit = PyUnicode_AsUTF8(dtype.ptr());
        if (!unit) return declined_or_failed();
        // Counts per day, and the largest count whose nanoseconds fit int64.
        if (std::strcmp(unit, "<M8[ns]") == 0) per_day_ = 86400LL * 1000000000LL, per_ns_ = 1;
        else if (std::strcmp(unit, "<M8[us]") == 0) per_day_ = 86400LL * 1000000LL, per_ns_ = 1000;
        else if (std::strcmp(unit, "<M8[ms]") == 0) per_day_ = 86400LL * 1000LL, per_ns_ = 1000000;
        else if (std::strcmp(unit, "<M8[s]") == 0) per_day_ = 86400LL, per_ns_ = 1000000000;
        else return Look::declined;
        Ref counts = array.attr(n_view)(t_i8);
        if (!counts) return declined_or_failed();
        if (PyObject_GetBuffer(counts.ptr(), &view_, PyBUF_ND | PyBUF_FORMAT) < 0)
            return declined_or_failed();
        held_ = true;
        if (view_.ndim != 1 || view_.itemsize != 8 || !view_.format ||
            (std::strcmp(view_.format, "l") != 0 && std::strcmp(view_.format, "q") != 0))
            return Look::declined;
        n_ = view_.len / 8;
        data_ = static_cast<const int64_t*>(view_.buf);
        // Counts beyond this would overflow as nanoseconds and are declined; for seconds, most is
        // INT64_MAX / 1e9 = 9223372036. INT64_MIN is the NaT sentinel and is also declined.
        const int64_t most = INT64_MAX / per_ns_;
        for (Py_ssize_t i = 0; i < n_; i++)
            if (data_[i] > most || data_[i] < -most || data_[i] == INT64_MIN) return Look::declined;
        return Look::engaged;
    }

    Py_ssize_t size() const noexcept { return n_; }

    // Timedelta.days: whole days, rounded towards minus infinity.
    int64_t days(int64_t count) const noexcept {
        // For -1 ns, q is 0 and the remainder is nonzero, so the result is -1, as Timedelta(-1
        // ns).days gives.
        const int64_t q = count / per_day_;
        return (count % per_day_ != 0 && count < 0) ? q - 1 : q;
    }

    Ref since_epoch() const noexcept {
        // Count 0 is the epoch, so days(count) is days since 1970-01-01.
        Ref x = frame::steal(PyList_New(n_));
        if (!x) return {};
        for (Py_ssize_t i = 0; i < n_; i++) {
            PyObject* days_since = PyLong_FromLongLong(days(data_[i]));
            if (!days_since) return {};
            PyList_SET_ITEM(x.ptr(), i, days_since);
        }
        return x;
    }

    // Null without an exception when a difference leaves int64 or is the
    // NaT sentinel: pandas raises there.
    Ref intervals() const noexcept {
        // Zero or one value gives no gaps, as range(len(dates) - 1) would.
        const Py_ssize_t m = n_ > 0 ? n_ - 1 : 0;
        for (Py_ssize_t i = 0; i < m; i++) {
            int64_t d;
            // Every difference is checked before the list is built, so a decline never leaves half
            // a list.
            if (__builtin_sub_overflow(data_[i + 1], data_[i], &d) || d == INT64_MIN) return {};
        }
        Ref gaps = frame::steal(PyList_New(m));
        if (!gaps) return {};
        for (Py_ssize_t i = 0; i < m; i++) {
            // This subtraction cannot overflow because the first loop checked it.
            PyObject* gap = PyLong_FromLongLong(days(data_[i + 1] - data_[i]));
            if (!gap) return {};
            PyList_SET_ITEM(gaps.ptr(), i, gap);
        }
        return gaps;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    const int64_t* data_ = nullptr;
    Py_ssize_t n_ = 0;
    int64_t per_day_ = 1;
    int64_t per_ns_ = 1;
};

// Whether `dates[i]` is the i-th value: a RangeIndex from 0 in steps of 1,
// as long as the values.
Look positional_labels(Handle dates, Py_ssize_t n) noexcept {
    // dates[i] selects by label, so reading by position matches it only when the labels are 0, 1,
    // …, n-1; an index starting at 5 declines.
    Ref index = dates.attr(n_index);
    if (!index) return declined_or_failed();
    if (!pins::range_index().is_type_of(index)) return Look::declined;
    Ref start = index.attr(n_start);
    Ref step = index.attr(n_step);
    Ref length = frame::len(index);
    if (!start || !step || !length) return declined_or_failed();
    const bool positions = PyLong_CheckExact(start.ptr()) && PyLong_CheckExact(step.ptr()) &&
                           PyLong_AsSsize_t(start.ptr()) == 0 && PyLong_AsSsize_t(step.ptr()) == 1 &&
                           PyLong_AsSsize_t(length.ptr()) == n;
    // PyLong_AsSsize_t sets an error on ints too large for Py_ssize_t; that error goes through the
    // usual look handling.
    if (PyErr_Occurred()) return declined_or_failed();
    return positions ? Look::engaged : Look::declined;
}

}  // namespace

Ref since_epoch(Handle dates) noexcept {
    Ref pd = frame::global(n::pd);
    if (!pd) {
        if (PyErr_ExceptionMatches(PyExc_NameError)) PyErr_Clear();  // the statement's to raise
        return {};
    }
    // The statement calls pd.Timestamp, so pd must be the pinned pandas module with Timestamp
    // unchanged.
    if (!pins::pandas_as_at_import(pd)) return {};
    Counts counts;
    const Look look = counts.read(dates);
    if (look != Look::engaged) return {};
    return counts.since_epoch();
}

Ref intervals(Handle dates) noexcept {
    // This statement never reads pd, so only unchanged Timestamp and Timedelta classes are
    // required.
    if (!pins::timestamps_as_at_import()) return {};
    Counts counts;
    Look look = counts.read(dates);
    // read() runs first because the index check needs the number of values.
    if (look == Look::engaged) look = positional_labels(dates, counts.size());
    if (look != Look::engaged) return {};
    return counts.intervals();
}

}  // namespace trend_kit::day_counts
