#include "core/shared/shutdown_notice.h"

#include <fmt/format.h>

namespace parley {
namespace {

std::atomic<bool> notice{false};

}  // namespace

void give_shutdown_notice() {
  notice.store(true);
}

bool shutdown_noticed() {
  return notice.load();
}

const std::atomic<bool>& shutdown_notice() {
  return notice;
}

void withdraw_shutdown_notice() {
  notice.store(false);
}

std::string given_up_for_shutdown(std::string_view what) {
  return fmt::format("{} was given up: the parley daemon is shutting down", what);
}

}  // namespace parley
