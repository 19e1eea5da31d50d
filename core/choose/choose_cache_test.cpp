/*
 * Tests the choice cache in a temporary home, with a clock that returns now_. They pin the exact
 * file text and permissions, the version rule, and freshness at and around the ttl. They also
 * cover defaults for missing or odd fields, accept_pick's provider check, silent failure, and
 * concurrent stores running beside a lookup.
 */
#include "core/choose/choose_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/shared/test_home.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using testing::read_file;
using testing::write_file;

const Pick kPick{"codex-app-server", "gpt-x", "high", true};

class ChooseCacheTest : public ::testing::Test {
 protected:
  // The cache folder sits directly under the temporary home, as the first test's path check
  // confirms.
  std::string cache_dir() const { return (home_.path() / "cache").string(); }
  void write_cache(const Json& doc) {
    std::filesystem::create_directories(cache_dir());
    write_file(choose_cache_path(), dump_json(doc));
  }
  static mode_t mode_of(const std::string& path) {
    // If stat fails, st stays zeroed and the mode reads as 0.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }

  TempHome home_;
  double now_ = 1'700'000'000.25;
  // clock_ reads now_ on every call, so a test moves time by changing now_ between calls.
  WallClock clock_ = [this] { return now_; };
};

TEST_F(ChooseCacheTest, TheFirstStoreCreatesTheDirectoryAndTheFile) {
  EXPECT_EQ(choose_cache_path(), cache_dir() + "/choose.json");
  // Before any store, the missing file gives no pick and an empty object.
  EXPECT_FALSE(cached_pick("k", false));
  EXPECT_EQ(load_choose_cache(), Json::object());
  store_pick("a+b|key=review", kPick, 3600, clock_);
  // The directory is created owner-only (0700) and the file is written owner-only (0600).
  EXPECT_EQ(mode_of(cache_dir()), 0700u);
  EXPECT_EQ(mode_of(choose_cache_path()), 0600u);
  // The text is compact with keys in byte order, times are doubles (3600 prints as 3600.0), and
  // "version" sorts after the entry key.
  EXPECT_EQ(read_file(choose_cache_path()),
            R"({"a+b|key=review":{"at":1700000000.25,"pick":{"effort":"high","fast":true,)"
            R"("model":"gpt-x","provider":"codex-app-server"},"ttl":3600.0},"version":3})");
  EXPECT_EQ(cached_pick("a+b|key=review", true, clock_), kPick);
  // The temporary has been renamed into place, so none is left behind.
  EXPECT_FALSE(std::filesystem::exists(choose_cache_path() + ".tmp"));

  // A large ttl still prints in fixed notation: 1e9 is written as 1000000000.0.
  store_pick("1e9", kPick, 1e9, clock_);
  EXPECT_NE(read_file(choose_cache_path()).find(R"("ttl":1000000000.0)"), std::string::npos);
}

TEST_F(ChooseCacheTest, AFileOfAnotherVersionCountsAsEmptyAndIsReplaced) {
  const Json entry = {{"at", now_}, {"ttl", 60.0}, {"pick", pick_to_value(kPick)}};
  // The versions tried are 3.0 (a float), -3 (signed), "3" (a string), 4 (a different number) and
  // null (meaning absent). Each makes the file count as empty, so "old" disappears at the next
  // store.
  for (Json version : {Json(3.0), Json(-3), Json("3"), Json(4u), Json()}) {
    Json doc = {{"old", entry}};
    if (!version.is_null()) doc["version"] = version;
    write_cache(doc);
    EXPECT_FALSE(cached_pick("old", false, clock_)) << dump_json(version);
    store_pick("new", kPick, 60, clock_);
    Json after = load_choose_cache();
    EXPECT_FALSE(after.contains("old"));
    EXPECT_TRUE(after.contains("new"));
  }
  // Empty text, a cut-off object, an array, trailing garbage and an invalid UTF-8 byte all load as
  // empty.
  for (std::string text : {"", "{", "[1]", "{\"version\":3} x", "{\"version\":3,\"k\":\"\xff\"}"}) {
    write_file(choose_cache_path(), text);
    EXPECT_EQ(load_choose_cache(), Json::object()) << text;
  }
}

TEST_F(ChooseCacheTest, AStoreMakesAnOpenFileOwnerOnly) {
  write_cache({{"version", 3u}});
  ::chmod(choose_cache_path().c_str(), 0644);
  store_pick("k", kPick, 60, clock_);
  // The store replaces the file, and the new file is owner-only again.
  EXPECT_EQ(mode_of(choose_cache_path()), 0600u);
}

TEST_F(ChooseCacheTest, FreshnessByAgeAndTtl) {
  store_pick("k", kPick, 60, clock_);
  now_ += 60;  // an age equal to the ttl is fresh
  EXPECT_EQ(cached_pick("k", true, clock_), kPick);
  // At 60.5 seconds past the ttl, the entry is stale for fresh-only lookups.
  now_ += 0.5;
  EXPECT_FALSE(cached_pick("k", true, clock_));
  EXPECT_EQ(cached_pick("k", false, clock_), kPick);  // stale entries serve other lookups
  now_ -= 1000;  // stored "in the future": a negative age is fresh
  EXPECT_EQ(cached_pick("k", true, clock_), kPick);
}

TEST_F(ChooseCacheTest, DefaultsAndUnreadableEntries) {
  Json pick = pick_to_value(kPick);
  write_cache({{"version", 3u},
               {"no-at", {{"ttl", 60.0}, {"pick", pick}}},
               {"no-ttl", {{"at", now_ - 3599}, {"pick", pick}}},
               {"int-times", {{"at", static_cast<int64_t>(now_)}, {"ttl", 10}, {"pick", pick}}},
               {"text-ttl", {{"at", now_ - 100}, {"ttl", "1"}, {"pick", pick}}},
               {"no-model", {{"at", now_}, {"pick", {{"provider", "p"}}}}},
               {"number", 5},
               {"array-pick", {{"at", now_}, {"pick", {"p", "m"}}}},
               {"no-pick", {{"at", now_}}}});
  EXPECT_FALSE(cached_pick("no-at", true, clock_));  // stored at the epoch
  EXPECT_EQ(cached_pick("no-at", false, clock_), kPick);
  EXPECT_EQ(cached_pick("no-ttl", true, clock_), kPick);  // fresh for 3600 s
  // Integer at and ttl are read as numbers. at is now_ truncated to 1700000000, so the age is 0.25
  // against a ttl of 10.
  EXPECT_EQ(cached_pick("int-times", true, clock_), kPick);
  EXPECT_EQ(cached_pick("text-ttl", true, clock_), kPick);  // ttl not a number: 3600
  // An array-form pick is accepted, and effort and fast take their defaults.
  EXPECT_EQ(cached_pick("array-pick", true, clock_), (Pick{"p", "m", "", false}));
  // Each of these yields nothing, whether or not freshness is required.
  for (const char* key : {"no-model", "number", "no-pick", "absent"}) {
    EXPECT_FALSE(cached_pick(key, true, clock_)) << key;
    EXPECT_FALSE(cached_pick(key, false, clock_)) << key;
  }
  // Unreadable entries ride along untouched when another key is stored.
  store_pick("other", kPick, 60, clock_);
  Json after = load_choose_cache();
  EXPECT_EQ(after["number"], 5);
  EXPECT_EQ(after["no-model"]["pick"], (Json{{"provider", "p"}}));
}

TEST_F(ChooseCacheTest, ANonFiniteTtlIsWrittenAsNullAndReadAsTheDefault) {
  store_pick("k", kPick, std::numeric_limits<double>::infinity(), clock_);
  // Infinity is written as null.
  EXPECT_TRUE(load_choose_cache()["k"]["ttl"].is_null());
  // The null reads back as the default 3600 seconds, so the entry is stale 3600.5 seconds later.
  now_ += 3600.5;
  EXPECT_FALSE(cached_pick("k", true, clock_));
}

TEST_F(ChooseCacheTest, AcceptPickStoresOnlyAvailableProviders) {
  std::set<std::string> available = {"codex-app-server"};
  Pick blank = kPick;
  blank.provider = " codex-app-server";
  EXPECT_EQ(accept_pick(available, "k", blank, 3600).error(),
            "the registry answered with  codex-app-server, which is not available here");
  // A refused pick writes nothing at all, not even the file.
  EXPECT_FALSE(std::filesystem::exists(choose_cache_path()));
  EXPECT_EQ(accept_pick(available, "k", kPick, 300), kPick);
  // An accepted pick is stored with the ttl that was passed.
  EXPECT_EQ(load_choose_cache()["k"]["ttl"], 300.0);
}

TEST_F(ChooseCacheTest, FailuresAreSilent) {
  // A regular file where the directory belongs makes directory creation and the write fail. The
  // store still returns normally, and nothing can be read afterwards.
  write_file(cache_dir(), "a file where the directory should be");
  store_pick("k", kPick, 60, clock_);
  EXPECT_FALSE(cached_pick("k", false, clock_));
}

// Concurrent stores never lose each other's entries, and a lookup running beside them always
// finds a complete file: never an empty or cut-short one.
TEST_F(ChooseCacheTest, ConcurrentStoresAndLookups) {
  // Uses the real clock; the ttl of 1e9 keeps "first" fresh for the whole test.
  store_pick("first", kPick, 1e9);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done) {
      // A miss would mean the lookup found a missing, empty or partial file.
      if (!cached_pick("first", true)) ++misses;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) store_pick(fmt::format("k{}-{}", t, i), kPick, 60);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  Json cache = load_choose_cache();
  EXPECT_EQ(cache.size(), 42u);  // 40 keys, "first" and "version"
}

TEST_F(ChooseCacheTest, ALeftoverTemporaryFromACrashChangesNothing) {
  store_pick("k", kPick, 60, clock_);
  // A half-written temporary like one left by a crash: lookups never read it, and the next store
  // still succeeds.
  write_file(choose_cache_path() + ".tmp", R"({"version":3,"k":{"at":)");
  EXPECT_EQ(cached_pick("k", true, clock_), kPick);
  store_pick("j", kPick, 60, clock_);
  EXPECT_EQ(cached_pick("k", true, clock_), kPick);
  EXPECT_EQ(cached_pick("j", true, clock_), kPick);
}

}  // namespace
}  // namespace parley
