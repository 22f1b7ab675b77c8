// The one rule for reading a JSON number where a whole number is asked, in
// the shell's command arguments, the worker's method parameters and the
// model's tool arguments alike:
// integers, and numbers written with a fraction that is zero (3.0), within
// the target type's range; 3.5 is refused. Each reader words the failure in
// its own style.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/json.h"
#include "common/text.h"

namespace morvane {

enum class WholeNumberFault {
  none,
  not_a_number,  // any other JSON type
  fractional,    // a fraction that is not zero, or not finite
  out_of_range,  // whole, but outside the target type
};

template <class T>
struct WholeNumber {
  T value{};
  WholeNumberFault fault = WholeNumberFault::none;
};

//! `BasicJson` is Json or OrderedJson.
template <class T, class BasicJson>
WholeNumber<T> read_whole_number(const BasicJson& value) {
  using Limits = std::numeric_limits<T>;
  auto fault = [](WholeNumberFault kind) { return WholeNumber<T>{T{}, kind}; };
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(Limits::max())) return fault(WholeNumberFault::out_of_range);
    return {static_cast<T>(number)};
  }
  if (value.is_number_integer()) {
    const auto number = value.template get<std::int64_t>();
    if constexpr (Limits::is_signed) {
      if (number < static_cast<std::int64_t>(Limits::min()) || number > static_cast<std::int64_t>(Limits::max())) {
        return fault(WholeNumberFault::out_of_range);
      }
    } else {
      if (number < 0 || static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max())) {
        return fault(WholeNumberFault::out_of_range);
      }
    }
    return {static_cast<T>(number)};
  }
  if (value.is_number_float()) {
    const double number = value.template get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return fault(WholeNumberFault::fractional);
    // 2^63 and 2^64 are exact doubles, so these bounds compare without rounding.
    const double low = Limits::is_signed ? static_cast<double>(Limits::min()) : 0.0;
    const double high_exclusive = std::ldexp(1.0, Limits::digits);
    if (number < low || number >= high_exclusive) return fault(WholeNumberFault::out_of_range);
    return {static_cast<T>(number)};
  }
  return fault(WholeNumberFault::not_a_number);
}

//! As read_whole_number, and also a text of ASCII digits alone (blanks
//! around them allowed) read as the number it writes: a model writes counts
//! as text too. Any other text, a sign included, is not_a_number.
template <class T, class BasicJson>
WholeNumber<T> read_whole_number_or_digits(const BasicJson& value) {
  if (!value.is_string()) return read_whole_number<T>(value);
  const std::string_view text = trim(value.template get_ref<const std::string&>());
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return {T{}, WholeNumberFault::not_a_number};
  }
  T number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc::result_out_of_range) return {T{}, WholeNumberFault::out_of_range};
  if (error != std::errc() || end != text.data() + text.size()) return {T{}, WholeNumberFault::not_a_number};
  return {number};
}

}  // namespace morvane
