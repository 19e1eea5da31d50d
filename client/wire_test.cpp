// The record readers over what the daemon writes, and the request line the client writes.
#include "client/wire.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

Json parse(std::string_view text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : Json();
}

const char* const kSnapshot =
    R"({"ask":{"how":"key","key":"code"},"cwd":"/w","effort":"","in_turn":false,"model":"m",)"
    R"("provider":"t1","providers":["t1"],"queued":0,"seq":4,"session":"s","status":"waiting"})";

std::string with_snapshot(std::string_view prefix) {
  return std::string(prefix) + kSnapshot + "}";
}

// When only "type" is present, every other member takes its default: v is 1, seq and turn are -1,
// ok is true, text is empty, args, native and extra are empty objects, and result is null.
TEST(WireEvent, OnlyTypeReadsWithTheDaemonsOmittedValues) {
  auto event = event_from_value(parse(R"({"type":"end"})"));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->v, 1);
  EXPECT_EQ(event->seq, -1);
  EXPECT_EQ(event->turn, -1);
  EXPECT_TRUE(event->ok);
  EXPECT_EQ(event->text, "");
  EXPECT_EQ(event->args, Json::object());
  EXPECT_EQ(event->native, Json::object());
  EXPECT_EQ(event->extra, Json::object());
  EXPECT_TRUE(event->result.is_null());
}

// The keys at, id, kind, session and tool are also present here, and the event still reads, but
// only the members that differ from the defaults are checked.
TEST(WireEvent, FullEventAsTheDaemonWritesIt) {
  auto event = event_from_value(parse(
      R"({"args":{"input":"ls"},"at":"2026-01-31T12:00:00.000Z","extra":{"late":true},"id":"x-1",)"
      R"("kind":"crash","native":{"n":1},"ok":false,"result":[1],"seq":0,"session":"s",)"
      R"("tool":"ls","turn":2,"type":"tool.result","v":1})"));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->args, parse(R"({"input":"ls"})"));
  EXPECT_FALSE(event->ok);
  EXPECT_EQ(event->seq, 0);
  EXPECT_EQ(event->turn, 2);
  EXPECT_EQ(event->result, parse("[1]"));
  EXPECT_EQ(event->extra, parse(R"({"late":true})"));
}

// Pairs an input text with the exact error string its reader must return; the comparisons are
// verbatim, so the wording and backquotes of the messages are part of the contract.
struct Refusal {
  const char* text;
  const char* message;
};

// Each record refuses the wrong kinds with the first problem in key order.
TEST(WireReaders, RefusalsNameTheFirstProblem) {
  // The seq cases show that a number written as a float is refused even when it is whole (1e3 is
  // reported as `1000.0`), and that 9223372036854775808, one past the largest i64, is an invalid
  // value rather than a wrong type. In {"ok":"yes","type":5} both members are wrong, but "ok"
  // sorts before "type", so its error is the one reported.
  const Refusal events[] = {
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"text","args":null})", "invalid type: null, expected a map"},
      {R"({"type":"text","seq":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"text","seq":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"type":"text","seq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ok":"yes","type":5})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"([1])", "invalid length 1, expected struct Event with 18 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct Event"},
  };
  // Every refusal must fail, and it must fail with exactly the listed message.
  for (const auto& [text, message] : events) {
    auto event = event_from_value(parse(text));
    ASSERT_FALSE(event) << text;
    EXPECT_EQ(event.error(), message) << text;
  }
  // An explicit null result is accepted and stays null. A two-element array reads positionally, so
  // the array form does not need all 18 elements. Unknown keys such as "whatever" are ignored,
  // whatever they hold.
  auto result_null = event_from_value(parse(R"({"type":"text","result":null})"));
  ASSERT_TRUE(result_null);
  EXPECT_TRUE(result_null->result.is_null());
  EXPECT_TRUE(event_from_value(parse(R"([1,"text"])")));
  EXPECT_TRUE(event_from_value(parse(R"({"type":"text","whatever":{"x":[null]}})")));
}

