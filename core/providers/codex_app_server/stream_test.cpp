// Codex notifications as the session sees them: the translation table, the outcome of tool
// results, the routing to attached threads and the latest notifications kept for the account.
#include <gtest/gtest.h>

#include "core/providers/codex_app_server/codex_test_support.h"
#include "core/providers/codex_app_server/stream.h"

namespace parley {
namespace {

// Returns a null Json when the text does not parse, after a failed expectation that names the
// text, so one malformed case fails the test without stopping the remaining cases.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// An event as compared here: its log form without the version and the time.
std::string shown(const Event& e) {
  Json value = event_to_value(e);
  value.erase("at");
  value.erase("v");
  // The comparison is of dumped text, so each expected string must match the dump exactly, key
  // order included; the expected strings list their keys alphabetically.
  return dump_json(value);
}

// A fresh thread: empty active turn, null usage, no late turns and no sink, which
// translate_notification never calls.
CodexThread thread_with_model(std::string model) {
  CodexThread t;
  t.model = std::move(model);
  return t;
}

// Each case is translated on its own fresh thread, so the token-usage case cannot leak into the
// turn-end cases, which expect "usage":null.
TEST(CodexTranslation, NotificationTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* params;
    std::vector<const char*> events;
  };
  const std::string P = R"("model":"m1","provider":"codex-app-server")";
  // Worked cases worth tracing: in "command call" the present but null "turnId" wins over turn.id
  // "u9", so native has no turn_id; in "item without a type" the numeric id 7 gives an empty event
  // id but is still stamped as native item_id; in "error without an error object" the whole params
  // become extra, threadId included; in "other item call" status, durationMs and exitCode are
  // stripped from args, leaving only changes.
  const std::vector<Case> cases =
      {
          {"turn started", "turn/started", R"({"threadId":"t1","turn":{"id":"u1"}})", {}},
          {"unknown method", "thread/status/changed", R"({"threadId":"t1"})", {}},
          {"token usage", "thread/tokenUsage/updated", R"({"threadId":"t1","n":1})", {}},
          {"reasoning starts",
           "item/started",
           R"({"threadId":"t1","turnId":"u1","item":{"type":"reasoning","id":"r1"}})",
           {R"({"model":"m1","native":{"item_id":"r1","thread_id":"t1","turn_id":"u1"},"provider":"codex-app-server","type":"thinking"})"}},
          {"reasoning completes",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"reasoning","id":"r1"}})",
           {}},
          {"message",
           "item/completed",
           R"({"threadId":"t1","turnId":"u1","item":{"type":"agentMessage","id":"a1","text":"hi","phase":"final"}})",
           {R"({"extra":{"phase":"final"},"model":"m1","native":{"item_id":"a1","thread_id":"t1","turn_id":"u1"},"provider":"codex-app-server","text":"hi","type":"text"})"}},
          {"message without phase",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"agentMessage","id":"a1","text":"hi"}})",
           {R"({"extra":{"phase":null},"model":"m1","native":{"item_id":"a1","thread_id":"t1"},"provider":"codex-app-server","text":"hi","type":"text"})"}},
          {"empty message",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"agentMessage","id":"a1","text":""}})",
           {}},
          {"message start",
           "item/started",
           R"({"threadId":"t1","item":{"type":"agentMessage","id":"a1","text":"x"}})",
           {}},
          {"user message",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"userMessage","id":"m","content":[]}})",
           {}},
          {"hook prompt", "item/started", R"({"threadId":"t1","item":{"type":"hookPrompt"}})", {}},
          {"command call",
           "item/started",
           R"({"threadId":"t1","turnId":null,"turn":{"id":"u9"},"item":{"type":"commandExecution","id":"c1","command":"ls","status":"inProgress","processId":"7"}})",
           {R"({"args":{"command":"ls"},"id":"c1","model":"m1","native":{"item_id":"c1","thread_id":"t1"},"provider":"codex-app-server","tool":"shell","type":"tool.call"})"}},
          {"command call without command",
           "item/started",
           R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1"}})",
           {R"({"args":{"command":""},"id":"c1","model":"m1","native":{"item_id":"c1","thread_id":"t1"},"provider":"codex-app-server","tool":"shell","type":"tool.call"})"}},
          {"command result",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1","aggregatedOutput":"out\n","exitCode":0,"status":"completed"}})",
           {R"({"id":"c1","model":"m1","native":{"item_id":"c1","thread_id":"t1"},"provider":"codex-app-server","result":"out\n","tool":"shell","type":"tool.result"})"}},
          {"failed command result",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1","exitCode":2}})",
           {R"({"id":"c1","model":"m1","native":{"item_id":"c1","thread_id":"t1"},"ok":false,"provider":"codex-app-server","tool":"shell","type":"tool.result"})"}},
          {"other item call",
           "item/started",
           R"({"threadId":"t1","item":{"type":"fileChange","id":"f1","status":"inProgress","changes":[1],"durationMs":3,"exitCode":null}})",
           {R"({"args":{"changes":[1]},"id":"f1","model":"m1","native":{"item_id":"f1","thread_id":"t1"},"provider":"codex-app-server","tool":"fileChange","type":"tool.call"})"}},
          {"other item result",
           "item/completed",
           R"({"threadId":"t1","item":{"type":"contextCompaction","id":"k1","status":"completed"}})",
           {R"({"id":"k1","model":"m1","native":{"item_id":"k1","thread_id":"t1"},"provider":"codex-app-server","result":{"status":"completed"},"tool":"contextCompaction","type":"tool.result"})"}},
          {"item without a type",
           "item/completed",
           R"({"threadId":"t1","item":{"id":7,"x":1}})",
           {R"({"model":"m1","native":{"item_id":7,"thread_id":"t1"},"provider":"codex-app-server","result":{"x":1},"tool":"tool","type":"tool.result"})"}},
          {"error with retry",
           "error",
           R"({"threadId":"t1","turnId":"u1","error":{"message":"stream disconnected","codexErrorInfo":{"httpStatus":503}},"willRetry":true})",
           {R"({"error":"stream disconnected","extra":{"codexErrorInfo":{"httpStatus":503},"message":"stream disconnected","willRetry":true},"kind":"unavailable","model":"m1","native":{"thread_id":"t1","turn_id":"u1"},"ok":false,"provider":"codex-app-server","type":"error"})"}},
          {"error info text is classified", "error", R"({"threadId":"t1","error":{"message":"Codex ran out of room.","codexErrorInfo":"contextWindowExceeded"}})", {R"({"error":"Codex ran out of room.","extra":{"codexErrorInfo":"contextWindowExceeded","message":"Codex ran out of room.","willRetry":null},"kind":"context_limit","model":"m1","native":{"thread_id":"t1"},"ok":false,"provider":"codex-app-server","type":"error"})"}},
          {"error without an error object",
           "error",
           R"({"threadId":"t1","code":5})",
           {R"({"error":"codex error","extra":{"code":5,"threadId":"t1","willRetry":null},"kind":"crash","model":"m1","native":{"thread_id":"t1"},"ok":false,"provider":"codex-app-server","type":"error"})"}},
          {"failed turn",
           "turn/completed",
           R"({"threadId":"t1","turn":{"id":"u1","status":"failed","durationMs":9}})",
           {R"({"error":"turn failed","kind":"crash","model":"m1","native":{"thread_id":"t1","turn_id":"u1"},"ok":false,"provider":"codex-app-server","type":"error"})",
            R"({"extra":{"ms":9,"status":"failed","usage":null},"model":"m1","native":{"thread_id":"t1","turn_id":"u1"},"provider":"codex-app-server","type":"end"})"}},
          {"turn without an object",
           "turn/completed",
           R"({"threadId":"t1","turn":"x"})",
           {R"({"extra":{"ms":null,"status":null,"usage":null},"model":"m1","native":{"thread_id":"t1"},"provider":"codex-app-server","type":"end"})"}},
      };
  // Events are compared in delivery order, so the failed turn must yield its error before its end.
  for (const Case& c : cases) {
    CodexThread t = thread_with_model("m1");
    std::vector<Event> events = translate_notification(t, c.method, parse(c.params));
    std::vector<std::string> got;
    for (const Event& e : events) got.push_back(shown(e));
    std::vector<std::string> want(c.events.begin(), c.events.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

// Usage is stored by the tokenUsage notice and read, never cleared, by each turn end.
TEST(CodexTranslation, TurnEndCarriesTheLatestUsage) {
  CodexThread t = thread_with_model("m1");
  Json usage = parse(R"({"threadId":"t1","tokenUsage":{"total":{"totalTokens":9}}})");
  // A usage update only updates the thread and yields no event of its own.
  EXPECT_TRUE(translate_notification(t, "thread/tokenUsage/updated", usage).empty());
  Json done = parse(R"({"threadId":"t1","turn":{"id":"u1","status":"completed","durationMs":4}})");
  // Two ends with no update between them must carry the same stored params.
  for (int turn = 0; turn < 2; ++turn) {  // a turn without an update repeats the usage before
    auto events = translate_notification(t, "turn/completed", done);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].extra["usage"], usage);
    EXPECT_EQ(events[0].extra["status"], "completed");
    EXPECT_EQ(events[0].extra["ms"], 4);
    // Without "turnId" the turn id is taken from turn.id, and the item id is absent because the
    // notice has no item.
    EXPECT_EQ(events[0].native, parse(R"({"thread_id":"t1","turn_id":"u1"})"));
  }
}

