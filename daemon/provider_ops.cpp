#include "daemon/provider_ops.h"

#include <fmt/format.h>

namespace parley {
namespace {

// Until the provider framework lands these operations answer that they cannot serve yet.
std::unexpected<std::string> not_yet(const wire::Request& request) {
  return std::unexpected(
      fmt::format("{} is not available until the provider framework exists", request.op));
}

}  // namespace

std::expected<Json, std::string> op_providers(const wire::Request& request) {
  return not_yet(request);
}
std::expected<Json, std::string> op_dial(const wire::Request& request) {
  return not_yet(request);
}
std::expected<Json, std::string> op_account(const wire::Request& request) {
  return not_yet(request);
}
std::expected<Json, std::string> op_test(const wire::Request& request) {
  return not_yet(request);
}

std::vector<std::string> probe_all_providers() {
  return {};
}

std::optional<double> oldest_auth_status_time() {
  return std::nullopt;
}

}  // namespace parley
