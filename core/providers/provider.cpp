#include "core/providers/provider.h"

namespace parley {

LimitWindow empty_limit_window() {
  return Json{{"used", nullptr}, {"reset", nullptr}};
}

std::string runner_native_id(std::mutex& lock, const std::string& stored) {
  std::lock_guard guard(lock);
  return stored;
}

}  // namespace parley
