// The fixture of the driver's tests that run the fake claude (tests/fakes/fake_claude.cpp,
// built as <build>/fakes/claude): a PATH on which it is the only claude, a fresh HOME, a login
// shell that fails at once (nothing of this machine's own environment takes part), and the
// fake's log of how it was started and what it read. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/shared/json.h"
#include "core/shared/login_env.h"
#include "core/shared/test_support.h"

namespace parley::testing {

class FakeClaudeTest : public ::testing::Test {
 protected:
  FakeClaudeTest()
      : path_("PATH", (std::string(PARLEY_BUILD_DIR) + "/fakes:/usr/bin:/bin").c_str()),
        shell_("SHELL", "/bin/false"),
        home_env_("HOME", home_.path().c_str()),
        config_("CLAUDE_CONFIG_DIR", nullptr),
        log_env_("FAKE_CLAUDE_LOG", (home_ / "fake.log").c_str()) {
    reset_login_env_for_testing();
  }
  ~FakeClaudeTest() override { reset_login_env_for_testing(); }

  // One JSON value per line the fake wrote to its log: {"argv", "cwd", "env"} when it
  // started, {"stdin": line} for every line it read.
  std::vector<Json> logged() const {
    std::vector<Json> out;
    std::ifstream in(home_ / "fake.log");
    for (std::string line; std::getline(in, line);) {
      if (auto value = parse_json(line)) out.push_back(std::move(*value));
    }
    return out;
  }

  TempDir home_;

 private:
  ScopedEnv path_;
  ScopedEnv shell_;
  ScopedEnv home_env_;
  ScopedEnv config_;
  ScopedEnv log_env_;
};

}  // namespace parley::testing
