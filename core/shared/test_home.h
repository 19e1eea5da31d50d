// For tests: a fresh state directory for one test. Creates a unique temporary directory, points
// PARLEY_HOME at it for the test's life, and removes it afterwards. Tests run in parallel
// processes, so nothing here is shared between them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace parley {

class TempHome {
 public:
  TempHome() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("parley-home-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    if (const char* old = std::getenv("PARLEY_HOME")) old_ = old;
    ::setenv("PARLEY_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("PARLEY_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("PARLEY_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path sessions() const { return path_ / "sessions"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace parley
