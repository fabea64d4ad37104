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
#include <cstring>
#include <limits>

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

// ---------------------------------------------------------------------------
// Defined here, inline: the codecs call them once per value in the row
// loop.

namespace detail {

inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') <= 9u; }

inline bool is_leap(int year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

inline int days_in_month(int year, int month) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && detail::is_leap(year) ? 29 : kDays[month - 1];
}

// The number of `count` decimal digits at `s`, or -1.
inline int digits_at(const unsigned char* s, int count) noexcept {
    int v = 0;
    for (int i = 0; i < count; i++) {
        const unsigned digit = s[i] - '0';
        if (digit > 9) return -1;
        v = v * 10 + static_cast<int>(digit);
    }
    return v;
}

// A valid date of "YYYY-MM-DD" at `s` (10 bytes there): 1, or 0.
inline int read_ymd(const unsigned char* s, int& year, int& month, int& day) noexcept {
    if (s[4] != '-' || s[7] != '-') return 0;
    year = detail::digits_at(s, 4);
    month = detail::digits_at(s + 5, 2);
    day = detail::digits_at(s + 8, 2);
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= detail::days_in_month(year, month);
}

}  // namespace detail

inline int read_integer(const unsigned char* s, std::size_t n, std::int64_t& value, std::uint64_t& beyond) noexcept {
    const bool negative = n && s[0] == '-';
    std::size_t i = negative ? 1 : 0;
    if (i == n || n - i > 20) return 0;
    std::uint64_t v = 0;
    for (; i < n; i++) {
        const unsigned digit = s[i] - '0';
        if (digit > 9 || v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    beyond = 0;
    if (negative) {
        if (v > most + 1) return 0;
        value = static_cast<std::int64_t>(0 - v);
        return 1;
    }
    if (v > most) {
        beyond = v;
        return 1;
    }
    value = static_cast<std::int64_t>(v);
    return 1;
}

inline int read_real(const unsigned char* s, std::size_t n, double& value) noexcept {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = n && s[0] == '-';
    if (negative) i++;
    std::uint64_t mantissa = 0;
    int digits = 0, scale = 0;
    const std::size_t whole = i;
    for (; i < n && detail::is_digit(s[i]); i++, digits++) mantissa = digits < 19 ? mantissa * 10 + (s[i] - '0') : 0;
    if (i == whole) return 0;
    if (i < n && s[i] == '.') {
        const std::size_t fraction = ++i;
        for (; i < n && detail::is_digit(s[i]); i++, digits++, scale--)
            mantissa = digits < 19 ? mantissa * 10 + (s[i] - '0') : 0;
        if (i == fraction) return 0;
    }
    int exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        const bool below = i < n && s[i] == '-';
        if (i < n && (s[i] == '-' || s[i] == '+')) i++;
        const std::size_t start = i;
        for (; i < n && detail::is_digit(s[i]); i++)
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        if (i == start) return 0;
        if (below) exponent = -exponent;
    }
    if (i != n) return 0;
    // Few enough digits and a small power of ten: the mantissa and the
    // power are exact doubles, and one division or product rounds as the
    // full conversion does.
    const int power = scale + exponent;
    if (digits <= 19 && mantissa <= (1ULL << 53) && power >= -22 && power <= 22) {
        const double m = static_cast<double>(mantissa);
        const double v = power < 0 ? m / kPowers[-power] : m * kPowers[power];
        value = negative ? -v : v;
        return 1;
    }
    char text[128];
    if (n >= sizeof text) return 0;
    std::memcpy(text, s, n);
    text[n] = '\0';
    const double v = PyOS_string_to_double(text, nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) {
        // Text it does not read (ValueError; it runs no Python code, so
        // nothing else can have raised it): the driver's float() reads it.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();
        return 0;
    }
    value = v;
    return 1;
}

inline int read_date(const unsigned char* s, std::size_t n, int& year, int& month, int& day) noexcept {
    return n == 10 ? detail::read_ymd(s, year, month, day) : 0;
}

inline int read_datetime(const unsigned char* s, std::size_t n, std::int64_t& microseconds) noexcept {
    if (n != 19 && (n < 21 || n > 26 || s[19] != '.')) return 0;
    int year, month, day;
    if (!detail::read_ymd(s, year, month, day) || s[10] != ' ' || s[13] != ':' || s[16] != ':') return 0;
    const int hour = detail::digits_at(s + 11, 2), minute = detail::digits_at(s + 14, 2),
              second = detail::digits_at(s + 17, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return 0;
    int fraction = 0;
    if (n > 19) {
        // ".5" is 500000 microseconds: the digits padded to six.
        const int count = static_cast<int>(n - 20);
        fraction = detail::digits_at(s + 20, count);
        if (fraction < 0) return 0;
        for (int i = count; i < 6; i++) fraction *= 10;
    }
    const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second;
    microseconds = seconds * 1000000 + fraction;
    return 1;
}

inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline void civil_from_days(std::int64_t z, int& year, int& month, int& day) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

}  // namespace tablescope::text_forms
