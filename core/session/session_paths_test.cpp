/*
 * Checks each session-id rule together with its exact message, and that every path builder places
 * its file in the sessions directory of a temporary home. It also checks that the builders refuse
 * invalid ids.
 */
#include "core/session/session_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/shared/test_home.h"

namespace parley {
namespace {

TEST(SessionId, RulesAndTheirMessages) {
  struct Case {
    std::string id;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"s1", nullptr},
      {"A.b-c_9", nullptr},
      {std::string(128, 'a'), nullptr},
      {"", "invalid session id: it cannot be empty"},
      {std::string(129, 'a'), "invalid session id: it cannot exceed 128 bytes"},
      {"a/b", "invalid session id: paths and separators are not allowed"},
      {"a\\b", "invalid session id: paths and separators are not allowed"},
      {"../etc", "invalid session id: paths and separators are not allowed"},
      {".hidden", "invalid session id: dot traversal is not allowed"},
      {"trailing.", "invalid session id: dot traversal is not allowed"},
      {"a..b", "invalid session id: dot traversal is not allowed"},
      {"..", "invalid session id: dot traversal is not allowed"},
      {"white space",
       "invalid session id: use only ASCII letters, numbers, dots, hyphens, and underscores"},
      {std::string("nul\0byte", 8),
       "invalid session id: use only ASCII letters, numbers, dots, hyphens, and underscores"},
      {"caf\xC3\xA9",
       "invalid session id: use only ASCII letters, numbers, dots, hyphens, and underscores"},
  };
  for (const auto& c : cases) {
    auto valid = validate_session_id(c.id);
    if (c.want == nullptr) {
      EXPECT_TRUE(valid) << c.id << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid) << c.id;
      EXPECT_EQ(valid.error(), c.want) << c.id;
    }
  }
}

TEST(SessionPaths, AllUnderTheSessionsDirectory) {
  // Points the state directory at a scratch home, so sessions_dir resolves under home.path().
  TempHome home;
  std::string dir = (home.path() / "sessions").string();
  EXPECT_EQ(sessions_dir(), dir);
  EXPECT_EQ(session_log_path("s1").value(), dir + "/s1.jsonl");
  EXPECT_EQ(session_meta_path("s1").value(), dir + "/s1.meta.json");
  // The temporary name uses the given directory and this process's pid.
  EXPECT_EQ(session_meta_temp_path(dir, "s1").value(),
            dir + "/.s1.meta." + std::to_string(::getpid()));
  // Each builder validates the id and returns an error instead of a path.
  EXPECT_FALSE(session_log_path("../s1"));
  EXPECT_FALSE(session_meta_path("a/b"));
  EXPECT_FALSE(session_meta_temp_path(dir, "..x"));
}

}  // namespace
}  // namespace parley