TEST(WireReply, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    bool reads;
    const char* message;
  };
  // A repeated key is accepted, and a negative id reads. The array form takes 2 to 4 elements: [7]
  // and a five-element array are refused with the same "4 elements" wording. An error member must
  // be a string when it is present.
  const Case cases[] = {
      {R"({"id":3,"ok":true,"ok":false})", true, ""},
      {R"({"id":-5,"ok":true})", true, ""},
      {R"({"id":3.0,"ok":true})", false, "invalid type: floating point `3.0`, expected i64"},
      {R"({})", false, "missing field `id`"},
      {R"({"id":1})", false, "missing field `ok`"},
      {R"({"id":1,"ok":false,"error":5})", false, "invalid type: integer `5`, expected a string"},
      {R"([7,true])", true, ""},
      {R"([7,true,{"x":1},null])", true, ""},
      {R"([7])", false, "invalid length 1, expected struct Reply with 4 elements"},
      {R"([7,true,null,null,0])", false, "invalid length 5, expected struct Reply with 4 elements"},
      {R"(null)", false, "invalid type: null, expected struct Reply"},
  };
  for (const auto& [text, reads, message] : cases) {
    auto reply = reply_from_value(parse(text));
    EXPECT_EQ(reply.has_value(), reads) << text;
    // The message is compared only when the case was expected to fail and did fail, so a case that
    // reads unexpectedly is reported once, by the has_value check.
    if (!reads && !reply) {
      EXPECT_EQ(reply.error(), message) << text;
    }
  }
  // With a duplicate key the last value wins, so ok ends up false. In the positional form the
  // third element is the result, and a null fourth element leaves error empty.
  auto last_wins = reply_from_value(parse(R"({"id":3,"ok":true,"ok":false})"));
  EXPECT_FALSE(last_wins->ok);
  auto positional = reply_from_value(parse(R"([7,true,{"x":1},null])"));
  EXPECT_EQ(positional->id, 7);
  EXPECT_EQ(positional->result, parse(R"({"x":1})"));
  EXPECT_FALSE(positional->error);
}

// An explicit null snapshot and an absent event both read as empty optionals. Session is required
// even for a "gone" frame, and unlike events and replies a frame has no positional array form.
TEST(WireFrame, EventAndSnapshotMayBeNullOrAbsent) {
  auto gone = frame_from_value(parse(R"({"stream":"gone","session":"s","snapshot":null})"));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->event);
  EXPECT_FALSE(gone->snapshot);
  auto event = frame_from_value(parse(with_snapshot(
      R"({"stream":"event","session":"s","event":{"v":1,"type":"text","text":"hi","at":"t","seq":3},"snapshot":)")));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->event->text, "hi");
  EXPECT_EQ(event->snapshot->seq, 4);
  EXPECT_EQ(frame_from_value(parse(R"({"stream":"gone"})")).error(), "missing field `session`");
  EXPECT_FALSE(frame_from_value(parse(R"({"stream":5,"session":"s"})")));
  EXPECT_FALSE(frame_from_value(parse(R"(["event","s"])")));
}

// Removing each key of the full snapshot in turn must give "missing field" naming that key, so no
// snapshot member has a default.
TEST(WireSnapshot, EveryKeyIsRequiredAndKindsAreStrict) {
  Json full = parse(kSnapshot);
  ASSERT_TRUE(snapshot_from_value(full));
  for (const auto& [key, value] : full.items()) {
    Json missing = full;
    missing.erase(key);
    auto read = snapshot_from_value(missing);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error(), "missing field `" + key + "`");
  }
  Json bad = full;
  bad["provider"] = nullptr;
  EXPECT_EQ(snapshot_from_value(bad).error(), "invalid type: null, expected a string");
  bad = full;
  // queued is unsigned, so -1 is refused, while seq is signed and accepts -1.
  bad["queued"] = -1;
  EXPECT_EQ(snapshot_from_value(bad).error(), "invalid value: integer `-1`, expected u64");
  Json empty_log = full;
  empty_log["seq"] = -1;
  EXPECT_EQ(snapshot_from_value(empty_log)->seq, -1);
}

