// Module state of orveksdk.trend_kit: its identifiers, texts, numbers and
// cached builtins, all made once at import.
#pragma once

#include "frame/body.hpp"

namespace trend_kit {

// Identifiers: global, attribute, keyword and module names.
namespace n {
using frame::Name;
// Identifiers for the module's imports, among them pandas bound as pd and dateutil's parser.
inline Name pd{"pd"}, pandas{"pandas"}, datetime{"datetime"}, timedelta{"timedelta"};
inline Name dateutil{"dateutil"}, parser{"parser"};
inline Name sklearn_linear_model{"sklearn.linear_model"}, LinearRegression{"LinearRegression"};
inline Name re{"re"}, pydantic{"pydantic"}, BaseModel{"BaseModel"}, Field{"Field"};
inline Name typing{"typing"}, ClassVar{"ClassVar"}, Dict{"Dict"}, json{"json"};
inline Name langchain_tools{"langchain.tools"}, BaseTool{"BaseTool"};
inline Name ForecastInput{"ForecastInput"}, TrendKit{"TrendKit"}, Config{"Config"};
inline Name arbitrary_types_allowed{"arbitrary_types_allowed"}, description{"description"};
// These are the dunder names for a class's annotations dict and the __test__ attribute.
inline Name name{"name"}, annotations{"__annotations__"}, test{"__test__"};
inline Name run{"_run"}, arun{"_arun"}, conv_date{"conv_date"}, ts_forecast{"ts_forecast"};
inline Name input{"input"}, data{"data"}, df{"df"}, period{"period"};
// The trailing underscores only avoid the C++ keywords return and int; the Python texts they hold
// stay bare.
inline Name return_{"return"}, str{"str"}, int_{"int"};
inline Name parse{"parse"}, strftime{"strftime"}, replace{"replace"};
inline Name to_datetime{"to_datetime"}, set_index{"set_index"}, inplace{"inplace"};
inline Name Timestamp{"Timestamp"}, days{"days"}, fit{"fit"}, predict{"predict"}, max{"max"};
inline Name DataFrame{"DataFrame"}, loads{"loads"}, match{"match"}, group{"group"};
inline Name traceback{"traceback"}, print_exc{"print_exc"}, empty{"empty"};
inline Name Series{"Series"}, RangeIndex{"RangeIndex"};
// These three, with str, int, ValueError and Exception, are the names the frame::Builtin caches
// below are built from.
inline Name NotImplementedError{"NotImplementedError"}, sum{"sum"}, range{"range"};
inline Name ValueError{"ValueError"}, Exception{"Exception"};
}  // namespace n

// Text constants.
namespace t {
using frame::Text;
inline Text df_description{"Input dataset as a DataFrame"};
inline Text period_description{"The period to forecast"};
// Docstring texts keep the newline and four-space indents that a triple-quoted docstring in a
// class body has.
inline Text forecast_input_doc{"\n    Inputs for the forecasting function.\n    "};
inline Text trend_kit_doc{"Tool for time series forecasting."};
inline Text forecast{"forecast"};
inline Text tool_description{"\n    Use this tool for time series forecasting\n    "};
inline Text pd_DataFrame{"pd.DataFrame"};
// This is the strftime format for conv_date's ISO answer, as in
// parser.parse(dt).strftime("%Y-%m-%d").
inline Text date_format{"%Y-%m-%d"};
// This is the epoch text for pd.Timestamp("1970-01-01"), the origin that ts_forecast's day counts
// subtract.
inline Text epoch{"1970-01-01"};
inline Text Forecasted_values{"Forecasted_values"};
inline Text dates{"dates"};
inline Text timestamp{"timestamp"};
inline Text values{"values"};
inline Text empty_forecast{"Forecasting produced an empty DataFrame."};
inline Text data_input{"data_input"};
inline Text date{"date"};
inline Text period{"period"};
inline Text error{"error"};
inline Text quote{"'"};
inline Text double_quote{"\""};
// The raw literal keeps the backslashes for the regex; it matches Decimal('12.5') but not
// Decimal('-1'), since only digits and dots may sit inside the quotes.
inline Text decimal_pattern{R"(Decimal\('[\d.]+'\))"};
inline Text config_qualname{"ForecastInput.Config"};
// This is the prefix for the period limit error, with the number appended after it; its 100000
// must stay equal to max_period below.
inline Text period_too_large{"period must be at most 100000, got "};
inline Text async_refusal{"TrendKit does not support async"};
}  // namespace t

// Integer constants.
inline frame::Int one{1}, nine{9}, minus_two{-2}, year_1970{1970}, max_period{100000};

// Builtins cached at import, in this order: NotImplementedError, sum and
// range, then the types and exceptions the bodies test against.
inline frame::Builtin b_NotImplementedError{n::NotImplementedError},
    b_sum{n::sum}, b_range{n::range}, b_str{n::str}, b_int{n::int_},
    b_ValueError{n::ValueError}, b_Exception{n::Exception};

// The module body of orveksdk.trend_kit, run with `here` as its frame.
frame::Flow body(frame::Body& here) noexcept;

}  // namespace trend_kit
