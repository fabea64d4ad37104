// The texts MySQL writes for numbers, dates and datetimes, read as
// PyMySQL's converters read them. Pure functions of the bytes: each takes
// only the form the server writes and declines any other text, which the
// driver's own converter then reads, so a text read here is always read
// to what the converter makes of it.
//
// Return codes, in this file and in every file of the table reader
// (values, codecs, text_columns, failures, packets, stand_in,
// row_capture): 1 done, 0 declined (nothing kept, nothing pending: the
// caller falls back on the driver's way), -1 failed with an exception set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tablescope::text_forms {

// int(text) for [-]digits (at most 20): 1 with the value in `value` when
// it fits int64 and `beyond` 0, or with `beyond` the value when it is
// above int64's range (below it is declined); 0 for any other text.
int read_integer(const unsigned char* s, std::size_t n, std::int64_t& value, std::uint64_t& beyond) noexcept;

// float(text), and float(Decimal(text)) (both round the decimal value to
// the nearest double), for [-]digits[.digits][(e|E)[+|-]digits]: 1 with
// the value; 0 for any other text (or one of 128 bytes or more); -1 with
// an exception (out of memory).
int read_real(const unsigned char* s, std::size_t n, double& value) noexcept;

// convert_date(text) for "YYYY-MM-DD": 1 with a valid date (year 1 to
// 9999, as datetime's), 0 for any other text (a zero or partial date too).
int read_date(const unsigned char* s, std::size_t n, int& year, int& month, int& day) noexcept;

// convert_datetime(text) for "YYYY-MM-DD hh:mm:ss[.f{1,6}]": 1 with the
// microseconds since 1970 of the datetime it makes, 0 for any other text.
int read_datetime(const unsigned char* s, std::size_t n, std::int64_t& microseconds) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
void civil_from_days(std::int64_t z, int& year, int& month, int& day) noexcept;

}  // namespace tablescope::text_forms
