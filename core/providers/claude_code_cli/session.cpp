/*
 * Locates and seeds the per-session transcripts claude keeps. claude_session_file builds a path
 * from the child's environment and the resolved working directory. The folder name comes from
 * claude_project_name, which maps each UTF-16 unit to a kept letter or digit or to "-", cuts the
 * name at the limit and appends a base-36 hash. write_seed_transcript first finds the uuid of the
 * file's last record. It then builds every new record in memory, each chained to the previous one
 * by parentUuid. Under jsonl_lock it creates the folders, opens the file for append, and writes
 * and syncs the whole text in one go.
 */
#include "core/providers/claude_code_cli/session.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/providers/claude_code_cli/stream.h"
#include "core/session/event_log.h"
#include "core/shared/json.h"
#include "core/shared/login_env.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"
#include "core/shared/text.h"
#include "core/shared/timestamp.h"
#include "core/shared/uuid.h"

namespace parley {
namespace {

// Past this many UTF-16 units claude cuts a project name and adds a hash of the directory.
constexpr size_t kProjectNameLimit = 200;
// The version of Claude Code whose record layout the seeded records follow.
constexpr std::string_view kSeedVersion = "2.1.237";

// Digits come out least significant first and are inserted at the front; the do-while makes 0 give
// "0", and 37 gives "1" then "11".
std::string base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// A non-ASCII letter such as é fails this test, so it becomes "-" like any punctuation.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string env_value(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// realpath follows symlinks and drops a trailing slash, so a link names the same folder as its
// target; a path that cannot be resolved, such as a missing one, is used as given.
std::string real_directory(std::string_view cwd) {
  std::string path(cwd);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// The uuid of the last record in the file that has one; none when there is none or the file
// cannot be read.
std::optional<std::string> last_record_uuid(const std::string& path) {
  // A line that is not an object or whose uuid is not a string leaves the last found uuid in
  // place; reading stops early at a line that is not valid UTF-8.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> last;
  while (auto value = next_json_line(in)) {
    if (!value->is_object()) continue;
    auto uuid = value->find("uuid");
    if (uuid != value->end() && uuid->is_string()) last = uuid->get<std::string>();
  }
  return last;
}

Json seed_message(const TranscriptLine& line, std::string_view model) {
  if (line.role == "user") return Json{{"content", line.text}, {"role", "user"}};
  // The assistant id is "msg_" plus the first 16 hex digits of a fresh uuid with its dashes
  // removed, 20 characters in all; user messages carry their text as plain string content.
  std::string hex = random_uuid();
  std::erase(hex, '-');
  return Json{{"content", Json::array({Json{{"text", line.text}, {"type", "text"}}})},
              {"id", "msg_" + hex.substr(0, 16)},
              {"model", std::string(model)},
              {"role", "assistant"},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"type", "message"},
              {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}};
}

}  // namespace

std::string claude_project_name(std::string_view directory) {
  std::string name;
  size_t units = 0;
  int32_t hash = 0;
  // Every unit feeds the hash and the count, but the name stops growing at the limit, so units
  // past the cut still change the suffix.
  auto take = [&](char32_t unit, bool keep) {
    // The hash wraps like a 32-bit integer.
    hash = static_cast<int32_t>(static_cast<uint32_t>(hash) * 31u + static_cast<uint32_t>(unit));
    ++units;
    if (name.size() < kProjectNameLimit) name += keep ? static_cast<char>(unit) : '-';
  };
  for (size_t pos = 0; pos < directory.size();) {
    char32_t c = decode_utf8(directory, pos);
    // A code point above U+FFFF counts as a surrogate pair: U+1F600 gives v = 0xF600, then units
    // 0xD83D and 0xDE00, each written as "-".
    if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      take(0xD800 + (v >> 10), false);
      take(0xDC00 + (v & 0x3FF), false);
    } else {
      take(c, is_ascii_alnum(c));
    }
  }
  // Exactly 200 units is returned whole and unhashed; 201 units gets the cut name plus "-" and the
  // hash.
  if (units <= kProjectNameLimit) return name;
  // The value is widened before it is negated, so INT32_MIN yields 2147483648 instead of
  // overflowing.
  int64_t magnitude = hash < 0 ? -static_cast<int64_t>(hash) : hash;
  return name + "-" + base36(static_cast<uint64_t>(magnitude));
}

std::string claude_session_file(const std::map<std::string, std::string>& env, std::string_view cwd,
                                std::string_view session_id) {
  // An empty CLAUDE_CONFIG_DIR counts as unset, and an empty HOME falls back to the account's
  // home.
  std::string config = env_value(env, "CLAUDE_CONFIG_DIR");
  if (config.empty()) {
    std::string home = env_value(env, "HOME");
    if (home.empty()) home = account_home().value_or("");
    config = join_path(home, ".claude");
  }
  std::string folder =
      join_path(join_path(config, "projects"), claude_project_name(real_directory(cwd)));
  return join_path(folder, std::string(session_id) + ".jsonl");
}

std::expected<void, std::string> write_seed_transcript(const std::string& path,
                                                       std::string_view cwd,
                                                       std::string_view session_id,
                                                       std::string_view model,
                                                       const std::vector<TranscriptLine>& lines) {
  // With no earlier record, the first new record's parentUuid is null.
  std::optional<std::string> parent = last_record_uuid(path);
  std::string text;
  for (const TranscriptLine& line : lines) {
    bool user = line.role == "user";
    Json record{{"cwd", std::string(cwd)},
                {"gitBranch", ""},
                {"isSidechain", false},
                {"message", seed_message(line, model)},
                {"parentUuid", parent ? Json(*parent) : Json()},
                {"sessionId", std::string(session_id)},
                {"timestamp", now_timestamp()},
                {"type", user ? "user" : "assistant"},
                {"userType", "external"},
                {"uuid", random_uuid()},
                {"version", std::string(kSeedVersion)}};
    // Only assistant records carry a requestId, and it is a fixed value.
    if (!user) record["requestId"] = "req_parley_seed";
    // Each record becomes the parent of the next one, so the lines form one chain in input order.
    parent = record["uuid"].get<std::string>();
    text += dump_json(record);
    text += '\n';
  }

  // The lock covers folder creation, the append and the sync, so no other appender of the process
  // interleaves.
  std::lock_guard lock(jsonl_lock());
  std::string folder = parent_path(path);
  if (!folder.empty()) {
    if (auto made = make_dirs(folder); !made) return made;
  }
  auto file = open_jsonl_append_locked(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // When the file's last line lacks a line feed, one is prepended so that the first new record
  // starts its own line.
  if (file->needs_newline) text.insert(text.begin(), '\n');
  if (auto written = write_all(file->fd.get(), text); !written) return written;
  return full_sync(file->fd.get());
}

}  // namespace parley
