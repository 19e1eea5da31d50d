// For tests: a fresh state directory for one test. A private temporary directory that
// PARLEY_HOME points at for the test's life, removed afterwards. Tests run in parallel
// processes, so nothing here is shared between them.
#pragma once

#include <filesystem>

#include "core/shared/test_support.h"

namespace parley {

class TempHome {
 public:
  TempHome() : env_("PARLEY_HOME", dir_.path().c_str()) {}

  std::filesystem::path path() const { return dir_.path(); }
  std::filesystem::path sessions() const { return path() / "sessions"; }

 private:
  testing::TempDir dir_;  // declared first: made before, removed after the variable
  testing::ScopedEnv env_;
};

}  // namespace parley
