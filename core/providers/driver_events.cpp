/*
 * Builds driver events stamped with provider, model and native id, and reads JSON members only in
 * their expected type. Each builder makes a bare event and passes it through stamp_onto. The error
 * builders choose the kind either directly or by classifying the agent's words.
 */
#include "core/providers/driver_events.h"

#include "core/providers/error_classifier.h"

namespace parley {
namespace {

Event stamp_onto(Event event, const EventStamp& stamp) {
  event.provider = std::string(stamp.agent.provider);
  event.model = std::string(stamp.model);
  // An empty native id adds nothing, so `native` gains no member with an empty value.
  if (!stamp.native_id.empty()) event.native[std::string(stamp.native_key)] = stamp.native_id;
  return event;
}

}  // namespace

Event stamped_event(const EventStamp& stamp, std::string_view type) {
  return stamp_onto(new_event(type), stamp);
}

Event stamped_error(const EventStamp& stamp, ProviderErrorKind kind, std::string message) {
  return stamp_onto(error_event(kind, std::move(message)), stamp);
}

Event classified_error(const EventStamp& stamp, std::string message, std::string_view evidence) {
  // Evidence is appended after a space and used only for classification; the event keeps just the
  // message.
  ProviderErrorKind kind = evidence.empty()
                               ? classify_provider_error(message)
                               : classify_provider_error(message + " " + std::string(evidence));
  return stamped_error(stamp, kind, std::move(message));
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  // The result points into `value` and is valid only while `value` lives and is not changed.
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string string_member_or_empty(const Json& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  return text ? *text : std::string();
}

bool true_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  return found && found->is_boolean() && found->get<bool>();
}

const Json* given_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  // A JSON null is treated the same as a missing member.
  return found && !found->is_null() ? found : nullptr;
}

}  // namespace parley
