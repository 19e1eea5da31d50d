/*
 * Pins the event module's behaviour through its public functions. It covers the builders, the two
 * written forms and the reader with its exact error messages, and bound_event's cutting of
 * oversize values. The log line has its keys in byte order, and the frame has them in field order.
 * Most tests compare whole strings, so `at` is pinned first. Any change to key order, omission or
 * escaping in the writer then shows up as a string mismatch.
 */
#include "core/session/event.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

// `at` varies; tests pin it so that whole lines can be compared.
Event pinned(Event e) {
  // A fixed 24-byte UTC timestamp, the same length the freshness check below expects, so expected
  // lines can be written as literals.
  e.at = "2026-01-31T12:00:00.000Z";
  return e;
}

// append_event_frame appends to an existing string, so starting from an empty one yields exactly
// one frame.
std::string frame(const Event& e) {
  std::string out;
  append_event_frame(out, e);
  return out;
}

// Each builder's event must write exactly the listed members. new_event's defaults (seq -1, turn
// -1, ok true, null result) are left out of both forms, while ok:false appears once a builder sets
// it.
TEST(EventBuilders, WriteOnlyWhatTheySet) {
  struct Case {
    Event event;
    const char* log_line;
    const char* frame;
  } cases[] = {
      {pinned(new_event("text")), R"({"at":"2026-01-31T12:00:00.000Z","type":"text","v":1})",
       R"({"v":1,"type":"text","at":"2026-01-31T12:00:00.000Z"})"},
      {pinned(error_event("crash", "boom")),
       R"({"at":"2026-01-31T12:00:00.000Z","error":"boom","kind":"crash","ok":false,"type":"error","v":1})",
       R"({"v":1,"type":"error","ok":false,"kind":"crash","error":"boom","at":"2026-01-31T12:00:00.000Z"})"},
      {pinned(config_event("launch")),
       R"({"at":"2026-01-31T12:00:00.000Z","text":"launch","type":"config","v":1})",
       R"({"v":1,"type":"config","text":"launch","at":"2026-01-31T12:00:00.000Z"})"},
      {pinned(crash_event("antigravity-cli", "agy", -1)),
       R"({"at":"2026-01-31T12:00:00.000Z","error":"agy exited with -1","kind":"crash","ok":false,"provider":"antigravity-cli","type":"error","v":1})",
       R"({"v":1,"type":"error","provider":"antigravity-cli","ok":false,"kind":"crash","error":"agy exited with -1","at":"2026-01-31T12:00:00.000Z"})"},
  };
  // Every case is checked in both forms: the log line sorts keys (at, error, kind, ...), while the
  // frame starts with v and type and ends with at.
  for (const auto& c : cases) {
    EXPECT_EQ(event_log_line(c.event), c.log_line);
    EXPECT_EQ(frame(c.event), c.frame);
  }
  // An unpinned event carries a current timestamp of the same 24-byte shape as the pinned one.
  Event fresh = new_event("text");
  EXPECT_EQ(fresh.at.size(), 24u);
  EXPECT_EQ(fresh.seq, -1);
  EXPECT_EQ(fresh.turn, -1);
  EXPECT_TRUE(fresh.ok);
  EXPECT_TRUE(fresh.result.is_null());
  // Both sides are pinned because two calls can stamp different milliseconds; apart from `at` the
  // two builders must agree.
  EXPECT_EQ(pinned(error_event_from_strs("limit", "slow down")),
            pinned(error_event("limit", "slow down")));
}