// Traces item_ok: a given exit code decides alone, so 0 passes even with status "failed", while
// 0.0 (not an integer) and "0" (a string) fail; a null exit code counts as absent, so the status
// decides, and only "failed" fails; a non-object item is ok.
TEST(CodexTranslation, ToolResultOutcome) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"type":"commandExecution","exitCode":0,"status":"failed"})", true},
      {R"({"type":"commandExecution","exitCode":0,"status":"completed"})", true},
      {R"({"type":"commandExecution","exitCode":1})", false},
      {R"({"type":"commandExecution","exitCode":-1})", false},
      {R"({"type":"commandExecution","exitCode":0.0})", false},
      {R"({"type":"commandExecution","exitCode":"0"})", false},
      {R"({"type":"commandExecution","exitCode":null,"status":"failed"})", false},
      {R"({"type":"commandExecution","exitCode":null,"status":"declined"})", true},
      {R"({"type":"mcpToolCall","status":"failed"})", false},
      {R"({"type":"mcpToolCall"})", true},
      {R"("not an object")", true},
  };
  for (const auto& [item, ok] : cases) {
    // No threadId is needed here: translation does not route. Every item yields exactly one tool
    // result, since none is a reasoning or agent message.
    CodexThread t;
    Json params = Json::object();
    params["item"] = parse(item);
    // The string item "not an object" has no text type, so it is translated as a tool result named
    // "tool".
    auto events = translate_notification(t, "item/completed", params);
    ASSERT_EQ(events.size(), 1u) << item;
    EXPECT_EQ(events[0].ok, ok) << item;
  }
}

