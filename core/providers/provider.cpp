#include "core/providers/provider.h"

#include <unistd.h>

#include <cstdlib>

#include "core/shared/text.h"

namespace parley {

RunnerOptions app_server_defaults() {
  RunnerOptions options;
  std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
  options.cwd = dir ? to_valid_utf8(dir.get()) : "/";
  options.disable_subagents = true;
  options.disable_mcp = true;
  return options;
}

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
