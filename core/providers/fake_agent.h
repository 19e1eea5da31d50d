// For the drivers' tests: one fake agent program (tests/fakes/fake_NAME.cpp, built as
// <build>/fakes/NAME) as the only program of its name on the PATH, in a world of its own: a
// scratch directory with a fresh HOME ("home") and state directory ("state"), a login shell
// that fails at once (nothing of this machine's own environment takes part), and the fake's
// switches. Every fake reads FAKE_<NAME>_LOG (the file it logs to), FAKE_<NAME>_DIR (the
// scratch directory) and FAKE_<NAME>_SCENARIO (its words), as far as it has use for them.
// Everything it sets is restored when it goes. Test code only; one at a time per process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/shared/json.h"
#include "core/shared/login_env.h"
#include "core/shared/test_support.h"

namespace parley::testing {

class FakeAgent {
 public:
  explicit FakeAgent(const std::string& program, const std::string& scenario = "")
      : program_(program), prefix_("FAKE_" + upper(program) + "_") {
    std::string bin = dir_ / "bin";
    ::mkdir(bin.c_str(), 0700);
    ::mkdir(home().c_str(), 0700);
    [[maybe_unused]] int linked =
        ::symlink((std::string(PARLEY_BUILD_DIR) + "/fakes/" + program).c_str(),
                  (bin + "/" + program).c_str());
    set_env("PATH", bin + ":/usr/bin:/bin");
    set_env("SHELL", "/bin/false");
    set_env("HOME", home());
    set_env("PARLEY_HOME", dir_ / "state");
    unset_env("CLAUDE_CONFIG_DIR");
    set_env(prefix_ + "LOG", log_path());
    set_env(prefix_ + "DIR", dir());
    set_env(prefix_ + "SCENARIO", scenario);
    reset_login_env_for_testing();
    ignore_sigpipe();
  }
  ~FakeAgent() {
    while (!envs_.empty()) envs_.pop_back();  // the last set is undone first
    reset_login_env_for_testing();
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string home() const { return dir_ / "home"; }
  std::string log_path() const { return dir_ / (program_ + ".log"); }
  // The path of `name` in the scratch directory.
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // The scenario of the fakes started from now on.
  void scenario(const std::string& words) { set_env(prefix_ + "SCENARIO", words); }

  // A variable of the fakes started from now on, until the agent goes (the last value wins).
  void set_env(const std::string& name, const std::string& value) {
    names_.push_back(name);
    envs_.push_back(std::make_unique<ScopedEnv>(names_.back().c_str(), value.c_str()));
  }
  void unset_env(const std::string& name) {
    names_.push_back(name);
    envs_.push_back(std::make_unique<ScopedEnv>(names_.back().c_str(), nullptr));
  }

  // The lines of the fake's log, in order (none before it has written any).
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = read_file(log_path());
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  // The log's lines that are JSON values, parsed.
  std::vector<Json> log_records() const {
    std::vector<Json> out;
    for (const std::string& line : log_lines()) {
      if (auto record = parse_json(line)) out.push_back(std::move(*record));
    }
    return out;
  }

  // The values of every log record that has `key`.
  std::vector<Json> logged(const std::string& key) const {
    std::vector<Json> values;
    for (const Json& record : log_records()) {
      if (record.is_object() && record.contains(key)) values.push_back(record[key]);
    }
    return values;
  }

 private:
  static std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  TempDir dir_;
  const std::string program_;
  const std::string prefix_;
  std::deque<std::string> names_;  // stable: the ScopedEnvs keep pointers into it
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

}  // namespace parley::testing
