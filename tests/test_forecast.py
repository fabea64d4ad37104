"""conv_date and ts_forecast against the real pandas, dateutil and scikit-learn."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest
from dateutil import parser as real_parser
from sklearn.linear_model import LinearRegression

import orveksdk.trend_kit as tk


# --- conv_date ----------------------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("2024-03-05", "2024-03-05"),
    ("March 5, 2024 14:30", "2024-03-05"),
    ("01/02/2024", "2024-01-02"),
    ("March 5", f"{datetime.date.today().year}-03-05"),
    ("2024-03-05T23:30:00+05:00", "2024-03-05"),
    ("2024-03-05T00:30:00-11:00", "2024-03-05"),
])
def test_conv_date_forms(text, expected):
    assert tk.conv_date(text) == expected


@pytest.mark.parametrize("arg,exc", [
    ("not a date", ValueError),
    ("", ValueError),
    (20240305, TypeError),
    (None, TypeError),
    (datetime.datetime(2024, 3, 5), TypeError),
])
def test_conv_date_failures_carry_its_traceback_entry(tb_names, arg, exc):
    with pytest.raises(exc) as info:
        tk.conv_date(arg)
    names = tb_names(info.value)
    assert names.count("orveksdk.trend_kit.conv_date") == 1
    assert names.index("orveksdk.trend_kit.conv_date") == 1  # right below the caller


@pytest.fixture
def rebind():
    saved = {}

    def set_(name, value):
        saved.setdefault(name, vars(tk)[name])
        setattr(tk, name, value)
    yield set_
    for name, value in saved.items():
        setattr(tk, name, value)


def test_conv_date_uses_the_current_parser_binding(rebind, tb_names):
    calls = []
    fake = types.SimpleNamespace(parse=lambda dt: calls.append(dt) or datetime.datetime(1999, 1, 2))
    rebind("parser", fake)
    assert tk.conv_date("whatever") == "1999-01-02" and calls == ["whatever"]
    rebind("parser", types.SimpleNamespace(parse=lambda dt: object()))
    with pytest.raises(AttributeError, match="strftime"):
        tk.conv_date("x")
    del tk.parser
    with pytest.raises(NameError) as info:
        tk.conv_date("2024-01-01")
    assert str(info.value) == "name 'parser' is not defined"
    assert "orveksdk.trend_kit.conv_date" in tb_names(info.value)


# --- ts_forecast ----------------------------------------------------------------

def series(dates, values):
    return pd.DataFrame({"timestamp": list(dates), "values": list(values)})


def test_daily_series():
    df = series(pd.date_range("2024-01-01", periods=5).strftime("%Y-%m-%d"), [1, 2, 3, 4, 5])
    out = tk.ts_forecast(df, 3)
    assert list(out.columns) == ["dates", "Forecasted_values"]
    assert list(out.index) == [0, 1, 2]
    assert list(out["dates"]) == ["2024-01-06", "2024-01-07", "2024-01-08"]
    np.testing.assert_allclose(out["Forecasted_values"], [6, 7, 8])
    # the caller's frame now has the converted timestamps as its index
    assert df.index.name == "timestamp" and list(df.columns) == ["values"]
    assert df.index[0] == pd.Timestamp("2024-01-01")


def test_uneven_gaps_use_the_mean_gap_and_whole_day_numbers(rebind):
    asked = []

    class Recording(LinearRegression):
        def predict(self, X):
            asked.append([row[0] for row in X])
            return super().predict(X)
    rebind("LinearRegression", Recording)
    df = series(["2024-01-01", "2024-01-02", "2024-01-04"], [1, 2, 4])
    out = tk.ts_forecast(df, 2)
    assert asked == [[19727, 19729]]
    assert list(out["dates"]) == ["2024-01-05", "2024-01-07"]


@pytest.mark.parametrize("dates,values,period", [
    (["2024-01-05", "2024-01-04", "2024-01-02", "2024-01-01"], [4, 3, 2, 1], 3),  # descending
    (["2024-01-03", "2024-01-01", "2024-01-02", "2024-01-06"], [3, 1, 2, 6], 4),  # mixed
    (["2024-02-01"] * 3, [1, 2, 3], 2),                                             # one date
    (["1969-12-30", "1969-12-31", "1970-01-02"], [5, 4, 1], 2),                    # before 1970
    (["2024-01-01 12:00", "2024-01-02 06:00", "2024-01-03 23:59"], [1.5, 2.5, 2.0], 5),
    (pd.date_range("2023-01-01", periods=200, freq="3D").strftime("%Y-%m-%d"),
     np.linspace(0, 10, 200) + np.sin(np.arange(200)), 30),
])
def test_results_equal_the_plain_statements(baseline, dates, values, period):
    ours = tk.ts_forecast(series(dates, values), period)
    plain = baseline.ts_forecast(series(dates, values), period)
    pd.testing.assert_frame_equal(ours, plain)


def test_descending_dates_run_backwards_and_one_date_repeats():
    out = tk.ts_forecast(series(["2024-01-03", "2024-01-02", "2024-01-01"], [3, 2, 1]), 2)
    assert list(out["dates"]) == ["2024-01-02", "2024-01-01"]
    out = tk.ts_forecast(series(["2024-02-01"] * 3, [1, 2, 3]), 2)
    assert list(out["dates"]) == ["2024-02-01", "2024-02-01"]


def test_one_row_fits_then_divides_by_zero_with_the_frame_already_changed(tb_names):
    df = series(["2024-01-01"], [1])
    with pytest.raises(ZeroDivisionError) as info:
        tk.ts_forecast(df, 3)
    assert "orveksdk.trend_kit.ts_forecast" in tb_names(info.value)
    assert df.index.name == "timestamp" and "timestamp" not in df.columns


@pytest.mark.parametrize("make,period,exc,match", [
    (lambda: series(["2024-01-01", "2024-01-02"], [1, 2]), 0, ValueError, ""),
    (lambda: series(["2024-01-01", "2024-01-02"], [1, 2]), -3, ValueError, ""),
    (lambda: pd.DataFrame({"values": [1, 2]}), 1, KeyError, "timestamp"),
    (lambda: pd.DataFrame({"timestamp": ["2024-01-01", "2024-01-02"]}), 1, KeyError, "values"),
    (lambda: series(["2024-01-01", "nonsense"], [1, 2]), 1, ValueError, ""),
    (lambda: series(["2024-01-01T00:00+01:00", "2024-01-02T00:00+01:00"], [1, 2]), 1, TypeError, ""),
    (lambda: series(["2024-01-01", "2024-01-02"], ["a", "b"]), 1, ValueError, ""),
    (lambda: series(["2024-01-01", "2024-01-02"], [1, 2]).set_axis([5, 6]), 1, KeyError, ""),
    (lambda: series([], []), 1, ValueError, ""),
])
def test_failures_propagate_with_the_entry(tb_names, make, period, exc, match):
    with pytest.raises(exc, match=match) as info:
        tk.ts_forecast(make(), period)
    assert "orveksdk.trend_kit.ts_forecast" in tb_names(info.value)


def test_dates_past_the_supported_range(tb_names, stack):
    # pandas 2.2 reads dates as nanoseconds, which end in 2262: the dates
    # fail at once, and so does a horizon that runs past 2262. pandas 3 reads
    # them as microseconds, so both get as far as strftime, which stops at
    # the year 9999 (after building every future date: 10**7 steps cost a
    # minute there, so that case runs on pandas 2.2 only).
    far = series(["9000-01-01", "9990-01-01"], [1, 2])
    if stack == "pinned":
        cases = [(far, 2, pd.errors.OutOfBoundsDatetime, "Out of bounds nanosecond timestamp"),
                 (series(["2024-01-01", "2024-01-02"], [1, 2]), 10**7,
                  pd.errors.OutOfBoundsDatetime, "Out of bounds nanosecond timestamp")]
    else:
        cases = [(far, 2, NotImplementedError, "strftime not yet supported on Timestamps")]
    for df, period, exc, match in cases:
        with pytest.raises(exc, match=match) as info:
            tk.ts_forecast(df, period)
        assert "orveksdk.trend_kit.ts_forecast" in tb_names(info.value)


def test_second_call_on_the_same_frame_misses_its_timestamp_column():
    df = series(["2024-01-01", "2024-01-02"], [1, 2])
    tk.ts_forecast(df, 1)
    with pytest.raises(KeyError, match="timestamp"):
        tk.ts_forecast(df, 1)


def test_module_bindings_are_looked_up_at_each_call(rebind):
    seen = []
    real_pd = tk.pd

    class PdProxy:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(real_pd, name)
    rebind("pd", PdProxy())
    df = series(["2024-01-01", "2024-01-02", "2024-01-03"], [1, 2, 3])
    tk.ts_forecast(df, 2)
    # pd is looked up for every use, Timestamp once per element
    assert seen == ["to_datetime", "Timestamp", "Timestamp", "Timestamp", "DataFrame"]

    deltas = []
    rebind("timedelta", lambda **kw: deltas.append(kw) or datetime.timedelta(**kw))
    epochs = []
    rebind("datetime", lambda *a: epochs.append(a) or datetime.datetime(*a))
    tk.ts_forecast(series(["2024-01-01", "2024-01-03"], [1, 2]), 3)
    assert deltas == [{"days": 2.0}, {"days": 4.0}, {"days": 6.0}]
    assert epochs == [(1970, 1, 1)] * 3


def test_cached_builtins_are_not_looked_up_again():
    import builtins
    real_sum, real_range = builtins.sum, builtins.range
    seen = []

    def spy_sum(*a, **k):
        seen.append(("sum",) + a)
        return real_sum(*a, **k)

    class SpyMeta(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, real_range)

        def __call__(cls, *a):
            seen.append(("range",) + a)
            return real_range(*a)

    class spy_range(metaclass=SpyMeta):
        pass
    vars(tk)["sum"] = vars(tk)["range"] = None  # module bindings are not consulted either
    builtins.sum, builtins.range = spy_sum, spy_range
    try:
        out = tk.ts_forecast(series(["2024-01-01", "2024-01-03"], [1, 2]), 7)
    finally:
        builtins.sum, builtins.range = real_sum, real_range
        del vars(tk)["sum"], vars(tk)["range"]
    assert len(out) == 7
    assert ("range", 1, 8) not in seen and ("sum", [2]) not in seen


def test_no_leaks(leaks):
    leaks.rounds = 300
    # dateutil's and the interpreter's caches settle over the first few
    # hundred general-path parses (once seen above the bound in both
    # windows after 30, and on 3.15 after 300); the soak runs go to 22,000
    # calls.
    leaks.warmup = 1000
    # Its traced memory still swings by a few kilobytes from round to round
    # after that on 3.14 (seen up to 3.8 kB over 300 calls, not growing
    # with the calls): rounds of 1,000, where one leaked object a call is
    # tens of kilobytes.
    leaks.check(tk.conv_date, "March 5, 2024 14:30", rounds=1000)
    leaks.check(tk.conv_date, "not a date", expect=ValueError, rounds=1000)
    leaks.check(lambda: tk.ts_forecast(series(["2024-01-01", "2024-01-02", "2024-01-04"],
                                              [1, 2, 3]), 5), per_call_bytes=64)
    leaks.check(lambda: tk.ts_forecast(series(["2024-01-01"], [1]), 5),
                expect=ZeroDivisionError, per_call_bytes=64)
