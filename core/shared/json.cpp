/*
 * Parses JSON through the library's SAX interface into a Json tree, so that deep nesting and
 * duplicate keys come back as a message instead of a throw or a stack overflow. Writes JSON back
 * in compact form by hand, leaving floating-point numbers and invalid UTF-8 to the library's
 * serializer. Builder keeps a stack of pointers to the open containers and a pending key, and each
 * event places its value in the innermost one. The remaining functions are small helpers: an
 * equality aware of number kinds, type descriptions for error messages, and member lookups.
 */
#include "core/shared/json.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/shared/text.h"

namespace parley {
namespace {

// Builds a Json value from SAX events, refusing deep nesting and, when asked,
// duplicate keys. Stops at the first problem and keeps its message.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(const JsonParseOptions& options) : options_(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    // Only the innermost open object is checked, so the same key in sibling or nested objects is
    // allowed.
    if (options_.reject_duplicate_keys && object.contains(k)) {
      return fail(fmt::format("duplicate field `{}`", k));
    }
    // Held until the value arrives; place uses it when the parent is an object.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return fail(std::move(what));
  }

  std::string error;
  Json root;

 private:
  // Only the first message is kept, so anything reported after the first failure cannot replace
  // its cause; always false, which stops the parse.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Places a finished scalar or a new container in its parent; returns where it went.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // The member is found or created by the pending key, so without rejection a repeated key
    // overwrites the earlier value and the last one wins.
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    // The stack holds the open containers, so with the default of 128 the 128th nested container
    // opens at size 127 and the 129th is refused.
    if (static_cast<int>(stack_.size()) >= options_.max_depth) {
      return fail(
          fmt::format("recursion limit exceeded: nesting deeper than {}", options_.max_depth));
    }
    // Objects keep members in map nodes, and an array's earlier child is closed before a sibling
    // is appended, so this pointer stays valid until the matching end event pops it.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  const JsonParseOptions& options_;
  std::vector<Json*> stack_;
  std::string pending_key_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, JsonParseOptions options) {
  Builder builder(options);
  bool ok = false;
  try {
    // The final true asks for strict parsing: anything after the one value other than whitespace
    // fails.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // A message already recorded by the builder takes precedence over whatever the library then
    // threw.
    if (builder.error.empty()) builder.error = ex.what();
  }
  if (!ok) {
    // Fallback text for a failure that left no message.
    return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  }
  return std::move(builder.root);
}

bool json_same(const Json& a, const Json& b) {
  using T = Json::value_t;
  auto integral = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  // Integers compare by value whether they are stored signed or unsigned; only float against
  // integer stays different.
  if (integral(a.type()) && integral(b.type())) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<uint64_t>() == b.get<uint64_t>();
    }
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() &&
        !b.is_number_unsigned()) {
      return a.get<int64_t>() == b.get<int64_t>();
    }
    // One signed, one unsigned: equal only when the signed one is non-negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  // Past the integer case, differing kinds never match, so 1 and 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      // Both maps iterate in key order, so equal objects line up member by member whatever order
      // their text had.
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_same(*ia, *ib)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_same(a[i], b[i])) return false;
      }
      return true;
    }
    case T::number_float:
      // Plain double comparison, so 0.0 and -0.0 count as the same.
      return a.get<double>() == b.get<double>();
    default:
      // Strings, booleans, null and any other kind use the library's own equality.
      return a == b;
  }
}

namespace {

// The library's own compact writing of one value, which never throws here.
std::string library_dump(const Json& value) {
  try {
    // Indent -1 is the compact form; the replace handler substitutes invalid UTF-8 instead of
    // throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

// The compact form, written without the library's serializer for what it is slow at (every
// string and container makes it set up anew): byte for byte what library_dump writes, which
// still writes the floating-point numbers and any text that is not valid UTF-8.
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format_int(value.get<int64_t>()).c_str();
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format_int(value.get<uint64_t>()).c_str();
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Members come out in the map's key order, which is the byte order of the keys.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_json(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Floating-point numbers and any other kind go to the library, so their text is exactly its
      // own.
      out += library_dump(value);
      return;
  }
}

}  // namespace

std::string dump_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string dump_json_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  // Text that is not valid UTF-8 goes whole to the library, which replaces the bad bytes.
  if (!is_valid_utf8(text)) {
    out += library_dump(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // the start of the bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, including every byte of a multi-byte character, are copied unchanged in
    // runs; only quote and backslash are escaped among them.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run before the byte that needs an escape; the run then restarts after it.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

std::string json_kind_description(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: {
      std::string out = "string ";
      append_quoted(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

bool json_is_i64(const Json& value) {
  // Unsigned values fit only up to 9223372036854775807; 9223372036854775808 gives false.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  // Only signed storage remains at this point, and every signed value fits.
  return value.is_number_integer();
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json json_member_or_null(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  return found ? *found : Json();
}

std::optional<std::string> json_text_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace parley
