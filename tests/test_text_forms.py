"""The table reader's text parsers, on their own.

Each parser's contract is to read a text to exactly what the driver makes
of it (Python's int() and float(), float(Decimal()), PyMySQL's
convert_date and convert_datetime) or to decline it, leaving the text to
the driver. Each case names a text and whether the parser reads it; a
text it reads is held to Python's or PyMySQL's own conversion.
"""
import datetime
import struct
from decimal import Decimal

import pytest
from pymysql import converters

import orveksdk._frame_testing as ft

READ, DECLINED = True, False

INTEGERS = [
    (b"0", READ),
    (b"-0", READ),
    (b"7", READ),
    (b"-7", READ),
    (b"007", READ),
    (b"-007", READ),
    (b"2147483647", READ),
    (b"9223372036854775807", READ),
    (b"-9223372036854775808", READ),
    # BIGINT UNSIGNED above int64: a Python int
    (b"9223372036854775808", READ),
    (b"18446744073709551615", READ),
    (b"00000000000000000001", READ),  # 20 digits
    (b"000000000000000000001", DECLINED),  # 21 digits
    (b"18446744073709551616", DECLINED),  # beyond uint64
    (b"-9223372036854775809", DECLINED),  # below int64
    (b"", DECLINED),
    (b"-", DECLINED),
    (b"--1", DECLINED),
    (b"+5", DECLINED),
    (b" 5", DECLINED),
    (b"5 ", DECLINED),
    (b"1_000", DECLINED),
    (b"12a", DECLINED),
    (b"1.0", DECLINED),
    (b"\xd9\xa3", DECLINED),  # ARABIC-INDIC DIGIT THREE, which int() reads
]

REALS = [
    (b"0", READ),
    (b"-0", READ),
    (b"0.0", READ),
    (b"-0.0", READ),
    (b"1.5", READ),
    (b"0.1", READ),
    (b"-123.456", READ),
    (b"00012.50", READ),
    (b"123.456e-7", READ),
    (b"1E22", READ),
    (b"1e+22", READ),
    (b"1e23", READ),  # a power beyond the exact ones
    (b"9007199254740993", READ),  # 2**53 + 1
    (b"12345678901234567890.5", READ),  # more than 19 digits
    (b"0.30000000000000004", READ),
    (b"1.7976931348623157e308", READ),
    (b"2.2250738585072011e-308", READ),
    (b"4.9e-324", READ),
    (b"1e400", READ),  # inf, as float() and Decimal give
    (b"-1e400", READ),
    (b"1e-400", READ),
    (b"1e99999999", READ),
    (b"0." + b"0" * 100 + b"1", READ),
    (b"1" * 127, READ),
    (b"1" * 128, DECLINED),  # overlong
    (b"", DECLINED),
    (b"-", DECLINED),
    (b".5", DECLINED),
    (b"5.", DECLINED),
    (b"1e", DECLINED),
    (b"1e+", DECLINED),
    (b"+1", DECLINED),
    (b" 1", DECLINED),
    (b"1 ", DECLINED),
    (b"1_0", DECLINED),
    (b"nan", DECLINED),
    (b"inf", DECLINED),
    (b"-Infinity", DECLINED),
    (b"0x10", DECLINED),
    (b"1.2.3", DECLINED),
]

DATES = [
    (b"2024-01-05", READ),
    (b"2024-02-29", READ),
    (b"2000-02-29", READ),
    (b"0001-01-01", READ),
    (b"9999-12-31", READ),
    (b"2023-02-29", DECLINED),
    (b"1900-02-29", DECLINED),
    (b"2024-04-31", DECLINED),
    (b"0000-00-00", DECLINED),
    (b"2024-00-10", DECLINED),
    (b"2024-01-00", DECLINED),
    (b"2024-13-01", DECLINED),
    (b"0000-01-01", DECLINED),
    (b"2024-1-05", DECLINED),  # convert_date reads it; the parser leaves it to it
    (b"2024-01-05 ", DECLINED),
    (b"2024/01/05", DECLINED),
    (b"20240105", DECLINED),
    (b"2024-01-0a", DECLINED),
    (b"", DECLINED),
]

