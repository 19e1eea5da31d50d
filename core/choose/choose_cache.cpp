/*
 * Keeps model picks in a single JSON file in the state directory's cache folder. A lookup loads
 * and parses the whole file and falls back to an empty object on any problem, so nothing is held
 * between calls. A store takes the process-wide lock, re-reads the file, sets the version and the
 * one entry, and replaces the file through a temporary. accept_pick stores only when the pick's
 * provider is in the available set.
 */
#include "core/choose/choose_cache.h"

#include <fcntl.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/platform.h"
#include "core/shared/state_dir.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// The cache write lock: held by every store from before the directory is made until the file
// is in place. Never destroyed: a session thread may store while the process exits.
std::mutex& write_lock() {
  // A function-local static pointer is initialised once, in a thread-safe way, on first use.
  static auto* lock = new std::mutex;
  return *lock;
}

std::string cache_dir() {
  return join_path(state_dir(), "cache");
}

// Any non-number, including the null written for non-finite times, gives the fallback; integer
// values are read as doubles.
double number_or(const Json& entry, const char* key, double fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : fallback;
}

Json seconds_value(double seconds) {
  // JSON has no infinity or NaN, so those values are written as null.
  return std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
}

}  // namespace

std::string choose_cache_path() {
  return join_path(cache_dir(), "choose.json");
}

Json load_choose_cache() {
  UniqueFd fd(open_cloexec(choose_cache_path().c_str(), O_RDONLY));
  if (!fd) return Json::object();
  auto text = read_all(fd.get());
  // A file that is not valid UTF-8 is treated as empty before parsing is even tried.
  if (!text || !is_valid_utf8(*text)) return Json::object();
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return Json::object();
  auto version = doc->find("version");
  // Only an unsigned integer equal to the version passes; 3.0, -3 and "3" all fail.
  if (version == doc->end() || !version->is_number_unsigned() ||
      version->get<uint64_t>() != kChooseCacheVersion) {
    return Json::object();
  }
  return std::move(*doc);
}

std::optional<Pick> cached_pick(std::string_view key, bool fresh_only, const WallClock& clock) {
  Json cache = load_choose_cache();
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  double now = clock();
  Json& entry = *it;
  if (!entry.is_object()) return std::nullopt;
  double at = number_or(entry, "at", 0);
  double ttl = number_or(entry, "ttl", kDefaultChoiceTtl);
  // Age is now minus at. E.g. with at 100 and ttl 60, the entry is fresh up to now 160, and any
  // now below 100 also counts as fresh.
  if (fresh_only && now - at > ttl) return std::nullopt;
  auto pick = entry.find("pick");
  if (pick == entry.end()) return std::nullopt;
  // Moving the pick out is harmless because cache is a local copy just read from disk.
  auto read = pick_from_value(std::move(*pick));
  if (!read) return std::nullopt;
  return std::move(*read);
}

void store_pick(std::string_view key, const Pick& pick, double ttl, const WallClock& clock) {
  std::lock_guard guard(write_lock());
  std::string dir = cache_dir();
  (void)create_dir_durable(dir);  // on failure the write below fails too
  // The file is re-read inside the lock so that entries stored by other threads since the last
  // read are kept, not overwritten.
  Json cache = load_choose_cache();
  // A file of another version loaded as empty, so this store drops its old entries and rewrites
  // the file at the current version.
  cache["version"] = kChooseCacheVersion;
  cache[std::string(key)] = Json{
      {"at", seconds_value(clock())}, {"ttl", seconds_value(ttl)}, {"pick", pick_to_value(pick)}};
  std::string path = choose_cache_path();
  (void)replace_file_durably(dir, path + ".tmp", path, dump_json(cache));
}

std::expected<Pick, std::string> accept_pick(const std::set<std::string>& available,
                                             std::string_view key, Pick pick, double ttl) {
  // The match is exact: " codex-app-server" with a leading space is refused.
  if (!available.contains(pick.provider)) {
    return std::unexpected(
        fmt::format("the registry answered with {}, which is not available here", pick.provider));
  }
  store_pick(key, pick, ttl);
  return pick;
}

}  // namespace parley