// The variant is chosen by the "how" tag. For model, an omitted provider reads as absent, effort
// as empty and fast as false, and a null bench reads as absent. In the array form the tag comes
// first and the variant's fields follow in order. Extra keys are ignored, and the tag may appear
// after other keys.
TEST(WireAsk, VariantsByTag) {
  auto model = ask_from_value(parse(R"({"how":"model","model":"m"})"));
  ASSERT_TRUE(model) << model.error();
  const auto& m = std::get<Ask::Model>(model->how);
  EXPECT_FALSE(m.provider);
  EXPECT_EQ(m.effort, "");
  EXPECT_FALSE(m.fast);
  auto level = ask_from_value(parse(R"({"how":"intelligence","value":3,"bench":null})"));
  ASSERT_TRUE(level);
  EXPECT_EQ(std::get<Ask::Intelligence>(level->how).value, 3);
  EXPECT_FALSE(std::get<Ask::Intelligence>(level->how).bench);
  auto positional = ask_from_value(parse(R"(["intelligence",3])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(std::get<Ask::Intelligence>(positional->how).value, 3);
  auto key = ask_from_value(parse(R"({"key":"code","how":"key","extra":1})"));
  EXPECT_EQ(std::get<Ask::Key>(key->how).key, "code");

  // Tags are case-sensitive. An empty array is reported as a missing tag, and ["key"] counts its
  // length after the tag, so it reports 0 elements.
  const Refusal refusals[] = {
      {R"({"how":"Key","key":"x"})",
       "unknown variant `Key`, expected one of `key`, `intelligence`, `model`"},
      {R"({"key":"x"})", "missing field `how`"},
      {R"([])", "missing field `how`"},
      {R"({"how":"model"})", "missing field `model`"},
      {R"({"how":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"(["key"])", "invalid length 0, expected struct variant Ask::Key with 1 element"},
      {R"(null)", "invalid type: null, expected internally tagged enum Ask"},
  };
  for (const auto& [text, message] : refusals) {
    auto ask = ask_from_value(parse(text));
    ASSERT_FALSE(ask) << text;
    EXPECT_EQ(ask.error(), message) << text;
  }
}

// The result of every operation that has a reader, as the daemon writes it.
TEST(WireResults, EveryOperationsResultReads) {
  // Each daemon result has its own reader, and every success path is shown here with a reply
  // shaped as the daemon writes it.
  auto info = daemon_info_from_value(parse(
      R"({"home":"/h","pid":42,"protocol":1,"started":"2026-01-31T12:00:00.000Z","version":"0.9.1"})"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->pid, 42u);
  EXPECT_EQ(info->home, "/h");

  auto opened = opened_from_value(
      parse(with_snapshot(R"({"listeners":1,"replayed":3,"session":"s","snapshot":)")));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->replayed, 3u);
  EXPECT_EQ(opened->snapshot.provider, "t1");

  // accepted_from_value also takes the operation name, which goes only into the error prefix (see
  // the "set" and "send" refusals below).
  EXPECT_TRUE(accepted_from_value(parse(R"({"accepted":true})"), "send")->accepted);
  EXPECT_FALSE(stopped_from_value(parse(R"({"stopped":false})"))->stopped);

  auto status = status_from_value(parse(with_snapshot(R"({"listeners":2,"snapshot":)")));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->listeners, 2u);

  auto sessions = sessions_from_value(
      parse(std::string(R"({"sessions":[{"listeners":0,"snapshot":)") + kSnapshot + "}]}"));
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->sessions.size(), 1u);
  EXPECT_EQ(sessions->sessions[0].snapshot.session, "s");

  auto history = history_from_value(parse(
      R"({"events":[{"at":"t","seq":0,"text":"hi","type":"start","v":1},{"at":"t","seq":1,"type":"end","v":1}]})"));
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->events.size(), 2u);
  EXPECT_EQ(history->events[1].type, "end");

  auto names = provider_names_from_value(parse(R"(["claude-code-cli","t1"])"));
  EXPECT_EQ(*names, (std::vector<std::string>{"claude-code-cli", "t1"}));

  // Dial keys are decimal strings converted to integers. Iteration gives 0, 2, 10, which is
  // numeric order, whereas string order would put "10" before "2". An omitted effort reads as
  // empty.
  auto dial = dial_from_value(parse(
      R"({"0":{"effort":"","fast":false,"model":"a","provider":"p"},"10":{"effort":"high","fast":true,"model":"c","provider":"p"},"2":{"model":"b","provider":"p"}})"));
  ASSERT_TRUE(dial) << dial.error();
  std::vector<std::int64_t> levels;
  for (const auto& [level, pick] : *dial) levels.push_back(level);
  EXPECT_EQ(levels, (std::vector<std::int64_t>{0, 2, 10}));
  EXPECT_EQ(dial->at(10).effort, "high");
  EXPECT_EQ(dial->at(2).effort, "");
}