// Every field is set to a non-default value so none is omitted. The log line sorts keys at every
// level ({"z","a"} becomes a, z, and {"y","b"} becomes b, y). The frame keeps field order at the
// top but still sorts nested objects.
TEST(EventWriter, EveryFieldInBothKeyOrders) {
  Event e = pinned(new_event("tool.result"));
  e.session = "s";
  e.provider = "p";
  e.model = "m";
  e.text = "t";
  e.tool = "Bash";
  e.id = "i";
  e.args = Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}};
  e.result = Json::array({Json{{"k", 2}, {"c", 1}}});
  e.ok = false;
  e.kind = "k";
  e.error = "e";
  e.seq = 0;
  e.turn = 3;
  e.native = Json{{"session_id", "n"}};
  e.extra = Json{{"_parley_x", nullptr}};
  EXPECT_EQ(
      event_log_line(e),
      R"({"args":{"a":{"b":3,"y":2},"z":1},"at":"2026-01-31T12:00:00.000Z","error":"e",)"
      R"("extra":{"_parley_x":null},"id":"i","kind":"k","model":"m","native":{"session_id":"n"},)"
      R"("ok":false,"provider":"p","result":[{"c":1,"k":2}],"seq":0,"session":"s","text":"t",)"
      R"("tool":"Bash","turn":3,"type":"tool.result","v":1})");
  EXPECT_EQ(frame(e),
            R"({"v":1,"type":"tool.result","session":"s","provider":"p","model":"m","text":"t",)"
            R"("tool":"Bash","id":"i","args":{"a":{"b":3,"y":2},"z":1},"result":[{"c":1,"k":2}],)"
            R"("ok":false,"kind":"k","error":"e","at":"2026-01-31T12:00:00.000Z","seq":0,"turn":3,)"
            R"("native":{"session_id":"n"},"extra":{"_parley_x":null}})");
  // The log line must equal the dump of event_to_value, so both paths share one set of omission
  // rules.
  EXPECT_EQ(dump_json(event_to_value(e)), event_log_line(e));
}

// Falsy but non-null results (false, 0, {}, "") and seq 0 are written. A turn of -5 is left out
// like -1, and an empty extra object is left out. Neither an empty type nor an empty at brings in
// result, turn or extra.
TEST(EventWriter, OmissionRulesAtTheirEdges) {
  struct Case {
    void (*edit)(Event&);
    const char* want;  // the members besides at, type and v
  } cases[] = {
      {[](Event& e) { e.result = false; }, R"("result":false)"},
      {[](Event& e) { e.result = 0; }, R"("result":0)"},
      {[](Event& e) { e.result = Json::object(); }, R"("result":{})"},
      {[](Event& e) { e.result = ""; }, R"("result":"")"},
      {[](Event& e) { e.seq = 0; }, R"("seq":0)"},
      {[](Event& e) { e.turn = -5; }, ""},
      {[](Event& e) { e.extra = Json::object(); }, ""},
      {[](Event& e) { e.type = ""; }, ""},
      {[](Event& e) { e.at = ""; }, ""},
  };
  for (const auto& c : cases) {
    Event e = pinned(new_event("x"));
    c.edit(e);
    std::string line = event_log_line(e);
    // An empty `want` means the edit must not bring result, turn or extra into the line.
    if (*c.want) {
      EXPECT_NE(line.find(c.want), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find("result"), std::string::npos) << line;
      EXPECT_EQ(line.find("turn"), std::string::npos) << line;
      EXPECT_EQ(line.find("extra"), std::string::npos) << line;
    }
  }
  // A default-constructed Event still writes at and type, both empty, along with v as 1.
  Event empty_type;
  EXPECT_EQ(event_log_line(empty_type), R"({"at":"","type":"","v":1})");
}

TEST(EventWriter, EscapesStringsAsJsonRequiresAndNoMore) {
  Event e = pinned(new_event("text"));
  e.text = "q\" b\\ /\x7f\b\t\n\f\r\x01\x1f \xC3\xA9";
  e.text += '\0';
  e.text += " \xE2\x9C\x93";
  EXPECT_EQ(event_log_line(e),
            "{\"at\":\"2026-01-31T12:00:00.000Z\",\"text\":\"q\\\" b\\\\ /\x7f\\b\\t\\n\\f\\r"
            "\\u0001\\u001f \xC3\xA9\\u0000 \xE2\x9C\x93\",\"type\":\"text\",\"v\":1}");
}

