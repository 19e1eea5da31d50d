// The choice cache: the picks the model registry gave, remembered in one JSON file so that a
// later request with the same key is answered without a network exchange while the answer is
// fresh, and still answered from an old one when the registry cannot be reached. Shared by
// every session thread, the daemon's dial operation and the seeding of test choices.
//
// The file, <state>/cache/choose.json, said once: one compact JSON object, keys in byte order;
// "version" is the unsigned integer 3 (anything else makes the file count as empty); every
// other member is a cache key whose value is {"at": seconds since the epoch, "pick": Pick,
// "ttl": seconds}, with "at" and "ttl" written as floating-point numbers (null when not
// finite). Nothing is held in memory: a lookup reads the file, a store reads and rewrites it.
//
// Stores are serialised by one process-wide write lock and replace the file atomically
// (temporary file, sync, rename, directory sync), so a crash mid-write loses nothing and a
// concurrent lookup never sees an empty or cut-short file. Lookups take no lock.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/choose/ask.h"
#include "core/shared/json.h"
#include "core/shared/wall_clock.h"

namespace parley {

inline constexpr uint64_t kChooseCacheVersion = 3;
// How long an entry without "ttl" stays fresh.
inline constexpr double kDefaultChoiceTtl = 3600;

// <state>/cache/choose.json.
std::string choose_cache_path();

// The file's object; an empty object when it is missing or unreadable, not valid UTF-8, not
// one JSON object, or of another version. Never fails.
Json load_choose_cache();

// The pick stored under `key`. With `fresh_only`, none once its age has passed its ttl (an age
// equal to the ttl, or negative, is fresh). Reads only.
std::optional<Pick> cached_pick(std::string_view key, bool fresh_only,
                                const WallClock& clock = wall_clock_seconds);

// Stores `pick` under `key`, stamped now, fresh for `ttl` seconds, replacing any earlier entry.
// Every failure is silent: the cache is an optimisation.
void store_pick(std::string_view key, const Pick& pick, double ttl,
                const WallClock& clock = wall_clock_seconds);

// Stores and returns the pick when its provider is one of `available` (byte for byte), else
// "the registry answered with {provider}, which is not available here" and stores nothing.
std::expected<Pick, std::string> accept_pick(const std::set<std::string>& available,
                                             std::string_view key, Pick pick, double ttl);

}  // namespace parley
