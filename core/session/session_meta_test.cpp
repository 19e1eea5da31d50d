/*
 * Exercises the session metadata store inside a temporary home. Each test either lets the setters
 * create `<id>.meta.json` under the sessions directory or writes one by hand. It then drives
 * settings, provider entries, pending removal and context recovery, and checks both the document
 * in memory and the bytes on disk. The fixture pins `created` and masks `updated` so that whole
 * files compare as text. A load failure must keep a fresh document in memory, refuse later writes
 * with the load error, and leave the file's bytes as they were, while the record readers are
 * tested apart from any file.
 */
#include "core/session/session_meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/shared/test_home.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

// Fixed creation stamp that new_meta writes over whatever load_session_meta put there, so the
// golden text below can hold it literally.
constexpr const char* kCreated = "2026-01-31T12:00:00.000Z";

// Reads the file's raw bytes, so line endings and non-ASCII bytes compare exactly.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Parent directories are created first. The temporary stream truncates any existing file and is
// closed, and so flushed, at the end of the statement.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Two reads of the same path give equal stamps only if neither a rename onto it (new inode) nor a
// rewrite in place (new nanosecond mtime) happened in between.
struct FileStamp {
  ino_t inode;
  timespec modified;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // st_mtim carries nanoseconds, so two writes within the same second still differ.
  return {st.st_ino, st.st_mtim};
}

// settings.<key> := value, as one setting is stored.
std::expected<void, std::string> set_setting(SessionMeta& meta, const std::string& key,
                                             Json value) {
  // Goes through set_settings with a one-member object, the same path a batch of settings takes.
  return set_settings(meta, Json{{key, std::move(value)}});
}

class SessionMetaTest : public ::testing::Test {
 protected:
  fs::path meta_path(const std::string& id = "s1") const {
    // The file name matches session_meta_path, since home_.sessions() is the directory
    // sessions_dir resolves to under this home.
    return home_.sessions() / (id + ".meta.json");
  }
  // A new session's document whose creation time is pinned, so that files compare byte for
  // byte.
  SessionMeta new_meta(const std::string& id = "s1") {
    // Loading a missing file yields a fresh document without writing anything; GoldenDocument
    // checks that no file exists yet.
    SessionMeta meta = load_session_meta(id);
    meta.document["created"] = kCreated;
    return meta;
  }
  // The file with its `updated` stamp replaced by a fixed text.
  std::string file_pinned(const std::string& id = "s1") const {
    // Matches exactly 24 characters drawn from digits, T, colon, dot, Z and hyphen, the length and
    // form of kCreated. A stamp of any other length stays unmasked and the golden comparison
    // fails.
    std::regex updated(R"re("updated": "[0-9T:.Z-]{24}")re");
    return std::regex_replace(read_file(meta_path(id)), updated, R"("updated": "UPDATED")");
  }
  // Each test gets its own home, so files never leak between tests.
  TempHome home_;
};

TEST_F(SessionMetaTest, GoldenDocument) {
  SessionMeta meta = new_meta();
  // The first successful setter creates the file; loading alone does not.
  EXPECT_FALSE(fs::exists(meta_path()));
  ASSERT_TRUE(set_setting(meta, "active_providers", Json::array({"claude-code-cli", "p2"})));
  ASSERT_TRUE(set_setting(meta, "ask", Json{{"how", "intelligence"}, {"value", 7}}));
  ASSERT_TRUE(set_setting(meta, "system_prompt", "Be \"brief\"\n\xE2\x80\x94 ok"));
  ASSERT_TRUE(set_setting(meta, "mcp", false));
  ASSERT_TRUE(set_setting(meta, "empty", Json::object()));
  // A provider entry created through its id starts with synced -1, as the golden text shows.
  ASSERT_TRUE(set_provider_session_id(meta, "codex-app-server", "thread-1"));
  // Keys are sorted at every level with two-space indentation. The literal is split so that the
  // quote and newline appear escaped while the non-ASCII bytes are written unescaped.
  EXPECT_EQ(file_pinned(), R"({
  "created": "2026-01-31T12:00:00.000Z",
  "pending": [],
  "providers": {
    "codex-app-server": {
      "id": "thread-1",
      "synced": -1
    }
  },
  "session": "s1",
  "settings": {
    "active_providers": [
      "claude-code-cli",
      "p2"
    ],
    "ask": {
      "how": "intelligence",
      "value": 7
    },
    "empty": {},
    "mcp": false,
    "system_prompt": "Be \"brief\"\n)"
                           "\xE2\x80\x94"
                           R"( ok"
  },
  "updated": "UPDATED"
})");
  struct stat st {};
  ::stat(meta_path().c_str(), &st);
  // The file is written readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Reloading gives the same document.
  SessionMeta again = load_session_meta("s1");
  EXPECT_FALSE(again.load_error);
  // Equal dumps mean the `updated` value kept in memory is exactly the one written to disk.
  EXPECT_EQ(dump_json(again.document), dump_json(meta.document));
}

