# orveksdk.trend_kit as plain Python: the module body and every function
# body exactly as the comments of src/trend_kit/body.cpp and
# src/trend_kit/functions.cpp give them, statement for statement
# (tests/test_statements_source.py holds them to each other, and each
# function's signature to the compiled one's). bench/baseline.py runs this
# file for the benchmarks. Never shipped.
#
# What the compiled module does beyond these lines:
# - the argument of `period` (ts_forecast) and of `input` (TrendKit._run)
#   must be exactly an int and a str: the compiled functions refuse
#   anything else as they bind their arguments (`.exact_types` of a DEF),
#   before the first statement runs; bench/baseline.py adds that check;
# - the builtins the statements call (str, int, sum, range, ValueError,
#   Exception, NotImplementedError) are the ones cached when the module
#   was imported, where Python looks each up at each call;
# - the fast paths (iso_date.*, day_counts.*) give what these statements
#   give, sooner.
import pandas as pd
from datetime import datetime, timedelta
from dateutil import parser
from sklearn.linear_model import LinearRegression
import re
from pydantic import BaseModel, Field
from typing import ClassVar, Dict
import json
from langchain.tools import BaseTool


class ForecastInput(BaseModel):
    """
    Inputs for the forecasting function.
    """
    df: "pd.DataFrame"
    period: "int"

    class Config:
        arbitrary_types_allowed = True
    df = Field(description="Input dataset as a DataFrame")
    period = Field(description="The period to forecast")


class TrendKit(BaseTool):
    """Tool for time series forecasting."""
    name: "str" = "forecast"
    description: "str" = "\n    Use this tool for time series forecasting\n    "
    # pydantic 2 takes any underscore attribute that is not a plain Python
    # function for a private attribute and moves it out of the class; a
    # ClassVar annotation keeps both methods where BaseTool looks for them.
    _run: ClassVar

    def _run(self, input: "str") -> "Dict":
        """Time series forecasting."""
        import traceback
        if "'" in input:
            input = input.replace("'", '"')
        try:
            input = json.loads(input)
            data = input["data_input"]
            dates = data["date"]
            sequence = data["values"]
            seq = []
            for val in sequence:
                if type(val) is str and (match := re.match(r"Decimal\('[\d.]+'\)", val)):
                    seq.append(float(match.group()[9:-2]))  # nothing in the text is evaluated
                else:
                    seq.append(val)
            dates = [conv_date(d) for d in dates]
            df = pd.DataFrame({"timestamp": dates, "values": seq})
            period = input["period"]
            if type(period) is int and period > 100_000:  # an agent must not ask for an unbounded frame
                raise ValueError(f"period must be at most 100000, got {period}")
            result = ts_forecast(df, period)
            if result.empty:
                return {"error": "Forecasting produced an empty DataFrame."}
            return result
        except Exception as e:
            traceback.print_exc()
            return {"error": str(e)}
    _arun: ClassVar

    async def _arun(self, data: "str") -> "str":
        raise NotImplementedError("TrendKit does not support async")


def conv_date(dt):
    parsed_date = parser.parse(dt)
    standardized_date = parsed_date.strftime("%Y-%m-%d")
    return standardized_date


def ts_forecast(df: "pd.DataFrame", period: "int") -> "pd.DataFrame":
    """
    Perform time series forecasting on a DataFrame with two columns (date and values).

    Args:
        df (pd.DataFrame): The DataFrame containing time series data with two columns.
        period (int): The number of periods into the future to forecast.

    Returns:
        pd.DataFrame: A DataFrame with date and forecasted values.

    Example Usage:
    df = pd.read_csv('sales_data.csv')  # Load your data
    forecasted_data = ts_forecast(df, 30)
    """
    df["timestamp"] = pd.to_datetime(df["timestamp"])
    dates = df["timestamp"]
    values = df["values"]
    df.set_index("timestamp", inplace=True)
    x = [(date - pd.Timestamp("1970-01-01")).days for date in dates]
    model = LinearRegression()
    model.fit([[x] for x in x], values)
    date_intervals = [(dates[i + 1] - dates[i]).days for i in range(len(dates) - 1)]
    average_interval = sum(date_intervals) / len(date_intervals)
    last_date = dates.max()
    future_dates = [last_date + timedelta(days=i * average_interval) for i in range(1, period + 1)]
    forecast_x = [(date - datetime(1970, 1, 1)).days for date in future_dates]
    forecast = model.predict([[x] for x in forecast_x])
    forecast_dates = [date.strftime("%Y-%m-%d") for date in future_dates]
    forecast_df = pd.DataFrame({"dates": forecast_dates, "Forecasted_values": forecast})
    return forecast_df


__test__ = {}
