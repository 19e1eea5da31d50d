/*
 * Maps a setting name and a JSON value to a session Setting. parse_setting chooses a parser by
 * exact name, and each parser checks the JSON type and returns a fixed refusal when it is wrong.
 * parse_setting_list applies this to each item of a list. It stops at the first item that lacks a
 * text what or fails to parse.
 */
#include "daemon/setting_request.h"

#include <fmt/format.h>

#include "core/chat/session_loading.h"
#include "core/session/session_meta.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

// This parser is reached only for the two prompt names and cwd, so any name that is not a prompt
// name becomes Cwd. A non-text value is echoed through dump_json, giving messages such as "that
// takes text, not 42".
std::expected<Setting, std::string> text_setting(std::string_view what, const Json& value) {
  if (!value.is_string()) {
    return std::unexpected(fmt::format("that takes text, not {}", dump_json(value)));
  }
  std::string text = value.get<std::string>();
  if (what == keys::kSettingSystemPrompt) return Setting{Setting::SystemPrompt{std::move(text)}};
  if (what == keys::kSettingAppendSystemPrompt) {
    return Setting{Setting::AppendSystemPrompt{std::move(text)}};
  }
  return Setting{Setting::Cwd{std::move(text)}};
}

// This parser is reached for subagents, mcp and autoremove, and the last branch serves autoremove.
// Only JSON booleans pass, so "true" as text, or 1, is refused.
std::expected<Setting, std::string> switch_setting(std::string_view what, const Json& value) {
  if (!value.is_boolean()) return std::unexpected(std::string("that takes true or false"));
  bool on = value.get<bool>();
  if (what == keys::kSettingSubagents) return Setting{Setting::Subagents{on}};
  if (what == keys::kSettingMcp) return Setting{Setting::Mcp{on}};
  return Setting{Setting::Autoremove{on}};
}

std::expected<Setting, std::string> model_setting(const Json& value) {
  // A whole number such as 7 or -1 becomes an intelligence level with no further constraint.
  // Anything else, including 7.0, goes to ask_from_value, and its error is appended to the
  // refusal.
  if (json_is_i64(value)) {
    return Setting{Setting::Model{Ask{Ask::Intelligence{value.get<int64_t>(), std::nullopt}}}};
  }
  auto ask = ask_from_value(value);
  if (!ask) {
    return std::unexpected(
        fmt::format("{} takes a number, a key, or a model: {}", keys::kSettingModel, ask.error()));
  }
  return Setting{Setting::Model{std::move(*ask)}};
}

std::expected<Setting, std::string> providers_setting(const Json& value) {
  std::string refusal = "that takes a list of names";
  // Every element must be text. Order and duplicates are kept, and an empty list is accepted.
  if (!value.is_array()) return std::unexpected(refusal);
  std::vector<std::string> names;
  for (const Json& name : value) {
    if (!name.is_string()) return std::unexpected(refusal);
    names.push_back(name.get<std::string>());
  }
  return Setting{Setting::ActiveProviders{std::move(names)}};
}

std::expected<Setting, std::string> recovery_setting(const Json& value) {
  std::string refusal =
      fmt::format("{} takes an object of recovery texts", keys::kSettingContextRecovery);
  if (!value.is_object()) return std::unexpected(std::move(refusal));
  // Fields absent from the object keep their default recovery texts. A wrongly typed field appends
  // its message to the refusal.
  auto texts = context_recovery_from_value(value, default_recovery_texts());
  if (!texts) return std::unexpected(refusal + ": " + std::move(texts.error()));
  return Setting{Setting::ContextRecovery{std::move(*texts)}};
}

}  // namespace

std::expected<Setting, std::string> parse_setting(std::string_view what, const Json& value) {
  if (what == keys::kSettingProviders) return providers_setting(value);
  // model and intelligence parse the same way into a Model setting.
  if (what == keys::kSettingModel || what == keys::kSettingIntelligence) {
    return model_setting(value);
  }
  if (what == keys::kSettingSystemPrompt || what == keys::kSettingAppendSystemPrompt ||
      what == keys::kSettingCwd) {
    return text_setting(what, value);
  }
  if (what == keys::kSettingSubagents || what == keys::kSettingMcp ||
      what == keys::kSettingAutoremove) {
    return switch_setting(what, value);
  }
  if (what == keys::kSettingContextRecovery) return recovery_setting(value);
  return std::unexpected(fmt::format("nothing called {} can be set", what));
}

std::expected<std::vector<Setting>, std::string> parse_setting_list(const Json::array_t& items) {
  std::vector<Setting> settings;
  for (const Json& item : items) {
    const Json* what = nullptr;
    if (item.is_object()) {
      // A non-object item, a missing what and a non-string what all give the same refusal.
      if (auto it = item.find(keys::kWhat); it != item.end() && it->is_string()) what = &*it;
    }
    if (!what) return std::unexpected(fmt::format("a setting needs a `{}`", keys::kWhat));
    auto value = item.find(keys::kValue);
    auto setting =
        parse_setting(what->get_ref<const std::string&>(), value == item.end() ? Json() : *value);
    if (!setting) return std::unexpected(std::move(setting.error()));
    settings.push_back(std::move(*setting));
  }
  return settings;
}

}  // namespace parley
