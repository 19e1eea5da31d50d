/*
 * Checks the wire records against their exact text. read_request is fed object, array and refused
 * lines, and its fields or its error message are compared. Replies, snapshots and frames are
 * written and compared byte for byte, so the expected strings fix the key order each writer
 * promises: a reply is id, ok, then result or error, and a snapshot is in field order inside
 * frames but sorted by key inside a result. model_snapshot builds the one filled snapshot that the
 * snapshot test writes in both forms; the frame test uses a default snapshot to show what unset
 * fields write.
 */
#include "daemon/wire.h"

#include <gtest/gtest.h>

namespace parley::wire {
namespace {

TEST(ReadRequest, ObjectFormWithDefaultsAndSkippedKeys) {
  // A bare object gives id 0, every optional empty and a null value.
  auto bare = read_request(R"({"op":"ping"})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->id, 0);
  EXPECT_EQ(bare->op, "ping");
  EXPECT_FALSE(bare->session || bare->text || bare->providers || bare->cwd || bare->from ||
               bare->what || bare->provider);
  EXPECT_TRUE(bare->value.is_null());

  // The trailing "\r\n" counts as white space after the value, and the unknown "extra" key with
  // nested content is skipped without refusing the line.
  auto full = read_request(
      R"({"id":5,"op":"open","session":"s","text":"t","providers":["a","b"],"cwd":"/c",)"
      R"("from":-3,"what":"w","value":{"k":[1]},"provider":"p","extra":{"any":[null]}})"
      "\r\n");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->id, 5);
  EXPECT_EQ(full->session, "s");
  EXPECT_EQ(full->text, "t");
  EXPECT_EQ(full->providers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->cwd, "/c");
  EXPECT_EQ(full->from, -3);
  EXPECT_EQ(full->what, "w");
  EXPECT_EQ(dump_json(full->value), R"({"k":[1]})");
  EXPECT_EQ(full->provider, "p");

  // An explicit null on an optional key reads as absent, unlike a null id, which is refused in the
  // cases below.
  auto nulls = read_request(R"({"op":"x","session":null,"value":null,"from":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->session || nulls->from);
}

TEST(ReadRequest, ArrayFormIsPositional) {
  auto open = read_request(R"([7,"open","s1"])");
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_EQ(open->id, 7);
  EXPECT_EQ(open->op, "open");
  EXPECT_EQ(open->session, "s1");
  // Positions 4 through 7 are null, so text, providers, cwd and from stay empty while positions 8
  // to 10 fill what, value and provider.
  auto all = read_request(R"([1,"set","s",null,null,null,null,"mcp",true,"p"])");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->what, "mcp");
  EXPECT_EQ(all->value, Json(true));
  EXPECT_EQ(all->provider, "p");
}

TEST(ReadRequest, RefusedLines) {
  struct Case {
    const char* line;
    const char* message_part;
  };
  // Each case is matched on part of the message only; an empty part accepts any message, where
  // only the refusal matters, as with trailing text or a second object. 9223372036854775808 is one
  // past the largest i64.
  const Case cases[] = {
      {R"({"id":1})", "missing field `op`"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op`"},
      {R"({"id":null,"op":"ping"})", "invalid type: null"},
      {R"({"id":"5","op":"ping"})", "invalid type: string"},
      {R"({"id":1.5,"op":"ping"})", "floating point"},
      {R"({"id":9223372036854775808,"op":"ping"})", "i64"},
      {R"({"op":"ping","from":1e3})", "floating point"},
      {R"({"op":"ping","session":5})", "invalid type: integer `5`"},
      {R"({"op":"ping","providers":["a",1]})", "invalid type: integer `1`"},
      {R"({"op":"ping","providers":"a"})", "expected a sequence"},
      {R"({"op":"ping"} x)", ""},
      {R"({"op":"ping"}{"op":"ping"})", ""},
      {R"([])", "expected struct Request with 10 elements"},
      {R"([5])", "invalid length 1, expected struct Request with 10 elements"},
      {R"([1,"a",null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {R"("ping")", "expected struct Request"},
      {R"(7)", "expected struct Request"},
      {R"(null)", "expected struct Request"},
      {R"(true)", "expected struct Request"},
  };
  for (const Case& c : cases) {
    auto request = read_request(c.line);
    ASSERT_FALSE(request.has_value()) << c.line;
    EXPECT_NE(request.error().find(c.message_part), std::string::npos)
        << c.line << " gave " << request.error();
  }
}

TEST(Reply, KeysInOrderWithOmissions) {
  EXPECT_EQ(reply_to_json(failure_reply(3, "no")), R"({"id":3,"ok":false,"error":"no"})");
  // A null result is left out entirely, so the reply ends after ok.
  EXPECT_EQ(reply_to_json(success_reply(-4, Json())), R"({"id":-4,"ok":true})");
  // Keys inserted as zeta then alpha come out alpha first, because the result is a free-form Json
  // object written in byte order of its keys; valid UTF-8 bytes pass through unescaped.
  Json result = Json::object();
  result["zeta"] = 1;
  result["alpha"] = "a/\xC3\xA9";
  EXPECT_EQ(reply_to_json(success_reply(9, result)),
            "{\"id\":9,\"ok\":true,\"result\":{\"alpha\":\"a/\xC3\xA9\",\"zeta\":1}}");
  // Escaping: the short escapes, \u00XX for other controls, invalid UTF-8 replaced.
  EXPECT_EQ(reply_to_json(failure_reply(0, "a\nb\tc\x01\"\\\xff")),
            "{\"id\":0,\"ok\":false,\"error\":\"a\\nb\\tc\\u0001\\\"\\\\\xEF\xBF\xBD\"}");
}

// A snapshot with a model ask, written in both forms below so the two outputs hold the same fields
// and differ in order.
Snapshot model_snapshot() {
  Snapshot s;
  s.session = "s";
  s.status = "waiting";
  s.ask.how = Ask::Model{std::nullopt, "m", "", false};
  s.providers = {"test", "b"};
  s.provider = "test";
  s.model = "m";
  s.cwd = "/w";
  s.seq = 4;
  s.queued = 2;
  return s;
}

TEST(Snapshot, FrameFormIsInFieldOrderAndResultFormSorted) {
  std::string frame;
  // The frame form keeps field order and writes effort even when empty, while the result form of
  // the same snapshot sorts every key, those inside ask included.
  append_snapshot_frame(frame, model_snapshot());
  EXPECT_EQ(frame,
            R"({"session":"s","status":"waiting","ask":{"how":"model","model":"m","effort":"",)"
            R"("fast":false},"providers":["test","b"],"provider":"test","model":"m","effort":"",)"
            R"("cwd":"/w","seq":4,"in_turn":false,"queued":2})");
  EXPECT_EQ(dump_json(snapshot_to_value(model_snapshot())),
            R"({"ask":{"effort":"","fast":false,"how":"model","model":"m"},"cwd":"/w",)"
            R"("effort":"","in_turn":false,"model":"m","provider":"test",)"
            R"("providers":["test","b"],"queued":2,"seq":4,"session":"s","status":"waiting"})");
}

TEST(Frame, EventAndGoneFrames) {
  // A default snapshot still writes every field: status "idle", seq -1, queued 0 and empty texts
  // and lists.
  Snapshot empty;
  empty.session = "s";
  empty.ask.how = Ask::Intelligence{7, std::nullopt};
  Event event;
  event.type = "text";
  event.text = "hi";
  event.at = "2026-01-31T12:00:00.000Z";
  EXPECT_EQ(frame_to_json(make_event_frame("s", event, empty)),
            R"({"stream":"event","session":"s","event":{"v":1,"type":"text","text":"hi",)"
            R"("at":"2026-01-31T12:00:00.000Z"},"snapshot":{"session":"s","status":"idle",)"
            R"("ask":{"how":"intelligence","value":7},"providers":[],"provider":"","model":"",)"
            R"("effort":"","cwd":"","seq":-1,"in_turn":false,"queued":0}})");
  // Setting ok and seq makes both event keys appear, ok before at and seq after it.
  event.ok = false;
  event.seq = 0;
  std::string with_ok = frame_to_json(make_event_frame("s", event, empty));
  EXPECT_NE(with_ok.find(R"("ok":false,"at":"2026-01-31T12:00:00.000Z","seq":0})"),
            std::string::npos)
      << with_ok;
  // A gone frame holds no event, so no event key is written.
  std::string gone = frame_to_json(make_gone_frame("s", empty));
  EXPECT_TRUE(gone.starts_with(R"({"stream":"gone","session":"s","snapshot":{)")) << gone;
  EXPECT_EQ(gone.find("\"event\""), std::string::npos);
}

}  // namespace
}  // namespace parley::wire