TEST(CodexTranslation, ToolNamesAndItemFields) {
  EXPECT_EQ(codex_tool_name(parse(R"({"type":"commandExecution"})")), "shell");
  EXPECT_EQ(codex_tool_name(parse(R"({"type":"webSearch"})")), "webSearch");
  // A type that is not text counts as none, so the fallback name applies.
  EXPECT_EQ(codex_tool_name(parse(R"({"type":3})")), "tool");
  EXPECT_EQ(codex_tool_name(Json()), "tool");
  EXPECT_EQ(item_fields_without(parse(R"({"a":1,"b":2,"c":3})"), {"a", "c"}), parse(R"({"b":2})"));
  // An array is not an object, so no members are copied and the result is an empty object, not
  // null.
  EXPECT_EQ(item_fields_without(parse("[1]"), {"a"}), Json::object());
}

// Thread "t1" is put straight into entries, without attach, so it starts with no late turns and no
// active turn.
class CodexRouting : public ::testing::Test {
 protected:
  CodexRouting() {
    CodexThread t = thread_with_model("m1");
    t.sink = recorder_.sink();
    threads_.entries.emplace("t1", std::move(t));
  }

  // The fixture holds no lock while routing; route_notification takes threads_.lock itself and
  // releases it before calling the sink.
  void route(std::string_view method, std::string_view params) {
    route_notification(threads_, latest_, method, parse(params));
  }

  // Reads under the same mutex the router uses.
  std::string active() {
    std::lock_guard lock(threads_.lock);
    return threads_.entries.at("t1").active_turn;
  }

  ThreadTable threads_;
  LatestNotifications latest_;
  testing::RecordingSink recorder_;
};

// Follows one turn through start, message and end, then a start whose id is not text.
TEST_F(CodexRouting, TurnBookkeepingAndDelivery) {
  route("turn/started", R"({"threadId":"t1","turn":{"id":"u1"}})");
  EXPECT_EQ(active(), "u1");
  // No turnId and no turn object, so the notice names no turn, skips the late check and is
  // delivered.
  route("item/completed", R"({"threadId":"t1","item":{"type":"agentMessage","text":"a"}})");
  // The end moves "u1" from active into the late turns and clears the active turn.
  route("turn/completed", R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})");
  EXPECT_EQ(active(), "");
  // A numeric id gives no text turn, so nothing becomes active and no error event is made, since
  // the unusable-id event needs a text id.
  route("turn/started", R"({"threadId":"t1","turn":{"id":5}})");
  EXPECT_EQ(active(), "") << "a turn id that is no text leaves no active turn";
  std::vector<std::string> types;
  for (const Event& e : recorder_.events()) types.push_back(e.type);
  // Turn starts emit no events, so the recorder sees only the message and the end.
  EXPECT_EQ(types, (std::vector<std::string>{"text", "end"}));
  // Notifications that name a thread are never kept as latest.
  EXPECT_FALSE(latest_notification(latest_, "turn/started"));
}

