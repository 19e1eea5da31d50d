#include "core/providers/probe.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/providers/provider_lookup.h"
#include "core/providers/test_provider.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;

// An account whose answers and delays the test sets; it records what it was asked.
class FakeAccount final : public ProviderAccount {
 public:
  FakeAccount(std::string name, bool installed, bool logged_in,
              std::chrono::milliseconds delay = 0ms)
      : name_(std::move(name)), installed_(installed), logged_in_(logged_in), delay_(delay) {}

  std::string name() const override { return name_; }
  std::string program() const override { return "fake"; }
  bool installed() override { return installed_; }
  AuthStatus auth_status() override {
    std::this_thread::sleep_for(delay_);
    ++asked;
    return logged_in_ ? "authenticated" : "unauthenticated";
  }
  std::string start_auth() override { return ""; }
  AuthStatus finish_auth(const std::string&) override { return ""; }
  LimitsReport limits() override { return empty_limits_report(); }

  std::atomic<int> asked{0};

 private:
  std::string name_;
  bool installed_, logged_in_;
  std::chrono::milliseconds delay_;
};

struct FakeProviders {
  std::map<std::string, std::shared_ptr<FakeAccount>> accounts;
  std::mutex order_lock;
  std::vector<std::string> answered;               // in the order the answers arrived
  std::pair<std::string, std::string> hold_until;  // the first answers after the second

  void add(std::string id, bool installed, bool logged_in, std::chrono::milliseconds delay = 0ms) {
    accounts[id] = std::make_shared<FakeAccount>(id, installed, logged_in, delay);
  }

  ProbeServices services() {
    return {[this](const std::string& id) -> std::shared_ptr<ProviderAccount> {
              auto it = accounts.find(id);
              return it == accounts.end() ? nullptr : it->second;
            },
            [this](const std::string& id) {
              if (id == "throws") throw std::runtime_error("boom");
              if (id == hold_until.first) {
                testing::eventually([&] {
                  std::lock_guard guard(order_lock);
                  return std::ranges::find(answered, hold_until.second) != answered.end();
                });
              }
              bool yes = accounts.at(id)->auth_status() == "authenticated";
              std::lock_guard guard(order_lock);
              answered.push_back(id);
              return std::pair{yes, id};
            }};
  }
};

TEST(ProbeCandidates, AsksInParallelAndAnswersInCandidateOrder) {
  FakeProviders fakes;
  fakes.add("a", true, true);
  fakes.add("b", true, true, 50ms);
  fakes.add("c", true, false, 20ms);
  fakes.add("d", true, true, 10ms);
  // "a" answers only after "d" has: asked one after another, "a" would give up waiting and
  // answer first.
  fakes.hold_until = {"a", "d"};
  auto result = probe_candidates({"a", "b", "c", "d"}, fakes.services());
  EXPECT_EQ(result, (std::vector<std::string>{"a", "b", "d"}));
  ASSERT_EQ(fakes.answered.size(), 4u);
  auto position = [&](const char* id) { return std::ranges::find(fakes.answered, id); };
  EXPECT_GT(position("a"), position("d"));
}

TEST(ProbeCandidates, SkipsWhatIsNotInstalledOrUnknownAndSurvivesAThrow) {
  FakeProviders fakes;
  fakes.add("missing", false, true);
  fakes.add("throws", true, true);
  fakes.add("ok", true, true);
  auto result = probe_candidates({"unknown", "missing", "throws", "ok"}, fakes.services());
  EXPECT_EQ(result, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(fakes.accounts["missing"]->asked, 0);  // never asked for its login
  EXPECT_TRUE(probe_candidates({}, fakes.services()).empty());
}

TEST(ProbeProviders, ListsTestProvidersAfterTheBuiltInsOnce) {
  // A login shell that fails at once: a program search that misses costs no real capture.
  testing::ScopedEnv shell("SHELL", "/bin/false");
  register_test_providers({"zeta", "alpha", "codex-app-server"});
  EXPECT_EQ(probe_one_provider("alpha"), (std::pair<bool, std::string>{true, "alpha"}));
  EXPECT_EQ(probe_one_provider("nobody"), (std::pair<bool, std::string>{false, "nobody"}));
  auto keep = std::vector<std::string>{"zeta", "nobody"};
  EXPECT_EQ(probe_providers(keep), (std::vector<std::string>{"zeta"}));
  EXPECT_TRUE(probe_providers(std::vector<std::string>{}).empty());
  auto all = probe_providers();
  // The built-ins appear only if this machine has them installed and logged in; the test
  // providers follow them in byte order, and "codex-app-server" is never a test provider.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"alpha", "zeta"}));
  forget_all_test_providers();
}

TEST(ProviderByName, BuiltInsFirstThenRegisteredTestProviders) {
  register_test_providers({"claude-code-cli", "mine"});
  EXPECT_EQ(provider_by_name("claude-code-cli")->program(), "claude");
  EXPECT_EQ(provider_by_name("codex-app-server")->program(), "codex");
  EXPECT_EQ(provider_by_name("antigravity-cli")->program(), "agy");
  auto mine = provider_by_name("mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name(), "mine");
  EXPECT_EQ(mine->program(), "python3");
  EXPECT_NE(provider_by_name("mine"), mine);  // every call makes a new account
  EXPECT_FALSE(provider_by_name("Mine"));
  EXPECT_FALSE(provider_by_name("claude-code-cli "));
  forget_all_test_providers();
  EXPECT_FALSE(provider_by_name("mine"));
}

}  // namespace
}  // namespace parley
