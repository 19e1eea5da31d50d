#include "core/choose/ask.h"

#include <fmt/format.h>

#include "core/shared/record_reader.h"

namespace parley {
namespace {

const RecordField<Ask::Key> kKeyFields[] = {
    {"key", true, store_field<&Ask::Key::key, read_text>},
};
const RecordField<Ask::Intelligence> kIntelligenceFields[] = {
    {"value", true, store_field<&Ask::Intelligence::value, read_i64>},
    {"bench", false, store_field<&Ask::Intelligence::bench, read_optional_text>},
};
const RecordField<Ask::Model> kModelFields[] = {
    {"provider", false, store_field<&Ask::Model::provider, read_optional_text>},
    {"model", true, store_field<&Ask::Model::model, read_text>},
    {"effort", false, store_field<&Ask::Model::effort, read_text>},
    {"fast", false, store_field<&Ask::Model::fast, read_bool>},
};
const RecordField<Pick> kPickFields[] = {
    {"provider", true, store_field<&Pick::provider, read_text>},
    {"model", true, store_field<&Pick::model, read_text>},
    {"effort", false, store_field<&Pick::effort, read_text>},
    {"fast", false, store_field<&Pick::fast, read_bool>},
};

constexpr RecordShape kKeyShape{"struct variant Ask::Key", true};
constexpr RecordShape kIntelligenceShape{"struct variant Ask::Intelligence", true};
constexpr RecordShape kModelShape{"struct variant Ask::Model", true};
constexpr RecordShape kPickShape{"struct Pick"};

template <class V>
std::expected<Ask, std::string> read_variant(Json& value, const RecordShape& shape,
                                             std::span<const RecordField<V>> fields) {
  V variant;
  if (auto ok = read_variant_fields<V>(variant, value, shape, fields, 1); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return Ask{std::move(variant)};
}

}  // namespace

std::expected<Ask, std::string> deserialize_ask(Json value) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("how");
    if (it == value.end()) return std::unexpected(missing_field("how"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(missing_field("how"));
    tag = &value[0];
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum Ask"));
  }
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  // Copied: the tag lives inside `value`, which the variant's reader consumes.
  std::string how = tag->get<std::string>();
  if (how == "key") return read_variant<Ask::Key>(value, kKeyShape, kKeyFields);
  if (how == "intelligence") {
    return read_variant<Ask::Intelligence>(value, kIntelligenceShape, kIntelligenceFields);
  }
  if (how == "model") return read_variant<Ask::Model>(value, kModelShape, kModelFields);
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `key`, `intelligence`, `model`", how));
}

Json ask_to_value(const Ask& ask) {
  Json out = Json::object();
  if (const auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out["how"] = "key";
    out["key"] = key->key;
  } else if (const auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out["how"] = "intelligence";
    out["value"] = level->value;
    if (level->bench) out["bench"] = *level->bench;
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out["how"] = "model";
    if (model.provider) out["provider"] = *model.provider;
    out["model"] = model.model;
    out["effort"] = model.effort;
    out["fast"] = model.fast;
  }
  return out;
}

void append_ask_frame(std::string& out, const Ask& ask) {
  auto text = [&out](std::string_view key, std::string_view value) {
    out += fmt::format(",\"{}\":", key);
    append_json_string(out, value);
  };
  if (const auto* key = std::get_if<Ask::Key>(&ask.how)) {
    out += R"({"how":"key")";
    text("key", key->key);
  } else if (const auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    out += fmt::format(R"({{"how":"intelligence","value":{})", level->value);
    if (level->bench) text("bench", *level->bench);
  } else {
    const auto& model = std::get<Ask::Model>(ask.how);
    out += R"({"how":"model")";
    if (model.provider) text("provider", *model.provider);
    text("model", model.model);
    text("effort", model.effort);
    out += model.fast ? R"(,"fast":true)" : R"(,"fast":false)";
  }
  out += '}';
}

std::expected<Pick, std::string> deserialize_pick(Json value) {
  Pick pick;
  if (auto ok = read_record<Pick>(pick, value, kPickShape, kPickFields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return pick;
}

Json pick_to_value(const Pick& pick) {
  return Json{{"provider", pick.provider},
              {"model", pick.model},
              {"effort", pick.effort},
              {"fast", pick.fast}};
}

}  // namespace parley
