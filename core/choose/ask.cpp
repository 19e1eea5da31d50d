/*
 * Reads and writes the Ask and Pick records as JSON. Reading is table-driven: for each variant and
 * for Pick, a constexpr RecordField list gives each key, whether it is required and where it is
 * stored. Static assertions hold each list to the key order in wire_keys, and the list is handed,
 * with a RecordShape, to the shared record reader. ask_from_value finds the "how" tag either as an
 * object member or as the first array element, then dispatches to that variant's table.
 * ask_to_value builds a Json object; append_ask_frame writes the text directly so that "how" comes
 * first.
 */
#include "core/choose/ask.h"

#include <fmt/format.h>

#include "core/shared/record_reader.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

// The order of entries is the position each field takes in the array form, which is why the
// static_asserts below check it.
constexpr RecordField<Ask::Key> kKeyFields[] = {
    {keys::kKey, true, store_field<&Ask::Key::key, read_text>},
};
// Only value is required; a null bench reads as absent.
constexpr RecordField<Ask::Intelligence> kIntelligenceFields[] = {
    {keys::kValue, true, store_field<&Ask::Intelligence::value, read_i64>},
    {keys::kBench, false, store_field<&Ask::Intelligence::bench, read_optional_text>},
};
// Only model is required; a missing effort or fast leaves the defaults "" and false.
constexpr RecordField<Ask::Model> kModelFields[] = {
    {keys::kProvider, false, store_field<&Ask::Model::provider, read_optional_text>},
    {keys::kModel, true, store_field<&Ask::Model::model, read_text>},
    {keys::kEffort, false, store_field<&Ask::Model::effort, read_text>},
    {keys::kFast, false, store_field<&Ask::Model::fast, read_bool>},
};
// Pick requires both provider and model, in object form and in array form.
constexpr RecordField<Pick> kPickFields[] = {
    {keys::kProvider, true, store_field<&Pick::provider, read_text>},
    {keys::kModel, true, store_field<&Pick::model, read_text>},
    {keys::kEffort, false, store_field<&Pick::effort, read_text>},
    {keys::kFast, false, store_field<&Pick::fast, read_bool>},
};
static_assert(keys::in_order(kKeyFields, keys::kAskKeyOrder));
static_assert(keys::in_order(kIntelligenceFields, keys::kAskIntelligenceOrder));
static_assert(keys::in_order(kModelFields, keys::kAskModelOrder));
static_assert(keys::in_order(kPickFields, keys::kPickOrder));

// The description appears in length errors, e.g. "invalid length 1, expected struct variant
// Ask::Model with 4 elements".
constexpr RecordShape kKeyShape{"struct variant Ask::Key", true};
constexpr RecordShape kIntelligenceShape{"struct variant Ask::Intelligence", true};
constexpr RecordShape kModelShape{"struct variant Ask::Model", true};
constexpr RecordShape kPickShape{"struct Pick"};

template <class V>
std::expected<Ask, std::string> read_variant(Json& value, const RecordShape& shape,
                                             std::span<const RecordField<V>> fields) {
  V variant;
  // The 1 accounts for the tag in the first array slot, so lengths count only the fields;
  // ["model","p"] reports length 1.
  if (auto ok = read_variant_fields<V>(variant, value, shape, fields, 1); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return Ask{std::move(variant)};
}

}  // namespace

std::expected<Ask, std::string> ask_from_value(Json value) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find(keys::kHow);
    if (it == value.end()) return std::unexpected(missing_field(keys::kHow));
    tag = &*it;
  } else if (value.is_array()) {
    // An empty array has no tag and is reported the same way as an object without "how".
    if (value.empty()) return std::unexpected(missing_field(keys::kHow));
    tag = &value[0];
  } else {
    // Strings, numbers, null and booleans are refused; e.g. 5 gives "invalid type: integer `5`,
    // expected internally tagged enum Ask".
    return std::unexpected(invalid_type(value, "internally tagged enum Ask"));
  }
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  // Copied: the tag lives inside `value`, which the variant's reader consumes.
  std::string how = tag->get<std::string>();
  // Tags are compared byte for byte, so "Model" falls through to the unknown-variant error.
  if (how == keys::kAskByKey) return read_variant<Ask::Key>(value, kKeyShape, kKeyFields);
  if (how == keys::kAskByIntelligence) {
    return read_variant<Ask::Intelligence>(value, kIntelligenceShape, kIntelligenceFields);
  }
  if (how == keys::kAskByModel) return read_variant<Ask::Model>(value, kModelShape, kModelFields);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", how,
                                     keys::kAskByKey, keys::kAskByIntelligence, keys::kAskByModel));
}

Json ask_to_value(const Ask& ask) {
  Json out = Json::object();
  // Json objects print their keys in byte order, so where "how" lands in the output comes from the
  // key, not from the order of these assignments.
  if (const auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out[keys::kHow] = keys::kAskByKey;
    out[keys::kKey] = key->key;
  } else if (const auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out[keys::kHow] = keys::kAskByIntelligence;
    out[keys::kValue] = level->value;
    // An absent bench is left out rather than written as null; it reads back as absent either way.
    if (level->bench) out[keys::kBench] = *level->bench;
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out[keys::kHow] = keys::kAskByModel;
    if (model.provider) out[keys::kProvider] = *model.provider;
    out[keys::kModel] = model.model;
    // effort and fast are written even when they hold their defaults.
    out[keys::kEffort] = model.effort;
    out[keys::kFast] = model.fast;
  }
  return out;
}

void append_ask_frame(std::string& out, const Ask& ask) {
  // Each field after "how" goes through this helper, which puts the separating comma in front of
  // the key.
  auto key = [&out](std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  };
  // The doubled braces print a literal "{" before the quoted "how" key.
  out += fmt::format(R"({{"{}":)", keys::kHow);
  if (const auto* by_key = std::get_if<Ask::Key>(&ask.how)) {
    append_json_string(out, keys::kAskByKey);
    text(keys::kKey, by_key->key);
  } else if (const auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    append_json_string(out, keys::kAskByIntelligence);
    key(keys::kValue);
    // The integer goes out as plain decimal text, e.g. -4 as -4.
    out += fmt::format_int(level->value).c_str();
    if (level->bench) text(keys::kBench, *level->bench);
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    append_json_string(out, keys::kAskByModel);
    if (model.provider) text(keys::kProvider, *model.provider);
    text(keys::kModel, model.model);
    text(keys::kEffort, model.effort);
    key(keys::kFast);
    out += model.fast ? "true" : "false";
  }
  out += '}';
}

std::expected<Pick, std::string> pick_from_value(Json value) {
  Pick pick;
  // No offset is passed, because Pick's array form has no tag and starts with provider.
  if (auto ok = read_record<Pick>(pick, value, kPickShape, kPickFields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return pick;
}

// All four keys are always written, whatever their values.
Json pick_to_value(const Pick& pick) {
  Json out = Json::object();
  out[keys::kProvider] = pick.provider;
  out[keys::kModel] = pick.model;
  out[keys::kEffort] = pick.effort;
  out[keys::kFast] = pick.fast;
  return out;
}

}  // namespace parley