// event_with_extra replaces an existing key instead of adding a second one, and set_extra_text
// adds a string member beside it.
TEST(EventExtra, InsertsAndReplaces) {
  Event e = event_with_extra(new_event("x"), "a", 1);
  e = event_with_extra(std::move(e), "a", Json::array({2}));
  e = set_extra_text(std::move(e), "b", "two");
  EXPECT_EQ(dump_json(e.extra), R"({"a":[2],"b":"two"})");
}

// Wraps `inside` in `levels` objects keyed "in"; nested(2) is {"in":{"in":"bottom"}}, one level
// deeper per step.
Json nested(int levels, Json inside = "bottom") {
  for (int i = 0; i < levels; ++i) inside = Json{{"in", std::move(inside)}};
  return inside;
}

// Whatever an agent sent, a bounded event's log line reads back, and holds what fits as it was.
TEST(EventBounds, WhatTheLogCouldNotReadBackBecomesText) {
  // kEventTextBytes - 1 ASCII bytes followed by the two bytes of é, so the byte limit falls
  // between them and a cut exactly at the limit would split the character.
  const std::string long_text = std::string(kEventTextBytes - 1, 'a') + "\xC3\xA9tail";
  struct Case {
    const char* name;
    Event event;
    Json cut;  // the fields named in extra "cut"; null when nothing changes
  } cases[] = {
      {"a small event",
       [] {
         Event e = new_event("text");
         e.text = "hi";
         e.args = nested(3);
         return e;
       }(),
       nullptr},
      {"args as deep as an agent's line may go",
       [] {
         Event e = new_event("tool.call");
         e.args = nested(127);
         return e;
       }(),
       Json{"args"}},
      {"a deep array in the result and deep extra",
       [] {
         Event e = new_event("tool.result");
         e.result = Json::array({nested(100)});
         e.extra = nested(70);
         return e;
       }(),
       Json{"result", "extra"}},
      {"a text too long, cut inside a character",
       [&] {
         Event e = new_event("text");
         e.text = long_text;
         return e;
       }(),
       Json{"text"}},
      {"a long text inside a value",
       [&] {
         Event e = new_event("usage");
         e.native = Json{{"k", long_text}};
         return e;
       }(),
       Json{"native"}},
  };
  // For each case, bound_event reports whether it changed anything, and the bounded line must read
  // back through read_event_line into an equal event. An unchanged event must equal its input. A
  // changed one must list the cut fields under extra "cut".
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event bounded = c.event;
    EXPECT_EQ(bound_event(bounded), !c.cut.is_null());
    std::string line = event_log_line(bounded);
    auto read = read_event_line(line);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, bounded);
    if (c.cut.is_null()) {
      EXPECT_EQ(bounded, c.event);
      continue;
    }
    EXPECT_EQ(bounded.extra["cut"], c.cut);
    // After bounding, the text fits the byte limit and args still dumps to JSON that parses.
    EXPECT_LE(bounded.text.size(), kEventTextBytes);
    EXPECT_TRUE(parse_json(dump_json(bounded.args)).has_value());
    Event again = bounded;
    // A second bound_event call on an already bounded event returns false.
    EXPECT_FALSE(bound_event(again)) << "bounding twice changes nothing";
  }
  // The deepest level kept as it was holds the rest as its text.
  Event deep = cases[1].event;
  bound_event(deep);
  Json at = deep.args;
  for (int i = 1; i < kEventValueDepth; ++i) at = at["in"];
  ASSERT_TRUE(at.is_string());
  EXPECT_EQ(*parse_json(at.get<std::string>()), nested(127 - kEventValueDepth + 1));
}

// Both written forms must read back to the same event, except turn: -5 was omitted on writing and
// so returns as -1. A result of 0 and ok false survive, and the largest uint64 in extra stays an
// unsigned number.
TEST(EventReader, ReadsWhatTheWriterWrote) {
  Event e = pinned(new_event("tool.call"));
  e.args = Json{{"cmd", "ls"}};
  e.result = 0;
  e.ok = false;
  e.seq = 7;
  e.turn = -5;
  e.extra = Json{{"n", uint64_t{18446744073709551615u}}, {"f", 1.5}};
  for (const std::string& text : {event_log_line(e), frame(e)}) {
    auto back = event_from_value(*parse_json(text));
    ASSERT_TRUE(back) << back.error();
    Event want = e;
    want.turn = -1;
    EXPECT_EQ(*back, want) << text;
    EXPECT_TRUE(back->extra["n"].is_number_unsigned());
  }
}