DATETIMES = [
    (b"2024-01-02 03:04:05", READ),
    (b"2024-01-02 03:04:05.1", READ),
    (b"2024-01-02 03:04:05.12", READ),
    (b"2024-01-02 03:04:05.123", READ),
    (b"2024-01-02 03:04:05.1234", READ),
    (b"2024-01-02 03:04:05.12345", READ),
    (b"2024-01-02 03:04:05.123456", READ),
    (b"2024-01-02 03:04:05.000001", READ),
    (b"2024-01-02 03:04:05.000000", READ),
    (b"1970-01-01 00:00:00", READ),
    (b"1969-12-31 23:59:59.999999", READ),
    (b"0001-01-01 00:00:00", READ),
    (b"9999-12-31 23:59:59.999999", READ),
    (b"2024-02-29 23:59:59", READ),
    (b"1677-09-21 00:12:43.145224", READ),
    (b"2262-04-11 23:47:16.854775", READ),
    (b"2024-01-02 03:04:05.1234567", DECLINED),  # seven digits
    (b"2024-01-02 03:04:05.", DECLINED),
    (b"2024-01-02 03:04:05.12a", DECLINED),
    (b"0000-00-00 00:00:00", DECLINED),
    (b"2024-00-10 00:00:00", DECLINED),
    (b"2024-02-30 00:00:00", DECLINED),
    (b"2024-01-02 24:00:00", DECLINED),
    (b"2024-01-02 23:60:00", DECLINED),
    (b"2024-01-02 23:59:60", DECLINED),
    (b"2024-01-02T03:04:05", DECLINED),  # convert_datetime reads it
    (b"2024-01-02 3:04:05", DECLINED),
    (b"2024-01-02", DECLINED),
    (b"2024-01-02 03:04:05 ", DECLINED),
    (b"", DECLINED),
]

EPOCH = datetime.datetime(1970, 1, 1)


def bits(value):
    return struct.pack("<d", value)


def ids(cases):
    return [repr(text if len(text) < 40 else text[:20] + b"..") for text, _ in cases]


@pytest.mark.parametrize("text, reads", INTEGERS, ids=ids(INTEGERS))
def test_integer_is_int_or_declined(text, reads):
    got = ft.read_integer(text)
    if not reads:
        assert got is None
        return
    assert type(got) is int and got == int(text.decode())


@pytest.mark.parametrize("text, reads", REALS, ids=ids(REALS))
def test_real_is_float_and_decimal_to_float_or_declined(text, reads):
    got = ft.read_real(text)
    if not reads:
        assert got is None
        return
    # The same double, to the bit (the sign of zero and inf included), as
    # both conversions a real column goes through.
    assert bits(got) == bits(float(text.decode()))
    assert bits(got) == bits(float(Decimal(text.decode())))


@pytest.mark.parametrize("text, reads", DATES, ids=ids(DATES))
def test_date_is_convert_date_or_declined(text, reads):
    got = ft.read_date(text)
    if not reads:
        assert got is None
        return
    made = converters.convert_date(text.decode("ascii"))
    assert type(made) is datetime.date
    assert got == (made.year, made.month, made.day)


@pytest.mark.parametrize("text, reads", DATETIMES, ids=ids(DATETIMES))
def test_datetime_is_convert_datetime_or_declined(text, reads):
    got = ft.read_datetime(text)
    if not reads:
        assert got is None
        return
    made = converters.convert_datetime(text.decode("ascii"))
    assert type(made) is datetime.datetime
    assert got == (made - EPOCH) // datetime.timedelta(microseconds=1)


@pytest.mark.parametrize("parse", [ft.read_integer, ft.read_real, ft.read_date, ft.read_datetime])
def test_parsers_read_bytes_only(parse):
    with pytest.raises(TypeError):
        parse("2024-01-02")
