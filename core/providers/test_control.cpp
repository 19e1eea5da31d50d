/*
 * Carries out the daemon's test-control operations on one test provider's shared state. Scripted
 * replies and failures go out through test_emit, so they carry the state's name and current model
 * and reach whatever sink the last runner installed; with no runner yet they are dropped. The
 * inspectors copy one field each under the state lock. The seeding pair writes one pick per
 * intelligence level 0 to 10 into the choose cache, spreading the given picks from the last (level
 * 0) to the first (level 10).
 */
#include "core/providers/test_control.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/choose/choose_cache.h"
#include "core/choose/resolve.h"

namespace parley {

// Emits the same text-then-end pair that an autoreplied send ends with, without the thinking and
// tool events before it.
void test_reply(TestProviderState& state, const std::string& text) {
  Event answer = new_event(kEventText);
  answer.text = text;
  test_emit(state, std::move(answer));
  test_emit(state, set_extra_text(new_event(kEventEnd), "stop", "complete"));
}

void test_fail(TestProviderState& state, const std::string& kind, const std::string& message,
               bool ends) {
  // The default message is built from k rather than kind, so an empty kind and an empty message on
  // provider "t" give kind "crash" and "crash from t".
  std::string k = kind.empty() ? std::string(error_kind_name(ProviderErrorKind::Crash)) : kind;
  std::string m = message.empty() ? fmt::format("{} from {}", k, state.name) : message;
  test_emit(state, error_event(k, std::move(m)));
  if (ends) test_emit(state, new_event(kEventEnd));
}

// Returns a copy, so the caller reads it with no lock held while the session thread keeps
// appending.
std::vector<std::string> test_sent(TestProviderState& state) {
  std::lock_guard guard(state.state_lock);
  return state.sent;
}

bool test_resumed(TestProviderState& state) {
  std::lock_guard guard(state.state_lock);
  return state.resumed;
}

uint64_t test_retunes(TestProviderState& state) {
  std::lock_guard guard(state.state_lock);
  return state.retuned;
}

bool test_state_up(TestProviderState& state) {
  std::lock_guard guard(state.state_lock);
  return state.up;
}

Pick make_pick(std::string provider, std::string model) {
  return Pick{std::move(provider), std::move(model), "", false};
}

std::vector<Pick> test_models(const std::string& name) {
  std::vector<Pick> picks;
  for (int i = 0; i <= 10; ++i)
    picks.push_back(make_pick(name, fmt::format("{}-model-{}", name, i)));
  return picks;
}

void seed_test_choices(const std::vector<std::string>& names, const std::vector<Pick>& picks) {
  if (picks.empty()) return;
  // Worked cases: 4 picks give last = 3, so level 1 gives x = 2.7 and index 3, and level 8 gives x
  // = 0.6 and index 1. With 2 picks, level 5 gives x = 0.5, and llround rounds the half away from
  // zero to index 1.
  const double last = static_cast<double>(picks.size() - 1);
  for (int64_t level = 0; level <= 10; ++level) {
    double x = static_cast<double>(10 - level) * last / 10.0;
    auto index = std::min(static_cast<size_t>(std::llround(x)), picks.size() - 1);
    Ask ask{Ask::Intelligence{level, std::nullopt}};
    store_pick(choose_cache_key(ask, names), picks[index], kSeededChoiceTtl);
  }
}

}  // namespace parley
