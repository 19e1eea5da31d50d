// read_event_line must give exactly what parse_json followed by read_event gives, whichever
// path it takes: checked on hand-picked lines and on random corruptions of real ones.
#include <random>

#include <gtest/gtest.h>

#include "core/session/event.h"

namespace parley {
namespace {

// The generic reader, as read_event_line promises to match it.
std::expected<Event, EventLineError> slow_read(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return std::unexpected(EventLineError{true, value.error()});
  auto event = event_from_value(std::move(*value));
  if (!event) return std::unexpected(EventLineError{false, event.error()});
  return *event;
}

std::string describe(const std::expected<Event, EventLineError>& r) {
  // The malformed flag goes into the text, so the two readers must agree on whether a line is bad
  // JSON or a bad event, and not only on the message.
  if (!r) return (r.error().malformed ? "malformed: " : "invalid: ") + r.error().message;
  std::string frame;
  append_event_frame(frame, *r);
  // Number kinds matter (1 and 1.0 differ): the dump shows them.
  return "event: " + frame + " v=" + std::to_string(r->v) + " seq=" + std::to_string(r->seq) +
         " turn=" + std::to_string(r->turn);
}

void expect_same(const std::string& line) {
  // Comparing the dumps rather than the Events makes a mismatch print both readable forms, with
  // the offending line after them.
  EXPECT_EQ(describe(read_event_line(line)), describe(slow_read(line))) << line;
}

// Real log lines come from event_log_line, so the fast path gets lines in the exact form the log
// writes: keys in byte order, compact.
std::vector<std::string> sample_lines() {
  std::vector<std::string> out;
  Event e = new_event("tool.result");
  e.session = "s1";
  e.provider = "claude-code-cli";
  // Control bytes, a NUL, a DEL and multibyte UTF-8 make the writer escape and the reader decode
  // every kind of character.
  e.text = std::string("tab\t quote\" back\\ nl\n ctl\x01 nul") + '\0' + " é ✓ 😀 /\x7f";
  // Signed, unsigned at its maximum, and floating values go through the fast path's number(),
  // which must keep each kind as parse_json would.
  e.args = Json{{"command", "ls"},
                {"n", -3},
                {"u", uint64_t{18446744073709551615u}},
                {"f", 1.5},
                {"e", 1e300},
                {"z", 0.0},
                {"nested", Json::array({Json::object(), nullptr})}};
  // Negative zero is a floating value that must not come back as the integer 0.
  e.result = Json::array({"out", true, false, -0.0, 12});
  e.ok = false;
  // The largest i64 is the edge of integer()'s overflow check: one more is read by the generic
  // path only.
  e.seq = 9223372036854775807;
  e.turn = 0;
  e.native = Json{{"uuid", "x"}};
  e.extra = Json{{"_parley_runner_epoch", 3}, {"late", true}};
  out.push_back(event_log_line(e));
  out.push_back(event_log_line(new_event("text")));
  // A 20000-byte text spans more than one 8192-byte block of the log reader; it is not used in the
  // corruption rounds.
  Event big = new_event("text");
  big.text.assign(20000, 'x');
  big.result = "a long result";
  out.push_back(event_log_line(big));
  return out;
}

TEST(EventLine, MatchesTheGenericReaderOnChosenLines) {
  // The line's object, args and 125 arrays nest 127 containers, one under the 128 levels the
  // header says the log line's reader refuses.
  std::string deep_ok = R"({"type":"x","args":{"a":)";
  for (int i = 0; i < 125; ++i) deep_ok += "[";
  for (int i = 0; i < 125; ++i) deep_ok += "]";
  deep_ok += "}}";
  // One more bracket on each side makes 128 levels, so both readers must refuse it the same way.
  std::string deep_bad = deep_ok;
  deep_bad.insert(deep_bad.find('['), "[");
  deep_bad.insert(deep_bad.rfind(']'), "]");
  std::vector<std::string> lines = sample_lines();
  for (std::string line : {
           std::string(R"({"type":"x"})"),
           std::string(" \t{ \"type\" : \"x\" , \"v\" : 1 }\r\n"),
           std::string(R"({"v":1,"type":"x"})"),       // keys out of order
           std::string(R"({"type":"x","type":"y"})"),  // a repeated key
           std::string(R"({"note":1,"type":"x"})"),    // an unknown key
           std::string(R"({"args":{"b":1,"a":2,"b":3},"type":"x"})"),
           std::string(R"({"seq":-0,"type":"x"})"),
           std::string(R"({"seq":01,"type":"x"})"),
           std::string(R"({"seq":1.0,"type":"x"})"),
           std::string(R"({"seq":1e2,"type":"x"})"),
           std::string(R"({"seq":9223372036854775808,"type":"x"})"),
           std::string(R"({"seq":-9223372036854775808,"type":"x"})"),
           std::string(R"({"seq":-9223372036854775809,"type":"x"})"),
           std::string(R"({"seq":"1","type":"x"})"),
           std::string(R"({"ok":null,"type":"x"})"),
           std::string(R"({"at":null,"type":"x"})"),
           std::string(R"({"args":[],"type":"x"})"),
           std::string(R"({"result":-12.50e-1,"type":"x"})"),
           std::string(R"({"result":1.7976931348623157e309,"type":"x"})"),
           std::string(R"({"text":"\ud83d\ude00","type":"x"})"),
           std::string(R"({"text":"\ud83d","type":"x"})"),
           std::string(R"({"text":"\ude00","type":"x"})"),
           std::string(R"({"text":"\u00e9\u0000\/","type":"x"})"),
           std::string(R"({"text":"\x","type":"x"})"),
           std::string("{\"text\":\"raw\ttab\",\"type\":\"x\"}"),
           std::string("{\"text\":\"bad \xC3\x28 utf8\",\"type\":\"x\"}"),
           std::string("{\"text\":\"overlong \xC0\xAF\",\"type\":\"x\"}"),
           std::string("\xEF\xBB\xBF{\"type\":\"x\"}"),
           std::string(R"({"type":"x"} x)"),
           std::string(R"({"type":"x"}{})"),
           std::string(R"({"type":"x",})"),
           std::string(R"({"type":"x")"),
           std::string(R"({})"),
           std::string(R"({"text":"y"})"),
           std::string(R"([1,"x"])"),
           std::string("42"),
           std::string(""),
           std::string("\n"),
           std::string(R"({"extra":{"a":tru},"type":"x"})"),
           std::string(R"({"extra":{"a":nul},"type":"x"})"),
           std::string(R"({"extra":{"a":-},"type":"x"})"),
           deep_ok,
           deep_bad,
       }) {
    lines.push_back(line);
  }
  // The chosen lines cover key order, repeated and unknown keys, number forms, escapes, invalid
  // UTF-8, trailing bytes and truncation, which all send the fast path back to the generic reader.
  for (const auto& line : lines) expect_same(line);
}

TEST(EventLine, MatchesTheGenericReaderOnRandomCorruptions) {
  std::vector<std::string> lines = sample_lines();
  // Structural bytes, number characters, the letters of true, false and null, a control byte, a
  // UTF-8 pair, an invalid lead byte and 'u' for escapes make likely corruptions.
  const std::string alphabet =
      "{}[]\":,\\ 0123456789-+.eEtrufalsn\x01\xC3\xA9\xFF"
      "u";
  // A fixed seed makes each round, and so any failure, repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    // Only the first two sample lines, the full event and the bare "text" one, are corrupted.
    std::string line = lines[rng() % 2];  // the short ones
    int edits = 1 + static_cast<int>(rng() % 3);
    // The empty check keeps rng() % line.size() from dividing by zero after the erasures have
    // emptied the line.
    for (int k = 0; k < edits && !line.empty(); ++k) {
      size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line.erase(at, 1);
          break;
        case 1:
          line.insert(line.begin() + static_cast<long>(at), alphabet[rng() % alphabet.size()]);
          break;
        default:
          line[at] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    expect_same(line);
    // The first failing round is enough; without the break, one mismatch could repeat across
    // thousands of rounds.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace parley
