/*
 * Builds the default runner options and the empty limit records, converts a reported percentage to
 * a rounded fraction, and copies a runner's stored native id under its lock.
 */
#include "core/providers/provider.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "core/shared/text.h"

namespace parley {

RunnerOptions app_server_defaults() {
  RunnerOptions options;
  // getcwd allocates its own buffer here, which the unique_ptr frees; when the call fails the
  // pointer is null and the working directory falls back to "/".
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

Json used_from_percent(const Json* percent) {
  if (!percent || !percent->is_number()) return nullptr;
  // For example, 12.34567 percent gives 0.1234567, then 1234.567, which rounds to 1235 and becomes
  // 0.1235.
  double used = std::round(percent->get<double>() / 100 * 10000) / 10000;
  if (!std::isfinite(used)) return nullptr;
  return used;
}

std::string runner_native_id(std::mutex& lock, const std::string& stored) {
  std::lock_guard guard(lock);
  return stored;
}

}  // namespace parley
