// How the client parses and writes JSON text. Values are nlohmann::json, whose objects
// are maps ordered by the bytes of their keys: every free-form object the client builds
// or prints comes out with its keys sorted.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parley {

using Json = nlohmann::json;

// Deepest nesting the client accepts. Far above anything the daemon writes, low enough
// that printing a value can never exhaust the stack.
inline constexpr int kClientMaxJsonDepth = 512;

// Parses exactly one JSON value; white space around it is allowed, anything else after
// it is an error. A key given twice keeps its last value. Never throws.
std::expected<Json, std::string> parse_json_value(std::string_view text);

// Compact JSON text: no white space, keys in byte order, control characters escaped as
// \b \t \n \f \r or \u00xx, everything else (non-ASCII included) as is in UTF-8.
// Fails only for text that is not UTF-8; the error is the writer's message.
std::expected<std::string, std::string> compact_json(const Json& value);

// Pretty JSON text: two-space indent, ": " between key and value, no final line feed.
std::expected<std::string, std::string> pretty_json(const Json& value);

// How a value is named in "invalid type: <this>, expected ...": "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_kind_description(const Json& value);

}  // namespace parley
