#include "core/providers/probe.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "core/providers/auth_cache.h"
#include "core/providers/drivers.h"
#include "core/providers/provider_lookup.h"
#include "core/providers/test_provider.h"

namespace parley {
namespace {

// One question on its own thread; the answer slot stays empty when the body throws.
struct Question {
  std::string id;
  std::optional<bool> answer;
  std::thread thread;
};

void ask_into(Question& q, const ProbeServices& services) {
  try {
    q.answer = services.ask(q.id).first;
  } catch (...) {
    // An abnormal end contributes nothing.
  }
}

}  // namespace

std::pair<bool, std::string> probe_one_provider(const std::string& id) {
  return {auth_status_cached(id) == kAuthenticated, id};
}

std::vector<std::string> probe_candidates(const std::vector<std::string>& candidates,
                                          const ProbeServices& services) {
  std::vector<Question> questions;
  for (const std::string& id : candidates) {
    try {
      auto account = services.lookup(id);
      if (account && account->installed()) questions.push_back({id, std::nullopt, {}});
    } catch (...) {
      // An account that throws counts as not installed.
    }
  }
  // The vector is not resized from here on: each thread holds a reference into it.
  for (Question& q : questions) {
    try {
      q.thread = std::thread(ask_into, std::ref(q), std::cref(services));
    } catch (...) {
      ask_into(q, services);  // no thread to be had: ask on the calling thread instead
    }
  }
  std::vector<std::string> result;
  for (Question& q : questions) {
    if (q.thread.joinable()) q.thread.join();
    if (q.answer.value_or(false)) result.push_back(q.id);
  }
  return result;
}

std::vector<std::string> probe_providers(const std::optional<std::vector<std::string>>& keep) {
  std::vector<std::string> candidates;
  for (const DriverEntry& driver : driver_table()) {
    candidates.emplace_back(driver.agent.provider);
  }
  for (std::string& name : registered_test_names()) {
    if (!is_driver_id(name)) candidates.push_back(std::move(name));
  }
  if (keep) {
    std::erase_if(candidates, [&](const std::string& id) {
      return std::ranges::find(*keep, id) == keep->end();
    });
  }
  return probe_candidates(candidates, {provider_by_name, probe_one_provider});
}

}  // namespace parley