TEST_F(SessionMetaTest, AnUnchangedUpdateLeavesTheFileUntouched) {
  SessionMeta meta = new_meta();
  ASSERT_TRUE(set_provider_session_id(meta, "p", "n1"));
  ASSERT_TRUE(set_setting(meta, "n", 1));
  FileStamp before = stamp_of(meta_path());
  std::string content = read_file(meta_path());
  Json updated = meta.document["updated"];
  ::usleep(20000);
  ASSERT_TRUE(set_provider_session_id(meta, "p", "n1"));
  // -1 is the value set_provider_session_id already gave the new entry, so this is no change.
  ASSERT_TRUE(set_provider_synced(meta, "p", -1));
  ASSERT_TRUE(set_setting(meta, "n", 1));
  // Removing an id that is not pending still reports success, and writes nothing.
  EXPECT_TRUE(remove_pending(meta, {"not-pending"}));
  EXPECT_EQ(stamp_of(meta_path()), before);
  EXPECT_EQ(read_file(meta_path()), content);
  // `updated` moves only when a write actually happens.
  EXPECT_EQ(meta.document["updated"], updated);
  // 1 and 1.0 are different values: this one is written.
  ASSERT_TRUE(set_setting(meta, "n", 1.0));
  EXPECT_FALSE(stamp_of(meta_path()) == before);
  // The reload confirms that the float type survived writing and reading.
  EXPECT_TRUE(load_session_meta("s1").document["settings"]["n"].is_number_float());
}

TEST_F(SessionMetaTest, ProviderEntries) {
  SessionMeta meta = new_meta();
  ASSERT_TRUE(set_provider_synced(meta, "a", -1));  // a new entry is a change
  EXPECT_TRUE(fs::exists(meta_path()));
  // An entry made by the synced setter alone gets an empty id.
  EXPECT_EQ(dump_json(meta.document["providers"]), R"({"a":{"id":"","synced":-1}})");
  ASSERT_TRUE(set_provider_session_id(meta, "b", "nb"));
  ASSERT_TRUE(set_provider_synced(meta, "b", 12));
  EXPECT_EQ(dump_json(meta.document["providers"]),
            R"({"a":{"id":"","synced":-1},"b":{"id":"nb","synced":12}})");
  EXPECT_EQ(dump_json(load_session_meta("s1").document["providers"]),
            dump_json(meta.document["providers"]));
}

