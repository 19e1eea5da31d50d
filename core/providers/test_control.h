// The operations behind the daemon's `test` operation on a test provider's shared state:
// switch its knobs, script a reply or a failure, inspect what it received; and the two that
// prepare model choices for test providers, so that a session asking for an intelligence level
// resolves to a test model without the registry. Run on the daemon's request workers, at the
// same time as the session thread that drives the same provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/choose/ask.h"
#include "core/providers/test_provider.h"

namespace parley {

// The ttl of seeded choices: about 31.7 years, fresh for any test.
inline constexpr double kSeededChoiceTtl = 1e9;

// A scripted answer: a "text" event, then an "end" with "stop" = "complete".
void test_reply(TestProviderState& state, const std::string& text);
// A scripted failure: an "error" event of `kind` ("crash" when empty) with `message`
// ("{kind} from {name}" when empty), then a bare "end" when `ends`.
void test_fail(TestProviderState& state, const std::string& kind, const std::string& message,
               bool ends);

// Inspection, each read under the state lock. test_knobs, set_test_knobs and test_heard are
// in test_provider.h.
std::vector<std::string> test_sent(TestProviderState& state);
bool test_resumed(TestProviderState& state);
uint64_t test_retunes(TestProviderState& state);
bool test_state_up(TestProviderState& state);

// A pick of that provider and model, with no effort and fast off.
Pick make_pick(std::string provider, std::string model);

// The eleven picks "{name}-model-0" to "{name}-model-10" of provider `name`.
std::vector<Pick> test_models(const std::string& name);

// For each level 0 to 10, stores under the cache key of that intelligence level (no bench) for
// `names` the pick at round((10 - level) * (count - 1) / 10): the first pick serves level 10,
// the last level 0. Nothing for no picks; failures of the store are silent.
void seed_test_choices(const std::vector<std::string>& names, const std::vector<Pick>& picks);

}  // namespace parley
