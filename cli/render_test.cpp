// Rendering of events, frames and results into the two streams.
#include "cli/render.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/daemon_commands.h"

namespace parley {
namespace {

// Captures what a renderer writes to each stream.
class Captured {
 public:
  // open_memstream grows its own buffer and updates out_ and out_size_ on each flush or close.
  // out() and err() flush first so the size they read is current.
  Captured() {
    streams.out = ::open_memstream(&out_, &out_size_);
    streams.err = ::open_memstream(&err_, &err_size_);
  }
  ~Captured() {
    // The streams are closed before the buffers are freed, because closing writes the final
    // contents into them.
    close();
    std::free(out_);
    std::free(err_);
  }
  std::string out() {
    std::fflush(streams.out);
    return std::string(out_, out_size_);
  }
  std::string err() {
    std::fflush(streams.err);
    return std::string(err_, err_size_);
  }
  Streams streams;

 private:
  void close() {
    if (streams.out) std::fclose(streams.out);
    if (streams.err) std::fclose(streams.err);
  }
  char* out_ = nullptr;
  char* err_ = nullptr;
  size_t out_size_ = 0;
  size_t err_size_ = 0;
};

// Both results are dereferenced without checks, so every test input must parse and convert.
Event event_of(const std::string& json) {
  return *event_from_value(*parse_json_value(json));
}

TEST(RenderText, OnlyAnswerTextGoesToStandardOutput) {
  struct Case {
    const char* event;
    const char* out;
    const char* err;
  };
  // Each case gives the event's JSON and exactly what must land on standard output and standard
  // error. A text event with no text still prints an empty line, and thinking text never appears.
  const Case cases[] = {
      {R"({"type":"text","text":"hello"})", "hello\n", ""},
      {R"({"type":"text"})", "\n", ""},
      {R"({"type":"end"})", "", ""},
      {R"({"type":"start","text":"hi"})", "", "> hi\n"},
      {R"({"type":"injected","text":"more"})", "", ">> more\n"},
      {R"({"type":"thinking","text":"secret"})", "", "[thinking]\n"},
      {R"({"type":"tool.call","tool":"ls","args":{"b":1,"a":"x"}})", "",
       "[tool ls {\"a\":\"x\",\"b\":1}]\n"},
      {R"({"type":"tool.call","tool":"ls"})", "", "[tool ls {}]\n"},
      {R"({"type":"tool.result","tool":"ls"})", "", "[tool ls ok]\n"},
      {R"({"type":"tool.result","tool":"ls","ok":false})", "", "[tool ls failed]\n"},
      {R"({"type":"error","error":"boom"})", "", "[error] boom\n"},
      {R"({"type":"error","kind":"auth","error":"log in"})", "", "[error/auth] log in\n"},
      {R"({"type":"config","text":"launch"})", "", "[config: launch]\n"},
      {R"({"type":"new_session","provider":"p"})", "", "[new native session: p]\n"},
      {R"({"type":"switch_provider","provider":"p"})", "", "[provider \u2192 p]\n"},
      {R"({"type":"usage"})", "", "[usage]\n"},
  };
  // A fresh Captured for each case keeps one case's output out of the next.
  for (const auto& [event, out, err] : cases) {
    Captured captured;
    ASSERT_TRUE(render_event(event_of(event), OutputMode::text, captured.streams));
    EXPECT_EQ(captured.out(), out) << event;
    EXPECT_EQ(captured.err(), err) << event;
  }
}

TEST(RenderJson, SortedKeysWithTheOmissionRules) {
  Captured captured;
  // The first event checks that ok false and seq 0 are kept. The second checks that seq -1, ok
  // true, empty args and a null result are dropped while turn 3 stays.
  render_event(
      event_of(
          R"({"v":1,"type":"error","session":"s","ok":false,"kind":"crash","at":"t","seq":0})"),
      OutputMode::json, captured.streams);
  render_event(
      event_of(
          R"({"v":1,"type":"end","at":"t","seq":-1,"turn":3,"ok":true,"args":{},"result":null})"),
      OutputMode::json, captured.streams);
  // Keys come out in alphabetical order, not wire order.
  EXPECT_EQ(captured.out(),
            "{\"at\":\"t\",\"kind\":\"crash\",\"ok\":false,\"seq\":0,\"session\":\"s\",\"type\":"
            "\"error\",\"v\":1}\n"
            "{\"at\":\"t\",\"turn\":3,\"type\":\"end\",\"v\":1}\n");
  EXPECT_EQ(captured.err(), "");
}

TEST(RenderFrame, ModesAndFieldOrder) {
  const char* snapshot =
      R"({"ask":{"model":"m","how":"model","fast":false,"effort":""},"cwd":"/w","effort":"","in_turn":false,)"
      R"("model":"m","provider":"p","providers":["p"],"queued":0,"seq":2,"session":"s","status":"stopped"})";
  // The input snapshot lists its keys alphabetically, unlike the wire order, so the expected line
  // shows frame_line reordering them.
  auto gone = *frame_from_value(*parse_json_value(
      std::string(R"({"stream":"gone","session":"s","snapshot":)") + snapshot + "}"));
  // This input puts snapshot first and extra as z then a. The output puts snapshot last and extra
  // as a then z, because nested Json values dump with sorted keys.
  auto event = *frame_from_value(*parse_json_value(
      std::string(R"({"snapshot":)") + snapshot +
      R"(,"stream":"event","session":"s","event":{"extra":{"z":1,"a":2},"text":"hi","type":"text","v":1,"at":"t","seq":2}})"));
  {
    Captured captured;
    render_frame(gone, OutputMode::text, captured.streams);
    // The stopped notice appears only for the text-mode call; the json-mode call writes nothing to
    // either stream.
    render_frame(gone, OutputMode::json, captured.streams);
    EXPECT_EQ(captured.out(), "");
    EXPECT_EQ(captured.err(), "[session stopped]\n");
  }
  Captured captured;
  render_frame(event, OutputMode::frames, captured.streams);
  render_frame(gone, OutputMode::frames, captured.streams);
  const std::string snapshot_line =
      R"({"session":"s","status":"stopped","ask":{"how":"model","model":"m","effort":"","fast":false},)"
      R"("providers":["p"],"provider":"p","model":"m","effort":"","cwd":"/w","seq":2,"in_turn":false,"queued":0})";
  EXPECT_EQ(
      captured.out(),
      R"({"stream":"event","session":"s","event":{"v":1,"type":"text","text":"hi","at":"t","seq":2,"extra":{"a":2,"z":1}},"snapshot":)" +
          snapshot_line + "}\n" + R"({"stream":"gone","session":"s","snapshot":)" + snapshot_line +
          "}\n");
}

TEST(RenderValue, TextsBareOthersPretty) {
  Captured captured;
  print_json_value("authenticated", captured.streams);
  print_json_value(true, captured.streams);
  print_json_value(Json::object(), captured.streams);
  print_json_value(*parse_json_value(R"({"b":[1,{}],"a":"x"})"), captured.streams);
  EXPECT_EQ(captured.out(),
            "authenticated\ntrue\n{}\n{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ]\n}\n");
}

TEST(RenderValue, DialTableAlignsLevelsAndProviders) {
  DialTable table;
  // Levels are inserted out of order and the expected text lists 2 before 10. The long provider
  // name overflows its 8-column field.
  table[10] = Pick{"p", "big", "high", true};
  table[2] = Pick{"codex-app-server", "small", "", false};
  EXPECT_EQ(dial_table_text(table),
            "intelligence  provider  model  effort\n"
            "           2  codex-app-server  small  \n"
            "          10  p         big  high\n");
  // An empty table still prints the header line.
  EXPECT_EQ(dial_table_text({}), "intelligence  provider  model  effort\n");
}

TEST(RenderValue, DaemonInfoKeys) {
  // The fields are given in the struct's order, and the dump shows them under sorted keys.
  DaemonInfo info{1, "0.9.1", 42, "2026-01-31T12:00:00.000Z", "/h"};
  EXPECT_EQ(
      daemon_info_json(info).dump(),
      R"({"home":"/h","pid":42,"protocol":1,"started":"2026-01-31T12:00:00.000Z","version":"0.9.1"})");
}

}  // namespace
}  // namespace parley
