/*
 * Wraps nlohmann::json parsing and writing so that failures come back as std::expected error
 * strings instead of exceptions. Parsing passes a callback that flags nesting deeper than
 * kClientMaxJsonDepth. Both parse and dump errors lose the library's bracketed tag through
 * library_message. json_kind_description names a value's type and content for "invalid type"
 * messages.
 */
#include "client/json_value.h"

#include <fmt/format.h>

namespace parley {
namespace {

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string library_message(const std::exception& error) {
  std::string what = error.what();
  if (auto close = what.find("] ");
      what.starts_with("[json.exception") && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

std::expected<Json, std::string> parse_json_value(std::string_view text) {
  bool too_deep = false;
  // The parser calls this for each event with the current depth. Returning false makes it discard
  // that value while parsing continues. A syntax error later still throws, and then its message is
  // returned instead of the depth error.
  auto watch_depth = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > kClientMaxJsonDepth) too_deep = true;
    return !too_deep;  // stop keeping values once the bound is passed
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch_depth, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (too_deep) {
      return std::unexpected(fmt::format("JSON nests deeper than {} levels", kClientMaxJsonDepth));
    }
    return value;
  } catch (const std::exception& error) {
    return std::unexpected(library_message(error));
  }
}

namespace {

std::expected<std::string, std::string> dump(const Json& value, int indent) {
  try {
    // The strict handler throws on invalid UTF-8, which becomes the error string. Indent -1 gives
    // compact text and 2 gives pretty text.
    return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return std::unexpected(library_message(error));
  }
}

}  // namespace

std::expected<std::string, std::string> compact_json(const Json& value) {
  return dump(value, -1);
}

std::expected<std::string, std::string> pretty_json(const Json& value) {
  return dump(value, 2);
}

std::string json_kind_description(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Unsigned values get their own branch, so numbers above the int64 maximum print correctly.
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string number = fmt::format("{}", value.get<double>());
      // fmt prints 1.0 as "1", so ".0" is appended to give "floating point `1.0`". Text with '.',
      // 'e'/'E', or the 'n' of nan and inf is left as it is.
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case Json::value_t::string:
      // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8 instead of
      // throwing, so describing a string cannot fail.
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

}  // namespace parley