// A "turn/started" or "turn/completed" that names no turn by text, or another turn, while a
// turn runs. A stray start leaves that turn in flight (what a stop interrupts and a message
// steers into): its own answer and end still reach the session. A stray end ends the session's
// turn, so the turn in flight ends with it: what that turn says afterwards is late, and the
// next turn to start is the one in flight. Nothing a turn says after its end reaches the
// session.
TEST(CodexLateTurns, AStrayTurnNoticeAndTheTurnInFlight) {
  // types are the event types the sink must receive overall; in_flight is the active turn right
  // after the stray notice.
  struct Case {
    const char* name;
    const char* method;
    const char* stray;
    std::vector<std::string> types;
    std::string in_flight;  // after the stray notice
  };
  // answered is u1's text and end, then u2's; ended loses u1's text, because the stray end has
  // already made u1 late, leaving the stray's own end and then u2's text and end.
  const std::vector<std::string> answered = {"text", "end", "text", "end"};
  const std::vector<std::string> ended = {"end", "text", "end"};
  for (const Case& c : std::vector<Case>{
           {"a number", "turn/started", R"({"threadId":"t1","turn":{"id":5}})", answered, "u1"},
           {"another turn", "turn/started", R"({"threadId":"t1","turn":{"id":"u9"}})", answered,
            "u1"},
           {"no turn", "turn/started", R"({"threadId":"t1"})", answered, "u1"},
           {"an id parley cannot use",
            "turn/started",
            R"({"threadId":"t1","turn":{"id":"-u"}})",
            {"error", "text", "end", "text", "end"},
            "u1"},
           {"the end of a number", "turn/completed",
            R"({"threadId":"t1","turn":{"id":7,"status":"completed"}})", ended, ""},
           {"the end of another turn", "turn/completed",
            R"({"threadId":"t1","turn":{"id":"u9","status":"completed"}})", ended, ""},
           {"the end of no turn", "turn/completed", R"({"threadId":"t1"})", ended, ""},
           {"the end of an id parley cannot use", "turn/completed",
            R"({"threadId":"t1","turn":{"id":"-u"}})", ended, ""},
       }) {
    ThreadTable threads;
    LatestNotifications latest;
    testing::RecordingSink recorder;
    CodexThread t = thread_with_model("m1");
    t.sink = recorder.sink();
    // attach is used so that let_go starts empty and nothing is merged.
    threads.attach("t1", std::move(t));
    auto route = [&](std::string_view method, std::string_view params) {
      route_notification(threads, latest, method, parse(params));
    };
    auto active = [&] {
      std::lock_guard lock(threads.lock);
      return threads.entries.at("t1").active_turn;
    };
    route("turn/started", R"({"threadId":"t1","turn":{"id":"u1"}})");
    // A stray start never replaces "u1"; only the "-u" id, a text that check_native_id rejects,
    // adds an error event.
    route(c.method, c.stray);
    EXPECT_EQ(active(), c.in_flight) << c.name;
    // Reaches the sink only when u1 is not late, that is, in the stray-start cases.
    route("item/completed",
          R"({"threadId":"t1","turnId":"u1","item":{"type":"agentMessage","text":"a"}})");
    // In the stray-end cases u1 is already late, so this end is dropped and produces no event.
    route("turn/completed", R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})");
    EXPECT_EQ(active(), "") << c.name;
    // Said again after its end: late.
    route("item/completed",
          R"({"threadId":"t1","turnId":"u1","item":{"type":"agentMessage","text":"b"}})");
    route("turn/completed", R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})");
    route("turn/started", R"({"threadId":"t1","turn":{"id":"u1"}})");
    // The repeated start of late u1 returns before the start rule, so nothing becomes active.
    EXPECT_EQ(active(), "") << c.name;
    // The next turn is the one in flight, and answers.
    route("turn/started", R"({"threadId":"t1","turn":{"id":"u2"}})");
    EXPECT_EQ(active(), "u2") << c.name;
    route("item/completed",
          R"({"threadId":"t1","turnId":"u2","item":{"type":"agentMessage","text":"c"}})");
    route("turn/completed", R"({"threadId":"t1","turn":{"id":"u2","status":"completed"}})");
    EXPECT_EQ(active(), "") << c.name;
    std::vector<std::string> types;
    for (const Event& e : recorder.events()) types.push_back(e.type);
    EXPECT_EQ(types, c.types) << c.name;
    std::vector<std::string> texts = {"a", "c"};
    // Text "a" arrives only when u1 was still in flight when its message came.
    if (c.in_flight.empty()) texts = {"c"};
    EXPECT_EQ(recorder.texts(), texts) << c.name;
  }
}