// An object with only type reads as v 1, ok true, seq and turn -1, empty at, null result, and
// empty objects for args and extra. An array is read by position: [v, type] is enough, and the
// 18-element array sets every field in struct order, turn being the 16th. Strings are kept
// untrimmed, and an empty type or any v is accepted.
TEST(EventReader, DefaultsOfAMinimalEvent) {
  auto e = event_from_value(Json{{"type", "x"}});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->v, 1);
  EXPECT_TRUE(e->ok);
  EXPECT_EQ(e->seq, -1);
  EXPECT_EQ(e->turn, -1);
  EXPECT_EQ(e->at, "");
  EXPECT_TRUE(e->result.is_null());
  EXPECT_TRUE(e->args.is_object() && e->args.empty());
  EXPECT_TRUE(e->extra.is_object() && e->extra.empty());
  auto arr = event_from_value(*parse_json(R"([1,"text"])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->type, "text");
  EXPECT_EQ(arr->seq, -1);
  auto full = event_from_value(*parse_json(
      R"([2,"t","s","p","m","x","tool","id",{"a":1},null,false,"k","e","at",4,5,{"n":1},{"x":2}])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->v, 2);
  EXPECT_EQ(full->turn, 5);
  EXPECT_EQ(dump_json(full->extra), R"({"x":2})");
  auto untrimmed = event_from_value(Json{{"type", ""}, {"session", " s "}, {"v", 9}});
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(untrimmed->session, " s ");
  EXPECT_EQ(untrimmed->v, 9);
}

// Only the first problem is reported, in the JSON reader's own wording: a missing or misnamed
// type, a wrong value type for a field, an i64 overflow, a 1.0 for seq, and arrays that are too
// short or too long. The cases also fix which field is named when several are wrong: args 5 is
// reported ahead of a string v or an array type.
TEST(EventReader, FirstProblemInTheReadersWords) {
  // One element more than the 18 fields, to reach the too-long message.
  std::string nineteen = R"([1,"t","","","","","","",{},null,true,"","","",0,0,{},{},null])";
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"Type":"x"})", "missing field `type`"},
      {R"({"type":"x","at":null})", "invalid type: null, expected a string"},
      {R"({"type":"x","seq":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"x","turn":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"type":"x","seq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"x","ok":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"x","ok":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"x","native":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"v":"1","args":5,"type":"x"})", "invalid type: integer `5`, expected a map"},
      {R"({"type":["x"],"args":5})", "invalid type: integer `5`, expected a map"},
      {"[]", "invalid length 1, expected struct Event with 18 elements"},
      {"[1]", "invalid length 1, expected struct Event with 18 elements"},
      {R"(["1"])", "invalid type: string \"1\", expected i64"},
      {nineteen, "invalid length 19, expected fewer elements in array"},
      {"42", "invalid type: integer `42`, expected struct Event"},
      {"null", "invalid type: null, expected struct Event"},
      {R"("e")", "invalid type: string \"e\", expected struct Event"},
      {R"({"type":"x","at":5,"error":"y"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"x","id":["\u0001"]})", "invalid type: sequence, expected a string"},
  };
  // Every input is valid JSON, so the failure must come from event_from_value itself, with exactly
  // the expected message.
  for (const auto& c : cases) {
    auto value = parse_json(c.input);
    ASSERT_TRUE(value) << c.input;
    auto e = event_from_value(std::move(*value));
    ASSERT_FALSE(e) << c.input;
    EXPECT_EQ(e.error(), c.want) << c.input;
  }
}

TEST(EventReader, QuotesOffendingTextsLikeTheJsonReader) {
  auto e = event_from_value(Json{{"type", "x"}, {"seq", "a\"b\\c\n\x01"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected i64");
}

}  // namespace
}  // namespace parley
