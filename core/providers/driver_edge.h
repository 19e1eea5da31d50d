// What every agent driver does the same way at its edge with the agent's program, built once:
// tying a child's output and input to the session's sink, and deciding whether an id the
// agent reported can be kept.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/shared/process.h"

namespace parley {

// The longest native id (session, thread or conversation id) a driver keeps.
inline constexpr size_t kNativeIdMaxBytes = 256;

// Ties a per-session child to its session: its output readers read no more while the session's
// intake is full, and a write held up by a child that does not read gives up once the session
// is being stopped.
void bind_to_sink(SpawnSpec& spec, const EventSink& sink);

// Whether an id an agent gave can go wherever the driver puts it (an argument word, a part of
// a path, a JSON string): 1 to kNativeIdMaxBytes bytes of UTF-8 without control characters,
// not beginning with '-', holding no '/' or '\', and not "." or "..". The error says why not.
std::expected<void, std::string> check_native_id(std::string_view id);

// The report of an id that was not kept: an error of kind "parley" from `provider`, saying
// that `program` gave an id it cannot use, and why.
Event unusable_native_id_event(std::string_view provider, std::string_view program,
                               std::string_view why);

}  // namespace parley
