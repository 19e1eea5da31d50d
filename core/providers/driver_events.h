// The events a driver builds from what its agent says, built once for every driver: each
// stamped with the provider, the model of the moment and the agent's own conversation id; an
// agent's failure as an error classified from its words; and the readers of the JSON members
// an agent's lines carry. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/providers/driver_edge.h"
#include "core/session/event.h"
#include "core/shared/json.h"

namespace parley {

// An event a driver has built, with what it tells the engine beside it.
struct NotedEvent {
  NotedEvent(Event built, EventNote told = {}) : event(std::move(built)), note(told) {}
  Event event;
  EventNote note;
};

// What a driver stamps on an event it builds: the agent's provider, the model (left empty
// when not given), and the agent's own id of the conversation under the agent's own key of
// `native` (left out while the id is empty). A view: what it names must outlive it.
struct EventStamp {
  AgentName agent;
  std::string_view model;
  std::string_view native_key;
  std::string_view native_id;
};

// A new event of `type` with the stamp.
Event stamped_event(const EventStamp& stamp, std::string_view type);

// A new "error" event of `kind` with the message and the stamp.
Event stamped_error(const EventStamp& stamp, ProviderErrorKind kind, std::string message);

// The error event of an agent's failure: its kind classified from the message together with
// `evidence` (more of the agent's words about it, such as its error details as JSON text).
Event classified_error(const EventStamp& stamp, std::string message,
                       std::string_view evidence = {});

// The readers of an agent's members. Each takes the member only in the type the agent gives
// it; a value that is not an object, a missing member or one of another type is absent.

// The member when it is a string (a reference into `value`); null otherwise.
const std::string* string_member(const Json& value, std::string_view key);
// The member when it is a string, else the empty text.
std::string string_member_or_empty(const Json& value, std::string_view key);
// Whether the member is the boolean true.
bool true_member(const Json& value, std::string_view key);
// The member when it is present and not null; null otherwise.
const Json* given_member(const Json& value, std::string_view key);

}  // namespace parley
