// The drivers' shared edge: the standard-error rule as every driver applies it, the flags of a
// command line, and the ids a driver keeps or refuses.
#include "core/providers/driver_edge.h"

#include <gtest/gtest.h>

#include "core/providers/test_recorder.h"

namespace parley {
namespace {

// A made-up agent whose provider id and program name appear in the events checked below.
constexpr AgentName kSome{"some-cli", "some"};

TEST(DriverEdge, StandardErrorRule) {
  // Each case gives a line and whether the rule reports it. Only the first five letters count,
  // with ASCII case folded, and no leading space is allowed.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Error: quota", true},
      {"ERROR something", true},
      {"error", true},
      {"eRRor", true},
      {"errors are fine", true},
      {"warning: an error", false},
      {" error: indented", false},
      {"erro", false},
      {"", false},
      {"\xc3\x89rror", false},  // no other letter lower-cases to the word's
  };
  for (const auto& [line, reported] : cases) {
    // Each case gets a fresh recorder, so a count never includes events from an earlier line.
    testing::RecordingSink recorder;
    forward_stderr_line(recorder.sink(), kSome, line);
    auto events = recorder.events();
    ASSERT_EQ(events.size(), reported ? 1u : 0u) << line;
    if (!reported) continue;
    Json shown = event_to_value(events[0]);
    // "at" is dropped, so the comparison covers only the members the rule sets.
    shown.erase("at");
    EXPECT_EQ(shown, (Json{{"type", "error"},
                           {"v", 1},
                           {"ok", false},
                           {"kind", "stderr"},
                           {"error", line},
                           {"provider", "some-cli"}}));
  }
}

TEST(DriverEdge, FlagsAreLeftOutWhenEmptyAndStayOneWord) {
  std::vector<std::string> argv = {"some"};
  append_flag(argv, "--model", "");
  // The value "--evil x" stays a single word after its flag: it is neither split nor read as a
  // flag.
  append_flag(argv, "--model", "--evil x");
  append_flag(argv, "--effort", "high");
  EXPECT_EQ(argv, (std::vector<std::string>{"some", "--model", "--evil x", "--effort", "high"}));
}

TEST(DriverEdge, NativeIds) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "it is empty"},
      {std::string(kNativeIdMaxBytes + 1, 'a'), "it is 257 bytes long, more than 256"},
      {"a\xff", "it is not valid UTF-8"},
      {std::string("a\0b", 3), "it holds a control character"},
      {"a\x7f", "it holds a control character"},
      {"../x", "it holds a path separator"},
      {"a\\b", "it holds a path separator"},
      {"--model=x", "it begins with '-'"},
      {"..", "it names a directory"},
  };
  // Each refused id must fail with the reason of the first rule it breaks.
  for (const auto& [id, why] : refused) {
    auto checked = check_native_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error(), why);
  }
  // Dots inside an id are allowed, and "é" is two bytes of valid UTF-8 above 0x7f.
  for (const char* id : {"6a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d", "thread-1", "conv.1", "é"}) {
    EXPECT_TRUE(check_native_id(id)) << id;
  }
  // Exactly kNativeIdMaxBytes bytes is still accepted, which marks the upper bound.
  EXPECT_TRUE(check_native_id(std::string(kNativeIdMaxBytes, 'a')));
  Event refusal = unusable_native_id_event(kSome, "it is empty");
  EXPECT_EQ(refusal.provider, "some-cli");
  EXPECT_EQ(refusal.kind, "parley");
  EXPECT_EQ(refusal.error,
            "some gave a session id that parley cannot use (it is empty); it was not kept");
  // The notice flag is the only extra, so the refusal carries no outcome of the turn.
  EXPECT_EQ(refusal.extra, (Json{{"notice", true}})) << "no outcome of the turn";
}

}  // namespace
}  // namespace parley
