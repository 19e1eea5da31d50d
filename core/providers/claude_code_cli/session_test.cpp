// Where claude keeps a session's transcript, and the seeding of one.
#include "core/providers/claude_code_cli/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/shared/json.h"
#include "core/shared/test_support.h"
#include "core/shared/uuid.h"

namespace parley {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Returns n copies of piece, or an empty string when n is 0; it builds the long directory names.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "/tmp/" plus 100 é and 50 emoji is 5 + 100 + 100 = 205 units; the cut at 200 leaves "-tmp-" and
// 195 dashes before the hash.
TEST(ClaudeSession, ProjectNames) {
  // The long names' hashes are those claude 2.1.347 gives the same directories.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/my proj", "-tmp-my-proj"},
      {"/a b.c_d/Up~", "-a-b-c-d-Up-"},
      {"/tmp/nm/\xc3\xa9\xf0\x9f\x98\x80x", "-tmp-nm----x"},  // é is one unit, 😀 two
      {"/" + repeat("a", 199), "-" + repeat("a", 199)},
      {"/" + repeat("a", 200), "-" + repeat("a", 199) + "-b6ymvl"},
      {"/tmp/nm/" + repeat("x", 120) + "/" + repeat("y", 100),
       "-tmp-nm-" + repeat("x", 120) + "-" + repeat("y", 71) + "-rtt7lm"},
      {"/tmp/" + repeat("\xc3\xa9", 100) + repeat("\xf0\x9f\x98\x80", 50),
       "-tmp-" + repeat("-", 195) + "-8qjgxp"},
  };
  for (const auto& [directory, name] : cases) {
    EXPECT_EQ(claude_project_name(directory), name) << directory;
  }
}

TEST(ClaudeSession, FileFollowsTheChildsEnvironment) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0700);
  ::symlink((dir / "real").c_str(), (dir / "link").c_str());
  // The expected folder comes from the real directory, so the case for the symlink with a trailing
  // slash shows that the cwd is resolved.
  std::string real = claude_project_name(dir / "real");
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string file;
  };
  // The cases cover an explicit config directory replacing <home>/.claude, an empty one being
  // ignored, and a missing cwd keeping its text unresolved.
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}}, dir / "real", "/h/.claude/projects/" + real + "/" + id + ".jsonl"},
      {{{"HOME", "/h"}}, dir / "link/", "/h/.claude/projects/" + real + "/" + id + ".jsonl"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/c"}},
       dir / "real",
       "/c/projects/" + real + "/" + id + ".jsonl"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", ""}},
       "/nowhere/x",
       "/h/.claude/projects/-nowhere-x/" + id + ".jsonl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_session_file(c.env, c.cwd, id), c.file) << c.cwd;
  }
  // Without a home in the environment, the password database's.
  std::string from_passwd = claude_session_file({{"HOME", ""}}, "/w", id);
  // An empty and an absent HOME must both reach the password database; only the suffix and a
  // leading slash are checked, because the real home differs from machine to machine.
  EXPECT_EQ(claude_session_file({}, "/w", id), from_passwd);
  EXPECT_TRUE(from_passwd.ends_with("/.claude/projects/-w/" + id + ".jsonl")) << from_passwd;
  EXPECT_EQ(from_passwd[0], '/');
}

// Only lines ending in a line feed are parsed, and lines that fail to parse are skipped, so a
// fragment at the end is never counted.
std::vector<Json> records(const std::string& path) {
  std::vector<Json> out;
  std::string text = read_file(path);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto value = parse_json(std::string_view(text).substr(start, nl - start))) {
      out.push_back(*value);
    }
  }
  return out;
}

class SeedTest : public ::testing::Test {
 protected:
  // The transcript sits two folders below the temporary directory, so a first seed must create
  // both.
  std::string path() const { return dir_ / "projects/-w/sid.jsonl"; }
  std::expected<void, std::string> seed(std::vector<TranscriptLine> lines,
                                        std::string_view model = "m") {
    return write_seed_transcript(path(), "/w", "sid", model, lines);
  }
  TempDir dir_;
};