// Each bad file is written with mode 0644, then loaded. The test checks the error's prefix, the
// fresh document in memory, that setters are refused with the load error, that the file's bytes
// are untouched, and that its mode is back to 0600.
TEST_F(SessionMetaTest, LoadErrorsAndTheirTexts) {
  struct Case {
    std::string content;
    std::string error;  // prefix of the load error
  } cases[] = {
      {R"({"pending":[{"id":"a","text":"x"},{"id":"a","text":"y"}]})",
       "pending[1].id duplicates an earlier message"},
      {R"({"providers":{"p":{"synced":1.5}}})", "providers.p.synced must be an integer"},
      {R"({"providers":{"p":{"synced":18446744073709551615}}})",
       "providers.p.synced must be an integer"},
      {R"({"providers":{"p":{"synced":null}}})", "providers.p.synced must be an integer"},
      {R"({"providers":{"p":{"id":null}}})", "providers.p.id must be text"},
      {R"({"providers":{"a":{},"p":[]}})", "providers.p must be an object"},
      {R"({"providers":[]})", "providers must be an object"},
      {R"({"settings":"x"})", "settings must be an object"},
      {R"({"pending":{}})", "pending must be an array"},
      {R"({"pending":[{"id":"a"}]})", "pending[0] is invalid: missing field `text`"},
      {R"({"pending":[{"id":"a","text":"x"},["b"]]})",
       "pending[1] is invalid: invalid length 1, expected struct PendingMessage with 2 elements"},
      {R"({"pending":[5]})",
       "pending[0] is invalid: invalid type: integer `5`, expected struct PendingMessage"},
      {R"({"pending":[{"id":"","text":"x"}]})", "pending[0].id cannot be empty"},
      {R"([1,2])", "invalid type: sequence, expected a map"},
      {"{\"session\":", ""},  // the JSON reader's own message
      {"", ""},
  };
  for (const auto& c : cases) {
    write_file(meta_path(), c.content);
    ::chmod(meta_path().c_str(), 0644);
    SessionMeta meta = load_session_meta("s1");
    ASSERT_TRUE(meta.load_error) << c.content;
    // Only the prefix is compared. The last two cases have an empty prefix, which accepts any text
    // the JSON reader produces.
    EXPECT_TRUE(meta.load_error->starts_with(c.error)) << *meta.load_error;
    // The fresh document stands in memory; the file is never overwritten.
    EXPECT_EQ(meta.document["session"], "s1");
    EXPECT_TRUE(meta.document["pending"].empty());
    // Any setter must be refused while a load error stands, so a broken file is never replaced by
    // the fresh document.
    auto refused = set_setting(meta, "mcp", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "existing session metadata could not be loaded: " + *meta.load_error);
    EXPECT_EQ(read_file(meta_path()), c.content);
    struct stat st {};
    ::stat(meta_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600) << "the mode is set again even for a rejected file";
    // The provider setter is refused the same way.
    EXPECT_FALSE(set_provider_session_id(meta, "p", "x"));
  }
}

// Loading adds the missing pending, providers and settings members in memory and keeps unknown
// keys such as `extra`, but leaves the file as written.
TEST_F(SessionMetaTest, LoadingCompletesADocumentInMemoryOnly) {
  write_file(meta_path(), R"({"session":"s1","extra":{"kept":true}})");
  SessionMeta meta = load_session_meta("s1");
  ASSERT_FALSE(meta.load_error) << *meta.load_error;
  EXPECT_EQ(dump_json(meta.document),
            R"({"extra":{"kept":true},"pending":[],"providers":{},"session":"s1","settings":{}})");
  EXPECT_EQ(read_file(meta_path()), R"({"session":"s1","extra":{"kept":true}})");
}

TEST_F(SessionMetaTest, PendingMessagesAndSettings) {
  // Pending entries may be objects with extra fields or two-element arrays (id, text), and a null
  // setting is stored as null.
  write_file(meta_path(), R"({"pending":[{"id":"a","text":"one","x":1},["b","two"]],
    "settings":{"cwd":"/tmp","gone":null}})");
  SessionMeta meta = load_session_meta("s1");
  ASSERT_FALSE(meta.load_error) << *meta.load_error;
  EXPECT_EQ(pending_messages(meta.document),
            (std::vector<PendingMessage>{{"a", "one"}, {"b", "two"}}));
  // meta_setting returns a pointer into the document. Null means the key is absent or null, or the
  // settings member is not an object.
  ASSERT_NE(meta_setting(meta.document, "cwd"), nullptr);
  EXPECT_EQ(*meta_setting(meta.document, "cwd"), "/tmp");
  EXPECT_EQ(meta_setting(meta.document, "gone"), nullptr);
  EXPECT_EQ(meta_setting(meta.document, "missing"), nullptr);
  EXPECT_EQ(meta_setting(Json{{"settings", 3}}, "cwd"), nullptr);

  // A real removal writes, as the reload shows.
  EXPECT_TRUE(remove_pending(meta, {"a"}));
  EXPECT_EQ(pending_messages(load_session_meta("s1").document),
            (std::vector<PendingMessage>{{"b", "two"}}));
}

