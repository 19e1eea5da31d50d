/*
 * Tests the path helpers and directory creation against the real environment and filesystem.
 * Environment cases set PARLEY_HOME and HOME through ScopedEnv, which restores them at the end of
 * each loop iteration. The CreateDirDurable fixture gives each test a fresh directory under the
 * system temp directory, named after the process id and removed in TearDown.
 */
#include "core/shared/state_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/shared/test_support.h"

namespace parley {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks to the permission bits. A failed stat leaves the zeroed struct and gives 0.
  return st.st_mode & 0777;
}

TEST(JoinPath, OneSlashBetween) {
  EXPECT_EQ(join_path("", "x"), "x");
  EXPECT_EQ(join_path("/a", "x"), "/a/x");
  EXPECT_EQ(join_path("/a/", "x"), "/a/x");
}

TEST(StateDir, FollowsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* parley_home;
    const char* home;
    const char* want;
  } cases[] = {
      {"/tmp/p", "/home/ann", "/tmp/p"},
      {"rel/dir", "/home/ann", "rel/dir"},
      {"", "/Users/ann/", "/Users/ann/.parley"},
      {nullptr, "/home/ann", "/home/ann/.parley"},
      {nullptr, nullptr, ".parley"},
      {nullptr, "", ".parley"},
  };
  // Each iteration sets both variables afresh. The third case shows that an empty PARLEY_HOME
  // counts as unset and that HOME's trailing slash is not doubled.
  for (const auto& c : cases) {
    ScopedEnv a("PARLEY_HOME", c.parley_home);
    ScopedEnv b("HOME", c.home);
    EXPECT_EQ(state_dir(), c.want);
  }
  ScopedEnv a("PARLEY_HOME", "/tmp/p");
  EXPECT_EQ(socket_path(), "/tmp/p/parleyd.sock");
}

TEST(ParentPath, DropsTheLastComponent) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/"), "");
  EXPECT_EQ(parent_path(".parley"), "");
  EXPECT_EQ(parent_path("a/.."), "a");
  EXPECT_EQ(parent_path(""), "");
}

class CreateDirDurable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("parley-dir-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(CreateDirDurable, CreatesMissingParentsAndRestrictsTheLeaf) {
  // With umask 022, the intermediate directory b is made as 0777 & ~022 = 0755, while chmod forces
  // the leaf to 0700 whatever the umask.
  mode_t old = ::umask(022);
  auto made = create_dir_durable((root_ / "b" / "c").string());
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(root_ / "b" / "c"), 0700);
  EXPECT_EQ(mode_of(root_ / "b"), 0755);
}

TEST_F(CreateDirDurable, TightensAnExistingDirectory) {
  fs::create_directories(root_ / "open");
  ::chmod((root_ / "open").c_str(), 0755);
  ASSERT_TRUE(create_dir_durable((root_ / "open").string()));
  EXPECT_EQ(mode_of(root_ / "open"), 0700);
}

TEST_F(CreateDirDurable, RefusesAFileInTheWay) {
  std::ofstream(root_ / "file") << "x";
  auto made = create_dir_durable((root_ / "file").string());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("(os error"), std::string::npos) << made.error();
  // For a regular file at the leaf, mkdir fails with EEXIST and stat finds no directory, so that
  // error is returned.
  EXPECT_EQ(made.error(), "File exists (os error 17)");
  // Below a file, mkdir fails with ENOTDIR rather than ENOENT, so no climb is tried and the file
  // is left as it was.
  auto below = create_dir_durable((root_ / "file" / "sub").string());
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_regular_file(root_ / "file"));
}

TEST_F(CreateDirDurable, RelativeSingleComponent) {
  auto cwd = fs::current_path();
  fs::current_path(root_);
  // parent_path(".parley") is empty, so create_dir_durable returns after the chmod without a
  // parent sync.
  auto made = create_dir_durable(".parley");
  fs::current_path(cwd);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(root_ / ".parley"), 0700);
}

}  // namespace
}  // namespace parley
