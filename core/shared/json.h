// The daemon's one way to read and write JSON text.
// Every JSON value the daemon holds is a `Json`: objects are maps ordered by the bytes of
// their keys, so free-form objects are written in byte order of their keys.
// Parsing never throws, refuses deep nesting (a hostile line must not exhaust the stack)
// and can refuse duplicate keys. Writing never throws: invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parley {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that any JSON input may have.
inline constexpr int kMaxJsonDepth = 128;

struct JsonParseOptions {
  bool reject_duplicate_keys = false;
  int max_depth = kMaxJsonDepth;
};

// Parses exactly one JSON value. Whitespace around it is allowed; anything else after it
// is an error. The error text describes the problem and where it is.
std::expected<Json, std::string> parse_json(std::string_view text, JsonParseOptions options = {});

// Equality that tells number kinds apart: 1 and 1.0 differ, 1 and 1 (signed or unsigned) do
// not. Objects compare by keys and values, arrays element by element.
bool json_same(const Json& a, const Json& b);

// Compact JSON text (no whitespace between tokens); keys of objects in byte order.
std::string dump_json(const Json& value);

// Two-space indented JSON text, no trailing line feed.
std::string dump_json_pretty(const Json& value);

// Appends `text` as a JSON string literal (quotes included) to `out`, with the minimal
// escaping of dump_json and invalid UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// How the record readers name an unexpected value in "invalid type: {this}, expected ...":
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string json_kind_description(const Json& value);

// Whether the value is a whole number that fits a signed 64-bit integer.
bool json_is_i64(const Json& value);

// The member `key` of an object; null when the value is not an object or has no such member.
const Json* json_member(const Json& value, std::string_view key);

// A copy of the member `key`; null when json_member finds none.
Json json_member_or_null(const Json& value, std::string_view key);

// The member `key` when it is a string; none otherwise.
std::optional<std::string> json_text_member(const Json& value, std::string_view key);

}  // namespace parley