TEST_F(SessionMetaTest, ContextRecoveryInOneWrite) {
  write_file(meta_path(), R"({"pending":[{"id":"m1","text":"first"},{"id":"m2","text":"second"}],
    "providers":{"p":{"id":"n","synced":4}}})");
  SessionMeta meta = load_session_meta("s1");
  ASSERT_FALSE(meta.load_error);
  // In one write this stores the recovery state and a history start of 3, clears every provider
  // entry, drops "m1" from pending and puts the new message first: m1,m2 becomes m0,m2.
  ASSERT_TRUE(write_context_recovery(meta, Recovery{RecoveryStage::Handoff, "m1", ""}, 3, "m1",
                                     PendingMessage{"m0", "carry on"}));
  Json doc = load_session_meta("s1").document;
  EXPECT_EQ(dump_json(doc["context_recovery_state"]),
            R"({"message_id":"m1","retry":"","stage":"Handoff"})");
  EXPECT_EQ(doc["history_start"], 3);
  EXPECT_EQ(dump_json(doc["providers"]), "{}");
  EXPECT_EQ(pending_messages(doc),
            (std::vector<PendingMessage>{{"m0", "carry on"}, {"m2", "second"}}));

  // A later provider id recreates its entry; the history start stays without a new one.
  ASSERT_TRUE(set_provider_session_id(meta, "p", "n2"));
  // A recreated entry starts again with synced -1.
  EXPECT_EQ(dump_json(meta.document["providers"]), R"({"p":{"id":"n2","synced":-1}})");
  // A null state with empty arguments clears the state to null but leaves history_start at 3 and
  // the two pending messages in place.
  ASSERT_TRUE(write_context_recovery(meta, std::nullopt, {}, {}, {}));
  EXPECT_TRUE(meta.document["context_recovery_state"].is_null());
  EXPECT_EQ(meta.document["history_start"], 3);
  EXPECT_EQ(pending_messages(meta.document).size(), 2u);
}

