// The authentication-status cache: each provider's last login answer, kept for a short time
// because asking an agent runs its program or a request to it and can take tens of seconds.
// A logged-in answer serves for 600 s, any other answer for 10 s; stale entries stay until
// replaced or forgotten. The lock is held only for map access, never while an agent is asked:
// a slow agent delays no other provider, and two concurrent misses may both ask (the later
// store wins).
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/providers/provider.h"
#include "core/shared/wall_clock.h"

namespace parley {

inline constexpr double kAuthenticatedLifetime = 600;  // seconds
inline constexpr double kOtherStatusLifetime = 10;     // seconds

class AuthStatusCache {
 public:
  // Asks the provider itself; never fails.
  using Question = std::function<AuthStatus(const std::string& id)>;

  AuthStatusCache(WallClock clock, Question ask) : clock_(std::move(clock)), ask_(std::move(ask)) {}
  AuthStatusCache(const AuthStatusCache&) = delete;
  AuthStatusCache& operator=(const AuthStatusCache&) = delete;

  // The fresh cached answer, else the provider's answer, stored with the time it came back.
  AuthStatus status(const std::string& id);
  // Drops the id's entry: the next status asks again.
  void forget(std::string_view id);
  // Seconds since the oldest stored answer; none while nothing is stored.
  std::optional<double> oldest_age() const;

 private:
  struct Entry {
    AuthStatus status;
    double answered_at = 0;  // seconds since the epoch
  };

  const WallClock clock_;
  const Question ask_;
  mutable std::shared_mutex lock_;  // guards entries_; never held while asking
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache, asking through provider_by_name ("unauthenticated" for an id that
// names no provider) on the real-time clock.
AuthStatus auth_status_cached(const std::string& id);
void forget_auth_status(std::string_view id);
std::optional<double> oldest_auth_status_age();

}  // namespace parley
