// The fixture of the driver's tests that run the fake claude (tests/fakes/fake_claude.cpp):
// a FakeAgent, whose home is also the working directory of the runners, and the fake's log of
// how it was started and what it read. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/providers/fake_agent.h"
#include "core/shared/json.h"

namespace parley::testing {

class FakeClaudeTest : public ::testing::Test {
 protected:
  // One JSON value per line the fake wrote to its log: {"argv", "cwd", "env"} when it
  // started, {"stdin": line} for every line it read.
  std::vector<Json> logged() const { return agent_.log_records(); }

  // The home (HOME, and the runners' working directory), or a path in it.
  std::string home() const { return agent_.home(); }
  std::string home(const std::string& name) const { return agent_.home() + "/" + name; }

  FakeAgent agent_{"claude"};
};

}  // namespace parley::testing
