/*
 * Implements the providers, dial, account and test operations: each takes a parsed wire request
 * and returns either a JSON result or a one-line failure message. The test operation dispatches on
 * the request's what. Install registers test providers and seeds their choices. Knobs, reply,
 * state and fail act on one named provider's test state, which must already exist, as it does
 * after prepare. Dial runs the resolver once per intelligence level from 0 to 10 and keeps every
 * level that resolves. Account looks the provider up first, and answers status and limits from the
 * cached auth status.
 */
#include "daemon/provider_ops.h"

#include <fmt/format.h>

#include "core/choose/ask.h"
#include "core/choose/resolve.h"
#include "core/providers/auth_cache.h"
#include "core/providers/probe.h"
#include "core/providers/provider_lookup.h"
#include "core/providers/test_control.h"
#include "core/providers/test_provider.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

using Result = std::expected<Json, std::string>;

// The picks of `install`: the list under "picks", else under "rungs", else none.
std::expected<std::vector<Pick>, std::string> install_picks(const Json& value) {
  // "picks" wins over "rungs" when both are present. A non-object value, or an object with neither
  // key, yields an empty list rather than an error.
  const Json* listed = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("picks"); it != value.end()) {
      listed = &*it;
    } else if (auto rungs = value.find("rungs"); rungs != value.end()) {
      listed = &*rungs;
    }
  }
  std::vector<Pick> picks;
  if (!listed) return picks;
  // Only an array is accepted. A string "x" is refused as "bad picks: invalid type: string \"x\",
  // expected a sequence".
  if (!listed->is_array()) {
    return std::unexpected(fmt::format("bad picks: invalid type: {}, expected a sequence",
                                       json_kind_description(*listed)));
  }
  // The first element that fails to parse fails the whole list, with its message prefixed by "bad
  // picks: ".
  for (const Json& element : *listed) {
    auto pick = pick_from_value(element);
    if (!pick) return std::unexpected("bad picks: " + std::move(pick.error()));
    picks.push_back(std::move(*pick));
  }
  return picks;
}

Result test_install(const wire::Request& request) {
  // With no providers, or an empty list, a single provider named "test" is installed.
  std::vector<std::string> names = request.providers && !request.providers->empty()
                                       ? *request.providers
                                       : std::vector<std::string>{"test"};
  auto picks = install_picks(request.value);
  // Picks are checked before anything is registered, so a bad list leaves the test-provider tables
  // untouched.
  if (!picks) return std::unexpected(std::move(picks.error()));
  register_test_providers(names);
  // Seeding across all names uses the explicit picks when given. Otherwise a lone provider gets
  // its test_models list, and several providers get one "<name>-model" pick each, so a and b give
  // a-model and b-model.
  if (!picks->empty()) {
    seed_test_choices(names, *picks);
  } else if (names.size() == 1) {
    seed_test_choices(names, test_models(names.front()));
  } else {
    std::vector<Pick> one_each;
    for (const std::string& name : names) one_each.push_back(make_pick(name, name + "-model"));
    seed_test_choices(names, one_each);
  }
  // Each provider is then seeded on its own. It gets the picks naming it or, when none do, its
  // test_models list.
  for (const std::string& name : names) {
    std::vector<Pick> own;
    for (const Pick& pick : *picks) {
      if (pick.provider == name) own.push_back(pick);
    }
    seed_test_choices({name}, own.empty() ? test_models(name) : own);
  }
  return Json(names);
}

// The test provider's knobs, by the names the test operation reads and answers with.
struct KnobName {
  std::string_view name;
  bool TestKnobs::*knob;
};
// knobs_to_value and test_knobs_change both walk this table. A knob added here is therefore read
// and reported under the same name.
constexpr KnobName kKnobNames[] = {
    {"autoreply", &TestKnobs::autoreply},
    {"defer", &TestKnobs::defer},
    {"startable", &TestKnobs::startable},
    {"tunable", &TestKnobs::tunable},
};

Json knobs_to_value(const TestKnobs& knobs) {
  Json value = Json::object();
  for (const KnobName& each : kKnobNames) value[each.name] = knobs.*each.knob;
  return value;
}

Result test_knobs_change(TestProviderState& state, const Json& value) {
  TestKnobs knobs = test_knobs(state);
  if (value.is_object()) {
    for (const KnobName& each : kKnobNames) {
      // Only boolean entries change a knob. A missing key, or a non-boolean value such as "no",
      // leaves the current setting, and a non-object value changes nothing.
      if (auto it = value.find(each.name); it != value.end() && it->is_boolean()) {
        knobs.*each.knob = it->get<bool>();
      }
    }
  }
  set_test_knobs(state, knobs);
  // The reply reads the knobs back from the state after set_test_knobs, rather than echoing the
  // local copy.
  return knobs_to_value(test_knobs(state));
}

