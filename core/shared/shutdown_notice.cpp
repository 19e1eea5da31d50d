#include "core/shared/shutdown_notice.h"

#include <fmt/format.h>

namespace parley {
namespace {

std::atomic<bool> notice{false};
// The steady clock's count at the first notice; 0 before it. Set before the flag, so that
// whoever sees the notice finds its time.
std::atomic<std::chrono::steady_clock::rep> noticed_at{0};

}  // namespace

void give_shutdown_notice() {
  std::chrono::steady_clock::rep unset = 0;
  noticed_at.compare_exchange_strong(
      unset, std::max<std::chrono::steady_clock::rep>(
                 1, std::chrono::steady_clock::now().time_since_epoch().count()));
  notice.store(true);
}

std::optional<std::chrono::steady_clock::time_point> shutdown_noticed_at() {
  const std::chrono::steady_clock::rep at = noticed_at.load();
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

bool shutdown_noticed() {
  return notice.load();
}

const std::atomic<bool>& shutdown_notice() {
  return notice;
}

void withdraw_shutdown_notice() {
  notice.store(false);
  noticed_at.store(0);
}

std::string given_up_for_shutdown(std::string_view what) {
  return fmt::format("{} was given up: {}", what, kShuttingDown);
}

}  // namespace parley
