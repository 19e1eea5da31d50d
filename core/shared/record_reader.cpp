/*
 * Implements the field readers and the type-erased loops behind read_record and
 * read_variant_fields. Each field reader checks one JSON value's kind and either takes the value
 * out or returns the JSON reader's error text. read_object matches every member key against the
 * table's names and marks each field it fills, then reports the first required field still
 * unmarked. read_array reads elements by position starting at `first` and checks the element count
 * in both directions. In both loops the first failing field stops the read, so its error is the
 * one returned.
 */
#include "core/shared/record_reader.h"

#include <limits>

#include <fmt/format.h>

namespace parley {

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind_description(found), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::expected<std::string, std::string> read_text(Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

std::expected<std::optional<std::string>, std::string> read_optional_text(Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<int64_t, std::string> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    // Unsigned values above the i64 maximum, such as 9223372036854775808, are rejected with the
    // value in the message instead of wrapping to a negative number.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    return static_cast<int64_t>(n);
  }
  // Negative integers arrive here, while floats such as 1.5 fall through to invalid_type.
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<Json, std::string> read_map(Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  return std::move(value);
}

std::expected<Json, std::string> read_any(Json& value) {
  return std::move(value);
}

namespace record_detail {

std::expected<void, std::string> read_object(const FieldTable& table, void* record,
                                             Json::object_t& members) {
  // Records have a handful of fields (at most 64): one bit per field seen.
  uint64_t seen = 0;
  for (auto& [key, member] : members) {
    for (size_t i = 0; i < table.count; ++i) {
      // A key that matches no field name is skipped, so unknown members are ignored.
      if (table.name(table.fields, i) != key) continue;
      if (auto ok = table.read(table.fields, i, record, member); !ok) return ok;
      // The shift needs i below 64, which keeps records to at most 64 fields.
      seen |= uint64_t{1} << i;
      break;
    }
  }
  for (size_t i = 0; i < table.count; ++i) {
    if ((seen & (uint64_t{1} << i)) == 0 && table.required(table.fields, i)) {
      return std::unexpected(missing_field(table.name(table.fields, i)));
    }
  }
  return {};
}

std::expected<void, std::string> read_array(const FieldTable& table, void* record,
                                            const RecordShape& shape, Json::array_t& elements,
                                            size_t first) {
  size_t available = elements.size() - first;
  for (size_t i = 0; i < table.count; ++i) {
    if (i < available) {
      if (auto ok = table.read(table.fields, i, record, elements[first + i]); !ok) return ok;
    } else if (table.required(table.fields, i)) {
      // The length reported is i, the number of elements present. For example, one element for an
      // 18-field record whose second field is required gives "invalid length 1, expected struct
      // Event with 18 elements".
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} element{}", i,
                                         shape.expecting, table.count,
                                         table.count == 1 ? "" : "s"));
    }
  }
  // Extra elements are checked only after every field is read, so a field error wins over a length
  // error.
  if (available > table.count) {
    if (shape.in_sequence) {
      return std::unexpected(fmt::format("invalid length {}, expected {} element{} in sequence",
                                         available, table.count, table.count == 1 ? "" : "s"));
    }
    // This message gives the whole array's length, counting any elements before `first`.
    return std::unexpected(
        fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
  }
  return {};
}

std::string shape_error(const Json& value, const RecordShape& shape) {
  return invalid_type(value, shape.expecting);
}

}  // namespace record_detail
}  // namespace parley