TEST_F(SessionMetaTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  SessionMeta meta = new_meta();
  ASSERT_TRUE(set_setting(meta, "mcp", true));
  std::string before = read_file(meta_path());
  Json document = meta.document;
  // A directory in place of the file: the rename cannot replace it.
  fs::remove(meta_path());
  // The directory is not empty, so the rename onto the metadata path cannot replace it.
  fs::create_directories(meta_path() / "blocker");
  auto failed = set_setting(meta, "mcp", false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error"), std::string::npos) << failed.error();
  // The temporary file from session_meta_temp_path is removed after the failure.
  EXPECT_FALSE(fs::exists(home_.sessions() / (".s1.meta." + std::to_string(::getpid()))));
  // The failed write leaves the document in memory as it was, `updated` included.
  EXPECT_EQ(dump_json(meta.document), dump_json(document));

  // A file where the sessions directory should be.
  fs::remove_all(home_.sessions());
  // A plain file named `sessions` makes creating the directory fail with EEXIST, and the error
  // text carries the errno.
  write_file(home_.path() / "sessions", "x");
  // Built directly instead of loaded, so the write itself meets the missing directory.
  SessionMeta elsewhere{
      "s2", (home_.sessions() / "s2.meta.json").string(), {}, fresh_meta_document("s2")};
  auto refused = set_provider_session_id(elsewhere, "p", "n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  // No `updated` is added when the write fails.
  EXPECT_FALSE(elsewhere.document.contains("updated"));

  SessionMeta orphan{"s3", "s3.meta.json", {}, fresh_meta_document("s3")};
  // A bare relative file name has no parent directory, and write_meta refuses it.
  EXPECT_EQ(write_meta(orphan, orphan.document).error(), "metadata path has no parent");
}

TEST(SessionMetaRecords, ReadersAndTheirMessages) {
  // Records read either from an object or from a positional array in field order.
  auto pending = pending_message_from_value(Json::array({"a", "b"}));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (PendingMessage{"a", "b"}));
  EXPECT_EQ(pending_message_from_value(Json{{"text", "t"}}).error(), "missing field `id`");
  EXPECT_EQ(pending_message_from_value(Json{{"id", 1}, {"text", "t"}}).error(),
            "invalid type: integer `1`, expected a string");

  auto recovery = recovery_from_value(Json::array({"Retrying", "m", "r"}));
  ASSERT_TRUE(recovery);
  EXPECT_EQ(*recovery, (Recovery{RecoveryStage::Retrying, "m", "r"}));
  // Stage names are case-sensitive.
  EXPECT_EQ(
      recovery_from_value(Json{{"stage", "retrying"}, {"message_id", ""}, {"retry", ""}}).error(),
      "unknown variant `retrying`, expected one of `Compacting`, `Retrying`, `Handoff`, "
      "`Continuing`, `Resuming`");
  EXPECT_EQ(recovery_from_value(Json{{"stage", "Handoff"}, {"message_id", "m"}}).error(),
            "missing field `retry`");
  EXPECT_EQ(recovery_from_value(Json::array({"Handoff"})).error(),
            "invalid length 1, expected struct Recovery with 3 elements");
  EXPECT_EQ(recovery_from_value(Json("Handoff")).error(),
            "invalid type: string \"Handoff\", expected struct Recovery");
  // Each of the five stages survives a round trip through recovery_to_value and
  // recovery_from_value.
  for (auto stage : {RecoveryStage::Compacting, RecoveryStage::Retrying, RecoveryStage::Handoff,
                     RecoveryStage::Continuing, RecoveryStage::Resuming}) {
    Recovery r{stage, "m", "r"};
    EXPECT_EQ(recovery_from_value(recovery_to_value(r)).value(), r);
  }

  ContextRecovery defaults{"L", "N", "T"};
  // Absent fields come from `defaults`. An array fills fields in order, so {"a","b"} keeps the
  // default transcript header, and more than three elements are refused.
  EXPECT_EQ(context_recovery_from_value(Json{{"limit_message", "stop"}}, defaults).value(),
            (ContextRecovery{"stop", "N", "T"}));
  EXPECT_EQ(context_recovery_from_value(Json::array({"a", "b"}), defaults).value(),
            (ContextRecovery{"a", "b", "T"}));
  EXPECT_EQ(context_recovery_from_value(Json{{"limit_message", 3}}, defaults).error(),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(context_recovery_from_value(Json::array({"a", "b", "c", "d"}), defaults).error(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(dump_json(context_recovery_to_value({"a", "b", "c"})),
            R"({"limit_message":"a","new_session_message":"b","transcript_header":"c"})");
}

TEST(SessionMetaRecords, RecoveryKeysAsALoadChecksThem) {
  auto state_of = [](const char* text) { return meta_recovery_state(*parse_json(text)); };
  // An absent or null key reads as no recovery state, not as an error.
  EXPECT_FALSE(state_of("{}").value());
  EXPECT_FALSE(state_of(R"({"context_recovery_state":null})").value());
  EXPECT_EQ(
      state_of(R"({"context_recovery_state":{"stage":"Compacting","message_id":"","retry":""}})")
          .value()
          ->stage,
      RecoveryStage::Compacting);
  // A Retrying state needs a non-empty message id, while Compacting accepts an empty one. Both
  // errors carry the "loading context recovery: " prefix.
  EXPECT_EQ(
      state_of(R"({"context_recovery_state":{"stage":"Retrying","message_id":"","retry":"x"}})")
          .error(),
      "loading context recovery: message id is missing");
  EXPECT_EQ(state_of(R"({"context_recovery_state":{"stage":"Retrying"}})").error(),
            "loading context recovery: missing field `message_id`");

  // The start must be absent or null (both read as 0), or an integer from 0 to `next` inclusive.
  // With next 5, a start of 5 passes and 6 fails, and -1, 1.0 and "1" are refused.
  auto start_of = [](const char* text, int64_t next) {
    return meta_history_start(*parse_json(text), next);
  };
  EXPECT_EQ(start_of("{}", 0).value(), 0);
  EXPECT_EQ(start_of(R"({"history_start":null})", 0).value(), 0);
  EXPECT_EQ(start_of(R"({"history_start":5})", 5).value(), 5);
  for (const char* bad : {R"({"history_start":6})", R"({"history_start":-1})",
                          R"({"history_start":1.0})", R"({"history_start":"1"})"}) {
    EXPECT_EQ(start_of(bad, 5).error(), "loading context recovery: invalid history boundary")
        << bad;
  }
}

}  // namespace
}  // namespace parley