TEST(WireResults, RefusalsCarryTheOperation) {
  // Every result error is prefixed "bad <op> reply from daemon: ". Both protocol and pid are u32,
  // so 4294967296 (2^32) and -1 are each refused as invalid values.
  const Refusal pings[] = {
      {R"({"home":"/h","pid":42,"protocol":4294967296,"started":"s","version":"v"})",
       "bad ping reply from daemon: invalid value: integer `4294967296`, expected u32"},
      {R"({"home":"/h","pid":-1,"protocol":1,"started":"s","version":"v"})",
       "bad ping reply from daemon: invalid value: integer `-1`, expected u32"},
      {R"({"home":"/h","pid":1,"protocol":1,"version":"v"})",
       "bad ping reply from daemon: missing field `started`"},
  };
  for (const auto& [text, message] : pings) {
    auto info = daemon_info_from_value(parse(text));
    ASSERT_FALSE(info) << text;
    EXPECT_EQ(info.error(), message);
  }
  EXPECT_EQ(accepted_from_value(parse(R"({"accepted":"true"})"), "set").error(),
            "bad set reply from daemon: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(dial_from_value(parse(R"({"x":{"model":"m","provider":"p"}})")).error(),
            "bad dial reply from daemon: invalid value: string \"x\", expected a whole number");
  // A leading plus sign is refused as well; only the prefix is compared, so the exact tail of that
  // message is left open.
  EXPECT_EQ(dial_from_value(parse(R"({"+1":{"model":"m","provider":"p"}})")).error().substr(0, 25),
            "bad dial reply from daemo");
  EXPECT_EQ(history_from_value(parse(R"({"events":[{"seq":1}]})")).error(),
            "bad events reply from daemon: missing field `type`");
  EXPECT_EQ(provider_names_from_value(parse(R"(["a",1])")).error(),
            "bad providers reply from daemon: invalid type: integer `1`, expected a string");
  EXPECT_EQ(stopped_from_value(parse("null")).error(),
            "bad stop reply from daemon: invalid type: null, expected struct Stopped");
  EXPECT_EQ(
      accepted_from_value(parse("[]"), "send").error(),
      "bad send reply from daemon: invalid length 0, expected struct Accepted with 1 element");
}

// encode_request always writes id and op first. Optional members are written only when set, in the
// fixed order session, text, providers, cwd, from, what, value, provider, whatever order they were
// assigned in.
TEST(WireRequest, MembersInFixedOrderWithMinimalEscaping) {
  Request ping;
  ping.id = 1;
  ping.op = "ping";
  EXPECT_EQ(*encode_request(ping), R"({"id":1,"op":"ping"})");

  Request full;
  full.id = 9;
  full.op = "open";
  full.provider = "p";
  full.value = Json::array();
  full.what = "w";
  full.from = -1;
  full.cwd = "/c";
  full.providers = std::vector<std::string>{"a", "b"};
  full.text = "line\n\"quote\" back\\slash \x01 \x7f caf\xc3\xa9";
  full = request_with_session(std::move(full), "s");
  EXPECT_EQ(*encode_request(full),
            "{\"id\":9,\"op\":\"open\",\"session\":\"s\",\"text\":\"line\\n\\\"quote\\\" "
            "back\\\\slash \\u0001 \x7f caf\xc3\xa9\",\"providers\":[\"a\",\"b\"],\"cwd\":\"/c\","
            "\"from\":-1,\"what\":\"w\",\"value\":[],\"provider\":\"p\"}");

  // A value that is null is omitted entirely, and an unset id is written as 0.
  Request null_value;
  null_value.op = "set";
  null_value.value = nullptr;
  EXPECT_EQ(*encode_request(null_value), R"({"id":0,"op":"set"})");
  // Object keys inside value are sorted at every depth, so {"b":…,"a":{"d":…,"c":…}} comes out
  // with a before b and c before d.
  Request sorted;
  sorted.op = "set";
  sorted.value = parse(R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(*encode_request(sorted), R"({"id":0,"op":"set","value":{"a":{"c":3,"d":2},"b":1}})");

  // A lone 0xff byte cannot occur in UTF-8, so encoding refuses the request instead of writing it.
  Request broken;
  broken.op = "send";
  broken.text = "\xff";
  EXPECT_FALSE(encode_request(broken));
}

// Unknown members such as "other" are ignored. session must be a string and from must be an
// integer; a numeric string like "3" is refused.
TEST(WireRequest, FreeFormFieldsReadAsARequest) {
  auto request = request_from_value(parse(R"({"id":0,"op":"status","session":"s","other":[1]})"));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->session, "s");
  EXPECT_EQ(request_from_value(parse(R"({"op":"status","session":5})")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(request_from_value(parse(R"({"op":"events","from":"3"})")).error(),
            "invalid type: string \"3\", expected i64");
}

// Whitespace around the value, including CR LF, is allowed, but trailing text is not. An empty
// input and a bare word are both refused.
TEST(WireJson, ParsingIsStrictAndBounded) {
  EXPECT_TRUE(parse_json_value(" {\"a\":1} \r\n"));
  EXPECT_FALSE(parse_json_value("{\"a\":1} x"));
  EXPECT_FALSE(parse_json_value(""));
  EXPECT_FALSE(parse_json_value("hello"));
  // Ten thousand nested arrays exceed the 512-level limit and are refused with a message instead
  // of failing during parsing, while 100 levels parse.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto refused = parse_json_value(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "JSON nests deeper than 512 levels");
  EXPECT_TRUE(parse_json_value(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace parley