Result test_state_report(TestProviderState& state) {
  Json report = Json::object();
  report["heard"] = test_heard(state);
  report["resumed"] = test_resumed(state);
  report["retuned"] = test_retunes(state);
  report["sent"] = test_sent(state);
  report["up"] = test_state_up(state);
  return report;
}

Result test_failure(TestProviderState& state, const Json& value) {
  // A missing or non-string kind or error becomes an empty string.
  auto text = [&](const char* key) {
    if (!value.is_object()) return std::string();
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  bool ends = false;
  if (value.is_object()) {
    auto it = value.find("ends");
    // ends is true only for a boolean true. Absent, false or any other type gives false.
    ends = it != value.end() && it->is_boolean() && it->get<bool>();
  }
  test_fail(state, text("kind"), text("error"), ends);
  return Json(true);
}

}  // namespace

std::expected<Json, std::string> op_providers(const wire::Request& request) {
  return Json(probe_providers(request.providers));
}

std::expected<Json, std::string> op_dial(const wire::Request& request) {
  // An empty providers list counts as none given, so every probed provider is considered.
  std::vector<std::string> names =
      request.providers && !request.providers->empty() ? *request.providers : probe_providers();
  Json dial = Json::object();
  std::optional<std::string> first_failure;
  // Each level from 0 through 10 resolves on its own. A level that fails is left out of the
  // result, and only the first failure's message is kept.
  for (int64_t level = 0; level <= 10; ++level) {
    auto pick = resolve_ask(Ask{Ask::Intelligence{level, std::nullopt}}, names);
    if (pick) {
      dial[std::to_string(level)] = pick_to_value(*pick);
    } else if (!first_failure) {
      first_failure = std::move(pick.error());
    }
  }
  // The operation fails only when no level resolved. It then reports that first failure, or a
  // fixed message if there was none.
  if (dial.empty()) return std::unexpected(first_failure.value_or("no providers are available"));
  return dial;
}

std::expected<Json, std::string> op_account(const wire::Request& request) {
  namespace keys = wire_keys;
  if (!request.provider) {
    return std::unexpected(fmt::format("{} needs a provider", keys::kOpAccount));
  }
  const std::string& name = *request.provider;
  auto account = provider_by_name(name);
  if (!account) return std::unexpected(fmt::format("no provider {}", name));
  // Without a what, the account answers with its cached auth status.
  std::string what = request.what.value_or(std::string(keys::kAccountAuthStatus));
  if (what == keys::kAccountAuthStatus) return Json(auth_status_cached(name));
  if (what == keys::kAccountInstalled) return Json(account->installed());
  if (what == keys::kAccountLimits) {
    AuthStatus status = auth_status_cached(name);
    // Limits are fetched only for a provider whose cached status is authenticated. Otherwise the
    // result is the unauthenticated marker as a string.
    if (status != kAuthenticated) return Json(std::string(kUnauthenticated));
    return account->limits();
  }
  if (what == keys::kAccountStartAuth) return Json(account->start_auth());
  if (what == keys::kAccountFinishAuth)
    return Json(account->finish_auth(request.text.value_or("")));
  if (what == keys::kAccountForget) {
    forget_auth_status(name);
    return Json(true);
  }
  return std::unexpected(fmt::format("nothing called {} to ask an account", what));
}

std::expected<Json, std::string> op_test(const wire::Request& request) {
  // what defaults to install, so a bare test request installs the default provider.
  std::string what = request.what.value_or("install");
  if (what == "install") return test_install(request);
  if (what == "installed") return Json(registered_test_names());
  if (what == "forget_all") {
    forget_all_test_providers();
    return Json(true);
  }
  if (what == "prepare") {
    // prepare calls test_state_for, after which find_test_state finds that provider for the
    // commands below.
    if (!request.provider) return std::unexpected(std::string("prepare needs a provider"));
    test_state_for(*request.provider);
    return Json(true);
  }
  // Every remaining command needs a provider with existing test state. An unknown what is only
  // reported after both checks pass.
  if (!request.provider) return std::unexpected(std::string("that needs a provider"));
  auto state = find_test_state(*request.provider);
  if (!state) {
    return std::unexpected(fmt::format("no test provider called {} is running", *request.provider));
  }
  if (what == "knobs") return test_knobs_change(*state, request.value);
  if (what == "reply") {
    test_reply(*state, request.text.value_or(""));
    return Json(true);
  }
  if (what == "state") return test_state_report(*state);
  if (what == "fail") return test_failure(*state, request.value);
  return std::unexpected(fmt::format("nothing called {} to do to a test provider", what));
}

}  // namespace parley