// The turns of a runner that let its thread go (the one in flight, the one it started last, and
// any that speaks while nobody holds the thread) are late for the next runner of that thread;
// that runner's own turns are not.
TEST(CodexLateTurns, TheTurnsOfARunnerLetGoAreLateForTheNext) {
  ThreadTable threads;
  LatestNotifications latest;
  testing::RecordingSink before, after;
  // Builds params by hand: message items name their turn by "turnId", starts and ends by the
  // "turn" object's id.
  auto route = [&](std::string_view method, const std::string& turn, std::string_view text = "") {
    std::string params = R"({"threadId":"t1",)";
    if (method == "item/completed") {
      params += R"("turnId":")" + turn + R"(","item":{"type":"agentMessage","text":")" +
                std::string(text) + R"("}})";
    } else {
      params += R"("turn":{"id":")" + turn + R"("}})";
    }
    route_notification(threads, latest, method, parse(params));
  };
  CodexThread first;
  first.sink = before.sink();
  {
    std::lock_guard lock(threads.lock);
    threads.attach("t1", std::move(first));
  }
  route("turn/started", "u1");
  {
    std::lock_guard lock(threads.lock);
    // let_go_of moves the thread's late turns out, adds the active u1 and u2, and keeps them under
    // "t1".
    threads.let_go_of("t1", "u2");  // u2: answered to its turn/start, not yet seen started
  }
  // No entry holds "t1", but its let-go turns are found, so u3 is added to them and the notice
  // goes nowhere.
  route("turn/started", "u3");  // nobody holds t1
  CodexThread second;
  second.sink = after.sink();
  {
    std::lock_guard lock(threads.lock);
    // attach merges u1, u2 and u3 into the new thread's late turns and removes the let-go record.
    threads.attach("t1", std::move(second));
  }
  // Each old turn is late, so its start sets no active turn, and its message and end are dropped.
  for (const char* old : {"u1", "u2", "u3"}) {
    route("turn/started", old);
    route("item/completed", old, "old");
    route("turn/completed", old);
  }
  // The first sink got nothing either: turn starts emit no events, and it was detached before
  // anything else.
  EXPECT_TRUE(before.events().empty());
  EXPECT_TRUE(after.events().empty());
  // u4 is not among the kept late turns, so it starts, speaks and ends normally.
  route("turn/started", "u4");
  route("item/completed", "u4", "new");
  route("turn/completed", "u4");
  EXPECT_EQ(after.texts(), std::vector<std::string>{"new"});
  EXPECT_EQ(after.of_type(kEventEnd).size(), 1u);
}

TEST_F(CodexRouting, OtherThreadsAndThreadlessNotifications) {
  // t2 is neither attached nor let go, so let_go_turns finds nothing and the notice is dropped.
  route("item/completed", R"({"threadId":"t2","item":{"type":"agentMessage","text":"a"}})");
  route("error", R"({"threadId":"t2","error":{"message":"x"}})");
  EXPECT_TRUE(recorder_.events().empty()) << "a thread nobody holds is dropped";
  // Naming a thread, even an unheld one, keeps a notice out of latest.
  EXPECT_FALSE(latest_notification(latest_, "error")) << "and not recorded";

  // No threadId, so the params are stored under the method; the second update replaces the first.
  route("account/rateLimits/updated", R"({"rateLimits":{"n":1}})");
  route("account/rateLimits/updated", R"({"rateLimits":{"n":2}})");
  route("error", R"({"error":{"message":"threadless"}})");
  // A threadId that is not text counts as none, so this notice is kept as threadless.
  route("thread/started", R"({"threadId":7})");
  // Null params have no threadId and are stored as they are, so the lookup returns a present but
  // null Json.
  route_notification(threads_, latest_, "account/login/completed", Json());
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_EQ(latest_notification(latest_, "account/rateLimits/updated"),
            parse(R"({"rateLimits":{"n":2}})"));
  EXPECT_EQ(latest_notification(latest_, "error"), parse(R"({"error":{"message":"threadless"}})"));
  EXPECT_EQ(latest_notification(latest_, "thread/started"), parse(R"({"threadId":7})"));
  EXPECT_EQ(latest_notification(latest_, "account/login/completed"), Json());
  // A method never stored yields no value rather than null.
  EXPECT_FALSE(latest_notification(latest_, "never/seen"));
}

}  // namespace
}  // namespace parley
