// The one reader of the system's JSON records: the event, the metadata file's pending
// messages and recovery records, the ask and the pick. A record is read from an object of
// named members (in byte order of their keys, unknown members ignored) or from an array of
// its fields in declaration order, and the first problem is reported in the JSON reader's
// words: "missing field `type`", "invalid type: null, expected a string",
// "invalid length 1, expected struct Event with 18 elements". No partial record survives.
//
// Each record describes itself once, as a table of fields; every reader of that record,
// whichever form it meets, goes through read_record with that table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shared/json.h"

namespace parley {

// "invalid type: {found}, expected {expected}", {found} as json_kind_description gives it.
std::string invalid_type(const Json& found, std::string_view expected);

// "missing field `{name}`".
std::string missing_field(std::string_view name);

// Field readers. Each takes what it reads out of `value` (texts and objects are moved).
std::expected<std::string, std::string> read_text(Json& value);  // a string
std::expected<std::optional<std::string>, std::string> read_optional_text(
    Json& value);                                                 // null: none
std::expected<int64_t, std::string> read_i64(const Json& value);  // a whole number in i64 range
std::expected<bool, std::string> read_bool(const Json& value);
std::expected<Json, std::string> read_map(Json& value);  // an object, taken whole
std::expected<Json, std::string> read_any(Json& value);  // any value, null included

// A RecordField reader that stores what `reader` reads into the record's `member`:
// {"model", true, store_field<&Pick::model, read_text>}.
template <auto member, auto reader, class R>
std::expected<void, std::string> store_field(R& record, Json& value) {
  auto read = reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  record.*member = std::move(*read);
  return {};
}

// One field of record R: its member name and position, whether it must be present, and how
// its value is stored into the record.
template <class R>
struct RecordField {
  std::string_view name;
  bool required;
  std::expected<void, std::string> (*read)(R& record, Json& value);
};

// How a record names itself in the messages about its shape.
struct RecordShape {
  // "struct Event": "invalid type: …, expected struct Event" and
  // "invalid length 1, expected struct Event with 18 elements".
  std::string_view expecting;
  // Elements left over after the last field: false gives "invalid length {n}, expected
  // fewer elements in array" ({n} the whole array's length); true, for the variants of a
  // tagged union read after their tag, "invalid length {n}, expected {k} elements in
  // sequence" ({n} the elements after the tag, {k} the field count).
  bool in_sequence = false;
};

namespace record_detail {

// Type-erased access to a record's field table.
struct FieldTable {
  size_t count;
  std::string_view (*name)(const void* fields, size_t i);
  bool (*required)(const void* fields, size_t i);
  std::expected<void, std::string> (*read)(const void* fields, size_t i, void* record, Json& v);
  const void* fields;
};

std::expected<void, std::string> read_object(const FieldTable& table, void* record,
                                             Json::object_t& members);
std::expected<void, std::string> read_array(const FieldTable& table, void* record,
                                            const RecordShape& shape, Json::array_t& elements,
                                            size_t first);
std::string shape_error(const Json& value, const RecordShape& shape);

template <class R>
FieldTable table_of(std::span<const RecordField<R>> fields) {
  using Fields = const RecordField<R>*;
  return FieldTable{
      fields.size(),
      [](const void* f, size_t i) { return static_cast<Fields>(f)[i].name; },
      [](const void* f, size_t i) { return static_cast<Fields>(f)[i].required; },
      [](const void* f, size_t i, void* record, Json& v) {
        return static_cast<Fields>(f)[i].read(*static_cast<R*>(record), v);
      },
      fields.data(),
  };
}

}  // namespace record_detail

// Fills `record` (which holds the defaults of the optional fields) from an object's members
// or an array's elements. Anything else fails with "invalid type: …, expected {expecting}".
template <class R>
std::expected<void, std::string> read_record(R& record, Json& value, const RecordShape& shape,
                                             std::span<const RecordField<R>> fields) {
  auto table = record_detail::table_of(fields);
  if (value.is_object()) {
    return record_detail::read_object(table, &record, value.get_ref<Json::object_t&>());
  }
  if (value.is_array()) {
    return record_detail::read_array(table, &record, shape, value.get_ref<Json::array_t&>(), 0);
  }
  return std::unexpected(record_detail::shape_error(value, shape));
}

// The fields of a tagged union's variant from an object (the tag member is simply not one of
// its fields) or from the array elements after the tag, at `first`.
template <class R>
std::expected<void, std::string> read_variant_fields(R& record, Json& value,
                                                     const RecordShape& shape,
                                                     std::span<const RecordField<R>> fields,
                                                     size_t first) {
  auto table = record_detail::table_of(fields);
  if (value.is_object()) {
    return record_detail::read_object(table, &record, value.get_ref<Json::object_t&>());
  }
  return record_detail::read_array(table, &record, shape, value.get_ref<Json::array_t&>(), first);
}

}  // namespace parley
