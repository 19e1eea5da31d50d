/*
 * Tests open_regular_file against links, dangling links, FIFOs and directories. Each case checks
 * both the error text and that the planted target keeps its content and mode. It also tests that
 * replace_file_durably replaces links at the temporary and final paths instead of writing through
 * them.
 */
#include "core/shared/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/shared/test_support.h"

namespace parley {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Only the permission bits; 0 when the path cannot be stat'ed.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileAndLeavesItAlone) {
  TempDir dir;
  std::string target = dir / "target";
  write_file(target, "someone else's");
  ::chmod(target.c_str(), 0644);
  ::symlink(target.c_str(), (dir / "link").c_str());
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0600);
  ::mkdir((dir / "dir").c_str(), 0700);
  struct Case {
    std::string name;
    int flags;
    std::string error;
  } cases[] = {
      {"link", O_RDONLY, " is a symbolic link, which parley does not follow"},
      {"link", O_RDWR | O_APPEND | O_CREAT, " is a symbolic link, which parley does not follow"},
      {"dangling", O_WRONLY | O_CREAT, " is a symbolic link, which parley does not follow"},
      // Opening a FIFO for reading would wait for a writer.
      {"fifo", O_RDONLY, " is not a regular file"},
      {"dir", O_RDONLY, " is not a regular file"},
  };
  // Each planted entry must fail with its own path followed by the case's text.
  for (const auto& c : cases) {
    auto opened = open_regular_file(dir / c.name, c.flags, 0600);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), (dir / c.name) + c.error);
  }
  // The create and append flags given for the link must not have touched the target, and the
  // dangling link must not have created its missing target.
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(OpenRegularFile, OpensRegularFilesAndTellsAMissingOne) {
  TempDir dir;
  // A missing file without O_CREAT is success holding an empty descriptor, not an error.
  auto missing = open_regular_file(dir / "missing", O_RDONLY);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto made = open_regular_file(dir / "made", O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(made && *made);
  // The O_NONBLOCK used while opening must be cleared again.
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_NONBLOCK, 0);  // an ordinary descriptor
  ASSERT_EQ(::write(made->get(), "x", 1), 1);
  EXPECT_EQ(read_file(dir / "made"), "x");
}

TEST(ReplaceFileDurably, NeverWritesThroughALinkAtTheTemporary) {
  TempDir dir;
  std::string target = dir / "target";
  write_file(target, "someone else's");
  ::chmod(target.c_str(), 0644);
  ::symlink(target.c_str(), (dir / "doc.tmp").c_str());
  ::symlink(target.c_str(), (dir / "doc").c_str());
  // Both the temporary and the final path start as links to the same target.
  ASSERT_TRUE(replace_file_durably(dir.path(), dir / "doc.tmp", dir / "doc", "new text"));
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_EQ(mode_of(target), 0644u);
  struct stat st;
  ASSERT_EQ(::lstat((dir / "doc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link at the file itself was replaced, not followed
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(dir / "doc"), "new text");
  EXPECT_FALSE(std::filesystem::exists(dir / "doc.tmp"));
}

}  // namespace
}  // namespace parley
