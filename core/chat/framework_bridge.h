// The provider-framework and model-choice services the engine calls, in one place until
// those subsystems provide them: resolving an ask, classifying an error text, rendering a
// hand-off transcript, forgetting a cached login status, and making a test provider's runner.
// Temporary: each call forwards to its subsystem once that lands, and this file goes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/choose/ask.h"
#include "core/providers/provider.h"
#include "core/session/event.h"

namespace parley::framework {

// A Model ask is settled locally; the other kinds need the registry and get no answer here.
std::expected<Pick, std::string> resolve_ask(const Ask& ask, const std::vector<std::string>& names);

// One of "context_limit", "auth", "limit", "unavailable", "crash".
std::string classify_provider_error(std::string_view text);

// The header, a blank line and the transcript lines; empty when there are none.
std::string render_transcript_block(const std::vector<Event>& events, std::string_view header);

void forget_auth_status(std::string_view provider);

// The runner of a registered test provider, or null when `name` is none.
std::unique_ptr<ProviderRunner> make_test_runner(const std::string& name,
                                                 const std::string& session,
                                                 const RunnerOptions& options, EventSink sink);

}  // namespace parley::framework
