/*
 * Caches each provider's login status for the whole process. status serves a stored answer while
 * it is younger than its lifetime; otherwise it asks with no lock held and stores the answer with
 * the clock's time. forget drops an entry, and oldest_age reports the age of the oldest stored
 * answer. The free functions all go through one instance that is never destroyed.
 */
#include "core/providers/auth_cache.h"

#include <algorithm>
#include <mutex>

#include "core/providers/provider_lookup.h"

namespace parley {
namespace {

double lifetime(const AuthStatus& status) {
  return status == kAuthenticated ? kAuthenticatedLifetime : kOtherStatusLifetime;
}

AuthStatus ask_provider(const std::string& id) {
  auto account = provider_by_name(id);
  // An id that names no provider counts as unauthenticated, so that answer is kept only 10 s.
  return account ? account->auth_status() : AuthStatus(kUnauthenticated);
}

// Never destroyed: probe threads and the reaper may still ask while the process exits.
AuthStatusCache& process_cache() {
  static auto* cache = new AuthStatusCache(wall_clock_seconds, ask_provider);
  return *cache;
}

}  // namespace

AuthStatus AuthStatusCache::status(const std::string& id) {
  {
    std::shared_lock guard(lock_);
    auto it = entries_.find(id);
    // An entry is fresh while its lifetime exceeds its age. An authenticated answer given 599 s
    // ago is reused, but at 600 s the provider is asked again.
    if (it != entries_.end() && lifetime(it->second.status) > clock_() - it->second.answered_at) {
      return it->second.status;
    }
  }
  AuthStatus answer = ask_(id);
  std::unique_lock guard(lock_);
  entries_[id] = Entry{answer, clock_()};
  return answer;
}

void AuthStatusCache::forget(std::string_view id) {
  std::unique_lock guard(lock_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::optional<double> AuthStatusCache::oldest_age() const {
  std::shared_lock guard(lock_);
  if (entries_.empty()) return std::nullopt;
  // The smallest answered_at is the oldest answer. The map must not be empty here, and the check
  // above ensures that.
  double oldest =
      std::ranges::min(entries_ | std::views::values, {}, &Entry::answered_at).answered_at;
  return clock_() - oldest;
}

AuthStatus auth_status_cached(const std::string& id) {
  return process_cache().status(id);
}

void forget_auth_status(std::string_view id) {
  process_cache().forget(id);
}

std::optional<double> oldest_auth_status_age() {
  return process_cache().oldest_age();
}

}  // namespace parley
