#include "core/providers/provider.h"

namespace parley {

LimitWindow empty_limit_window() {
  return Json{{"used", nullptr}, {"reset", nullptr}};
}

LimitsReport empty_limits_report() {
  return LimitsReport{{"5h", empty_limit_window()}, {"7d", empty_limit_window()}};
}

std::string runner_native_id(std::mutex& lock, const std::string& stored) {
  std::lock_guard guard(lock);
  return stored;
}

}  // namespace parley