TEST_F(SeedTest, AFreshFileIsAChainOfRecords) {
  // An empty model is still written, as "" in the assistant message.
  ASSERT_TRUE(seed({{"hello", "user"}, {"answer", "assistant"}}, ""));
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // A newly created file must have mode 0600 exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = records(path());
  ASSERT_EQ(got.size(), 2u);
  const Json& user = got[0];
  const Json& assistant = got[1];
  EXPECT_EQ(dump_json(user).substr(0, 8), "{\"cwd\":\"");  // compact, keys sorted
  EXPECT_TRUE(user["parentUuid"].is_null());
  EXPECT_EQ(assistant["parentUuid"], user["uuid"]);
  EXPECT_TRUE(is_canonical_uuid(user["uuid"].get<std::string>()));
  EXPECT_NE(user["uuid"], assistant["uuid"]);
  for (const Json* r : {&user, &assistant}) {
    EXPECT_EQ((*r)["cwd"], "/w");
    EXPECT_EQ((*r)["gitBranch"], "");
    EXPECT_EQ((*r)["isSidechain"], false);
    EXPECT_EQ((*r)["sessionId"], "sid");
    EXPECT_EQ((*r)["userType"], "external");
    EXPECT_EQ((*r)["version"], "2.1.237");
    // Timestamps are expected to be 24 characters long.
    EXPECT_EQ((*r)["timestamp"].get<std::string>().size(), 24u);
  }
  EXPECT_FALSE(user.contains("requestId"));
  EXPECT_EQ(user["type"], "user");
  EXPECT_EQ(user["message"], (Json{{"content", "hello"}, {"role", "user"}}));
  EXPECT_EQ(assistant["requestId"], "req_parley_seed");
  EXPECT_EQ(assistant["type"], "assistant");
  Json message = assistant["message"];
  std::string id = message["id"].get<std::string>();
  // The 20 characters are "msg_" plus 16 hex digits.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "msg_");
  // The id is random, so it is removed before the rest is compared exactly.
  message.erase("id");
  EXPECT_EQ(dump_json(message),
            R"({"content":[{"text":"answer","type":"text"}],"model":"","role":"assistant",)"
            R"("stop_reason":null,"stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":1,"output_tokens":1}})");
}

TEST_F(SeedTest, AppendsChainToTheLastRecordWithAUuid) {
  // The first tail shows that records after the last string uuid (text that is not JSON, a numeric
  // uuid, or no uuid) do not move the parent away from "U".
  const std::vector<std::pair<std::string, std::string>> tails = {
      // existing content, and what must stand before the first new record
      {"{\"uuid\":\"U\",\"type\":\"user\"}\nnot json\n{\"uuid\":5}\n{\"type\":\"last-prompt\"}\n",
       ""},
      {"{\"uuid\":\"U\"}", "\n"},                  // complete but without its line feed
      {"{\"uuid\":\"U\"}\n{\"uuid\":\"torn", ""},  // the torn fragment is cut off
  };
  for (const auto& [existing, separator] : tails) {
    ::mkdir((dir_ / "projects").c_str(), 0700);
    ::mkdir((dir_ / "projects/-w").c_str(), 0700);
    // Each case overwrites the previous case's file, so every seed starts from its own tail.
    write_file(path(), existing);
    ASSERT_TRUE(seed({{"more", "user"}}));
    std::string text = read_file(path());
    // The untouched prefix is the whole existing text, or the text up to the torn fragment when
    // there is one.
    size_t kept = existing.find("{\"uuid\":\"torn");
    std::string before = kept == std::string::npos ? existing : existing.substr(0, kept);
    ASSERT_EQ(text.substr(0, before.size() + separator.size()), before + separator) << existing;
    auto got = records(path());
    EXPECT_EQ(got.back()["parentUuid"], "U") << existing;
    EXPECT_EQ(got.back()["message"]["content"], "more");
  }
}

TEST_F(SeedTest, FailuresAreTheFileOperations) {
  // A plain file where the projects folder should be makes folder creation fail, and the OS error
  // text is passed through as the error.
  write_file(dir_ / "projects", "a file where the folder should be");
  auto seeded = seed({{"x", "user"}});
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace parley
