// What the Codex driver's tests share: the fake `codex` (tests/fakes) as a FakeAgent, whose
// app-servers a test stops at its end, with readers of the lines the fake received. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/providers/codex_app_server/app_server_table.h"
#include "core/providers/fake_agent.h"
#include "core/providers/test_recorder.h"
#include "core/shared/json.h"

namespace parley::testing {

class CodexTest : public ::testing::Test {
 protected:
  ~CodexTest() override { stop_every_app_server(); }

  // The scenario of the app-servers started from now on.
  void scenario(const std::string& words) { agent_.scenario(words); }

  // A FAKE_CODEX_* variable for the app-servers started from now on, until the end of the test.
  void fake_env(const std::string& name, const std::string& value) { agent_.set_env(name, value); }

  // Every line the fake app-servers received, in order, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const std::string& line : raw_lines_with("")) {
      if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
    }
    return out;
  }

  // The received requests of one method.
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> out;
    for (Json& message : received()) {
      if (json_text_member(message, "method") == method) out.push_back(std::move(message));
    }
    return out;
  }

  // Whether the fake app-servers have received a request of `method`.
  bool asked(const std::string& method) const { return !requests(method).empty(); }

  // The raw received lines that hold `text`.
  std::vector<std::string> raw_lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : agent_.log_lines()) {
      if (line.rfind("< ", 0) == 0 && line.find(text) != std::string::npos) {
        out.push_back(line.substr(2));
      }
    }
    return out;
  }

  // How many app-server processes were started.
  size_t starts() const {
    size_t n = 0;
    for (const std::string& line : agent_.log_lines()) n += line.rfind("start app-server", 0) == 0;
    return n;
  }

  std::string jail() const { return agent_ / "state/jails/codex"; }

  FakeAgent agent_{"codex"};  // its scratch directory holds home/, state/ and codex.log
};

}  // namespace parley::testing
