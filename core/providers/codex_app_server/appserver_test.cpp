// The shared app-servers against the fake codex: the jail, the start and its failures, reuse
// by launch arguments, the JSON-RPC requests and lines, a crash with threads attached, and the
// daemon's stop and reaper passes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/providers/codex_app_server/app_server_table.h"
#include "core/providers/codex_app_server/codex_test_support.h"
#include "core/shared/shutdown_notice.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::CodexTest;
using testing::RecordingSink;

// The default key: no fast tier, subagents disabled, so the list is "--disable apps --disable
// plugins -c agents.enabled=false -c project_doc_max_bytes=0"; most tests share the one app-server
// under it.
const std::vector<std::string> kDefaults = app_server_args(false, true);

// A text that does not parse records a failure naming it and yields a null Json, so the test goes
// on to its own comparison instead of crashing.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// Goes through the table, so reuse and registration are exercised. The AppServerUse is dropped on
// return, so the pointer handed back counts as no use; the reaper test relies on that to reap
// `unused`.
std::shared_ptr<AppServer> start(const std::vector<std::string>& args = kDefaults) {
  auto started = start_app_server(args);
  EXPECT_TRUE(started.has_value()) << started.error();
  return started ? started->shared() : nullptr;
}

// The error_code overload turns a missing path or a non-link into an empty string instead of
// throwing, so a wrong link shows up as a plain mismatch.
std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Taken under the table lock, as the crash teller and the notification router read the entries
// under it. emplace leaves an entry already under that thread id as it was.
void attach(AppServer& app, const std::string& thread, const EventSink& sink) {
  std::lock_guard lock(app.threads->lock);
  CodexThread t;
  t.sink = sink;
  app.threads->entries.emplace(thread, std::move(t));
}

// A "turn/start" that the fake never answers, sent from a thread of its own.
std::thread never_answered(AppServer& app, const std::string& thread,
                           std::expected<Json, std::string>& outcome) {
  // `app` and `outcome` are captured by reference, so the caller must join before either goes
  // away. The 60 s limit outlasts each test that uses this, so the outcome comes from the child's
  // end, not from the timeout.
  return std::thread([&app, thread, &outcome] {
    Json params = Json::object();
    params["threadId"] = thread;
    params["input"] = parse(R"([{"type":"text","text":"HANG"}])");
    outcome = rpc_request(app.rpc, "turn/start", params, 60s);
  });
}

// No flag gives only the project doc cap; both flags put the disables first, the doc cap in the
// middle and the fast tier last.
TEST(CodexAppServerArgs, FlagsInTheirOrder) {
  EXPECT_EQ(app_server_args(false, false),
            (std::vector<std::string>{"-c", "project_doc_max_bytes=0"}));
  EXPECT_EQ(app_server_args(true, true),
            (std::vector<std::string>{"--disable", "apps", "--disable", "plugins", "-c",
                                      "agents.enabled=false", "-c", "project_doc_max_bytes=0", "-c",
                                      "service_tier=\"fast\""}));
}

// The jail is seeded with wrong credentials, a foreign config and a loose mode, so the checks
// below show that the start replaces all three.
TEST_F(CodexTest, StartBuildsTheJailAndSaysInitializeFirst) {
  scenario("stderr");  // codex warns on its standard error: it must still start and answer
  std::filesystem::create_directories(jail());
  testing::write_file(jail() + "/auth.json", "old credentials");
  testing::write_file(jail() + "/config.toml", "model = \"elsewhere\"\n");
  ::chmod((jail() + "/config.toml").c_str(), 0644);

  auto app = start();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->up());
  // Exactly one initialize line, in its exact wire form: id 1, because it is the connection's
  // first request.
  std::vector<std::string> lines = raw_lines_with("initialize");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"basalt-parley","version":"0.9.1"}}})");
  // The fake logs its argv and CODEX_HOME: the launch arguments come right after "--stdio", in
  // kDefaults order.
  std::string log = testing::read_file(agent_ / "codex.log");
  EXPECT_NE(log.find("start app-server --stdio --disable apps --disable plugins -c "
                     "agents.enabled=false -c project_doc_max_bytes=0 CODEX_HOME=" +
                     jail()),
            std::string::npos)
      << log;

  // The credentials link points into the home, whose .codex is made; the config is one line.
  EXPECT_EQ(link_of(jail() + "/auth.json"), agent_ / "home/.codex/auth.json");
  EXPECT_TRUE(std::filesystem::is_directory(agent_ / "home/.codex"));
  EXPECT_EQ(testing::read_file(jail() + "/config.toml"),
            "# written by basalt parley \xE2\x80\x94 deliberately almost empty\n");
  // The modes are checked even though the config was made 0644 beforehand: the jail build sets
  // 0600 on it and 0700 on the jail itself.
  struct stat st;
  ASSERT_EQ(::stat((jail() + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(jail().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Answers after the warnings too.
  auto read = rpc_request(app->rpc, "account/read", Json::object(), 10s);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, parse(R"({"account":null})"));
}

TEST_F(CodexTest, CredentialsLinkWithoutAnAbsoluteHome) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
  const std::string account_codex = std::string(pw->pw_dir) + "/.codex";
  const bool existed = std::filesystem::exists(account_codex);
  // An empty HOME and a relative one; in both, the link target must still be the account's
  // absolute home from the password database.
  for (const char* home : {"", "relative/home"}) {
    testing::ScopedEnv env("HOME", home);
    auto app = start();
    ASSERT_TRUE(app) << home;
    // Absolute, from the password database: a relative link would resolve inside the jail.
    EXPECT_EQ(link_of(jail() + "/auth.json"), account_codex + "/auth.json") << home;
    // Stopped between the two passes so the next start launches afresh and rebuilds the jail
    // instead of reusing the app-server.
    stop_every_app_server();
  }
  // Nothing of a relative home was made inside the jail.
  EXPECT_FALSE(std::filesystem::exists(jail() + "/.codex"));
  // Removes the account's .codex only when this test made it.
  if (!existed) std::filesystem::remove(account_codex);
}

TEST_F(CodexTest, ALinkPlantedAtTheConfigIsRefusedAndItsTargetLeftAlone) {
  std::filesystem::create_directories(jail());
  const std::string target = agent_ / "elsewhere.toml";
  testing::write_file(target, "kept\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), (jail() + "/config.toml").c_str()), 0);

  // The planted link makes the jail build fail; starts() staying 0 shows that the refusal comes
  // before any spawn.
  auto started = start_app_server(kDefaults);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find(jail() + "/config.toml is a symbolic link"), std::string::npos)
      << started.error();
  EXPECT_EQ(testing::read_file(target), "kept\n");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(starts(), 0u);
}

TEST_F(CodexTest, SameArgumentsShareOneAppServer) {
  auto first = start();
  auto again = start();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first, again);
  EXPECT_EQ(starts(), 1u);

  auto fast = start(app_server_args(true, true));
  ASSERT_TRUE(fast);
  EXPECT_NE(fast, first);
  // Generations are taken per launch that gets past the jail, so a second launch is the first's
  // plus one.
  EXPECT_EQ(fast->generation, first->generation + 1);
  EXPECT_EQ(starts(), 2u);
  // Key order: "--disable ... -c project_doc_max_bytes=0" before its fast variant.
  EXPECT_EQ(find_live_app_server().shared(), first);
  EXPECT_EQ(shared_app_server().shared(), first);

  // Starts under one key wait for each other and then share the fresh one.
  stop_every_app_server();
  // Four starts race under one key after everything was stopped; all get the same fresh
  // app-server, with exactly one more spawn, for three in all.
  std::vector<std::shared_ptr<AppServer>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got)
    threads.emplace_back([&slot] { slot = start_app_server(kDefaults)->shared(); });
  for (auto& t : threads) t.join();
  for (auto& app : got) EXPECT_EQ(app, got[0]);
  EXPECT_EQ(starts(), 3u);
}

// One start per launch key: whoever asks while it runs waits for it and gets its answer, a
// use counted for each.
TEST_F(CodexTest, AsksDuringAStartShareItsAttemptAndItsAnswer) {
  // Initialize is held back by 1000 ms so the second asker arrives while the first start is still
  // under way.
  fake_env("FAKE_CODEX_DELAY", "initialize=1000");
  for (const char* words : {"", "init-fail"}) {
    scenario(words);
    const size_t before = starts();
    std::expected<AppServerUse, std::string> first;
    std::thread asking([&] { first = start_app_server(kDefaults); });
    // Waiting for the spawn to be counted guarantees the second ask finds the start running rather
    // than starting its own.
    ASSERT_TRUE(testing::eventually([&] { return starts() == before + 1; }));
    auto second = start_app_server(kDefaults);
    asking.join();
    EXPECT_EQ(starts(), before + 1) << "one attempt for both: " << words;
    // The pass with no scenario word is the successful one.
    if (*words == '\0') {
      ASSERT_TRUE(first.has_value() && second.has_value());
      EXPECT_EQ(first->shared(), second->shared());
      // Two uses, one per asker, though both hold the same app-server.
      EXPECT_EQ((*first)->uses.load(), 2u);
      AppServer& app = **first;
      // Replacing each expected destroys its AppServerUse, which drops the count back to 0 while
      // the table still holds the app-server.
      first = std::unexpected(std::string());
      second = std::unexpected(std::string());
      EXPECT_EQ(app.uses.load(), 0u);
    } else {
      ASSERT_FALSE(first.has_value() || second.has_value());
      // Both askers get the same message from the single failed attempt.
      EXPECT_EQ(first.error(), "initialize: not today");
      EXPECT_EQ(second.error(), "initialize: not today");
    }
    stop_every_app_server();
  }
}

// A start whose codex never answers holds up no start under another key, and the daemon's stop
// neither waits for it nor lets it register.
TEST_F(CodexTest, AHungStartHoldsUpNeitherOtherKeysNorTheStop) {
  scenario("init-hang");
  std::expected<AppServerUse, std::string> hung;
  std::atomic<bool> over{false};
  std::thread asking([&] {
    hung = start_app_server(kDefaults);
    over = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return starts() == 1; }));
  // Switched only after the hung child was counted, so the other key's start gets a fake that
  // answers.
  scenario("");
  auto fast = start_app_server(app_server_args(true, true));
  ASSERT_TRUE(fast.has_value()) << fast.error();
  EXPECT_FALSE(over.load()) << "the other key's start was still waiting for its codex";
  EXPECT_EQ(find_live_app_server().shared(), fast->shared());

  // The stop cuts the hung start short: its asker gets the stopped-while-starting error and
  // nothing is registered for its key.
  stop_every_app_server();
  asking.join();
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error(), "codex app-server was stopped while it started");
  EXPECT_FALSE(find_live_app_server());
}

// An asker waits for a start only as long as it may: not past its deadline, and not once its
// session is being stopped. The start goes on for the others.
TEST_F(CodexTest, AStartIsWaitedForWithinTheAskersBounds) {
  scenario("init-hang");
  std::atomic<bool> halt{false};
  std::expected<AppServerUse, std::string> halted;
  std::thread asking([&] {
    // A deadline that never comes, so only the halt flag can end this asker's wait.
    halted = start_app_server(kDefaults,
                              StartBounds{std::chrono::steady_clock::time_point::max(), &halt});
  });
  ASSERT_TRUE(testing::eventually([&] { return starts() == 1; }));
  halt = true;
  asking.join();
  EXPECT_EQ(halted.error(),
            "the start of codex app-server was given up: the session is being stopped");
  // The hung start is still going; this asker joins it and gives up after one second instead of
  // spawning again.
  auto late = start_app_server(kDefaults, StartBounds{std::chrono::steady_clock::now() + 1s});
  EXPECT_EQ(late.error(), "codex app-server did not start in time");
  EXPECT_EQ(starts(), 1u) << "both waited for the one start";
}

// An account question's wait, which the daemon's shutdown cuts short, gives that cause.
TEST_F(CodexTest, AWaitCutShortByTheShutdownSaysSo) {
  scenario("init-hang");
  std::expected<AppServerUse, std::string> halted;
  std::thread asking([&] {
    // The daemon's shutdown notice serves as the halt flag, which changes the reason given.
    halted = start_app_server(
        kDefaults, StartBounds{std::chrono::steady_clock::time_point::max(), &shutdown_notice()});
  });
  ASSERT_TRUE(testing::eventually([&] { return starts() == 1; }));
  give_shutdown_notice();
  asking.join();
  // Withdrawn so later tests do not see a shutdown.
  withdraw_shutdown_notice();
  EXPECT_EQ(halted.error(),
            "the start of codex app-server was given up: the parley daemon is shutting down");
}

TEST_F(CodexTest, FailedStarts) {
  struct Case {
    const char* scenario;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"init-fail", "initialize: not today"},
      {"init-crash", "initialize: codex app-server exited with 7"},
  };
  // The baseline generation: with two failures taking g+1 and g+2, the next success is g+3, which
  // is `generation + 1` after the loop.
  uint64_t generation = start()->generation;
  stop_every_app_server();
  for (const Case& c : cases) {
    scenario(c.scenario);
    auto failed = start_app_server(kDefaults);
    ASSERT_FALSE(failed.has_value()) << c.scenario;
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(find_live_app_server()) << "nothing registered";
    ++generation;  // the failed attempt took its number
  }
  scenario("");
  auto next = start();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, generation + 1);

  // A jail that cannot be built takes no number and starts nothing.
  stop_every_app_server();
  // A directory with contents at auth.json cannot be removed, so the jail build fails before any
  // generation is taken.
  std::filesystem::remove(jail() + "/auth.json");
  std::filesystem::create_directories(jail() + "/auth.json/inside");
  size_t before = starts();
  auto refused = start_app_server(kDefaults);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind(
                "could not build codex jail: cannot remove " + jail() + "/auth.json: ", 0),
            0u)
      << refused.error();
  EXPECT_EQ(starts(), before);
  std::filesystem::remove_all(jail() + "/auth.json");
  // `next` took generation+1 and the refusal took none, so this start gets generation+2.
  EXPECT_EQ(start()->generation, generation + 2);

  // No program at all.
  stop_every_app_server();
  // With PATH pointing nowhere the program is not found and the spawn itself fails.
  testing::ScopedEnv path("PATH", "/nonexistent");
  auto missing = start_app_server(kDefaults);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("could not start codex app-server: ", 0), 0u) << missing.error();
}

TEST_F(CodexTest, StateDirectoryThatIsAFile) {
  // The jail lives under the state directory, which cannot be created while a file stands there.
  testing::write_file(agent_ / "state", "not a directory");
  auto refused = start_app_server(kDefaults);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("could not build codex jail: cannot create " + jail(), 0), 0u)
      << refused.error();
}

// The start waits out the full kInitializeTimeout of 30 s before it fails, and registers nothing.
TEST_F(CodexTest, InitializeThatNeverAnswersTimesOut) {
  scenario("init-hang");
  auto started = std::chrono::steady_clock::now();
  auto failed = start_app_server(kDefaults);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "initialize timed out after 30s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(find_live_app_server());
}

TEST_F(CodexTest, MalformedLinesAreIgnored) {
  // The fake mixes malformed lines into its output; the request after them must still get its
  // answer.
  scenario("bad-lines");
  auto app = start();
  ASSERT_TRUE(app);
  auto read = rpc_request(app->rpc, "account/read", Json::object(), 10s);
  EXPECT_TRUE(read.has_value()) << read.error();
}

// What an answer becomes for its request, as the daemon reads it.
TEST_F(CodexTest, RequestOutcomes) {
  auto app = start();
  ASSERT_TRUE(app);
  struct Case {
    const char* response;
    std::expected<Json, std::string> outcome;
  };
  // A missing or null result gives a null Json; an error wins over a result; a non-string message
  // gives "failed"; data is appended as JSON in parentheses, so 42 becomes "(42)" and "why" keeps
  // its quotes.
  const std::vector<Case> cases = {
      {R"({"result":{"a":1}})", parse(R"({"a":1})")},
      {R"({"result":null})", Json()},
      {R"({})", Json()},
      {R"({"error":{"code":1,"message":"model not found"}})",
       std::unexpected("test/respond: model not found")},
      {R"({"error":null})", std::unexpected("test/respond: failed")},
      {R"({"error":{"message":"bad","data":42}})", std::unexpected("test/respond: bad (42)")},
      {R"({"error":{"message":"bad","data":"why"}})",
       std::unexpected("test/respond: bad (\"why\")")},
      {R"({"error":{"message":7,"data":null}})", std::unexpected("test/respond: failed")},
      {R"({"error":{"message":"both"},"result":1})", std::unexpected("test/respond: both")},
  };
  for (const Case& c : cases) {
    Json params = Json::object();
    params["response"] = parse(c.response);
    auto got = rpc_request(app->rpc, "test/respond", params, 10s);
    EXPECT_EQ(got, c.outcome) << c.response;
  }

  // Null params leave the key out.
  auto limits = rpc_request(app->rpc, "account/rateLimits/read", Json(), 10s);
  EXPECT_EQ(limits.error(),
            "account/rateLimits/read: chatgpt authentication required to read rate limits");
  std::vector<std::string> lines = raw_lines_with("account/rateLimits/read");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("params"), std::string::npos) << lines[0];
}

TEST_F(CodexTest, LateAnswersAreDroppedAndConcurrentRequestsKeepTheirOwn) {
  auto app = start();
  ASSERT_TRUE(app);
  // The answer comes after 1.5 s against a 1 s limit; it arrives later with no waiter left and
  // must not be taken by another request.
  Json slow = parse(R"({"delay_ms":1500,"response":{"result":"late"}})");
  EXPECT_EQ(rpc_request(app->rpc, "test/respond", slow, 1s).error(),
            "test/respond timed out after 1s");

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads of five requests each, every one expecting t*100+i back, with 0, 20 or 40 ms
  // delays so that answers interleave.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Json params = Json::object();
        params["response"]["result"] = t * 100 + i;
        params["delay_ms"] = (t + i) % 3 * 20;
        auto got = rpc_request(app->rpc, "test/respond", params, 10s);
        if (!got || *got != t * 100 + i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::this_thread::sleep_for(700ms);  // the late answer has come by now, and found no waiter
  std::set<uint64_t> ids;
  for (const Json& request : requests("test/respond")) ids.insert(request["id"].get<uint64_t>());
  // 41 ids: the slow request plus the 40. They run from 2 to 42 because initialize took 1.
  EXPECT_EQ(ids.size(), 41u) << "every request has an id of its own";
  EXPECT_EQ(*ids.begin(), 2u);
  EXPECT_EQ(*ids.rbegin(), 42u);
  EXPECT_TRUE(rpc_request(app->rpc, "account/read", Json::object(), 10s).has_value());
}

// The line handler alone: what each kind of line does.
TEST(CodexLines, SortsEveryLine) {
  auto pending = std::make_shared<PendingRequests>();
  auto [reply_sender, replies] = make_channel<Json>();
  auto reply_queue = std::make_shared<const Sender<Json>>(std::move(reply_sender));
  std::vector<std::pair<std::string, Json>> notified;
  LineContext context;
  context.replies = reply_queue;
  context.pending = pending;
  context.notify = [&](std::string_view method, const Json& params) {
    notified.emplace_back(std::string(method), params);
  };
  // expect registers an id and hands back the receiver that its answer is delivered to.
  auto waiter = [&](uint64_t id) { return pending->expect(id); };
  Receiver<Json> one = waiter(1);
  Receiver<Json> two = waiter(2);

  // Non-objects, and ids that are a string, negative, fractional or null, go nowhere; so does id
  // 77, which nobody awaits.
  for (const char* line :
       {"not json", "[1]", "{}", "7", R"({"id":"1","result":{}})", R"({"id":-1,"result":{}})",
        R"({"id":1.0,"result":{}})", R"({"id":null,"result":{}})", R"({"id":77,"result":{}})"}) {
    app_server_line(context, line);
  }
  EXPECT_FALSE(one.try_recv());
  EXPECT_FALSE(two.try_recv());
  EXPECT_TRUE(notified.empty());
  EXPECT_FALSE(replies.try_recv());

  // An id with a result reaches its waiter even with a numeric method: the line is an answer, not
  // a request.
  app_server_line(context, R"({"id":2,"method":5,"result":"numeric method"})");
  EXPECT_EQ(two.try_recv(), parse(R"({"id":2,"method":5,"result":"numeric method"})"));
  app_server_line(context, R"({"id":1,"result":{"ok":true}})");
  // The first answer removed the waiter for id 1, so this second one is dropped.
  app_server_line(context, R"({"id":1,"result":{"ok":"again"}})");  // no waiter any more
  EXPECT_EQ(one.try_recv(), parse(R"({"id":1,"result":{"ok":true}})"));
  EXPECT_FALSE(one.try_recv());
  EXPECT_TRUE(pending->empty());

  // A method without an id is a notification; missing params reach the router as null.
  app_server_line(context, R"({"method":"a/b","params":{"x":1}})");
  app_server_line(context, R"({"method":"c/d"})");
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0], (std::pair<std::string, Json>{"a/b", parse(R"({"x":1})")}));
  EXPECT_EQ(notified[1], (std::pair<std::string, Json>{"c/d", Json()}));

  // A method with an id, even a null one, is a request from the app-server and gets a -32601
  // refusal echoing that id; a null id with a result was ignored above.
  for (const char* id : {R"("s-1")", "42", "null"}) {
    app_server_line(context, std::string(R"({"id":)") + id + R"(,"method":"item/tool/call"})");
    auto reply = replies.try_recv();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(dump_json(*reply), std::string(R"({"error":{"code":-32601,"message":"item/tool/call )"
                                             R"(not handled by parley"},"id":)") +
                                     id + R"(,"jsonrpc":"2.0"})");
  }
  EXPECT_TRUE(notified.size() == 2u) << "requests are not notifications";
}

TEST_F(CodexTest, RequestsOfTheAppServerAreRefused) {
  scenario("server-requests");
  auto app = start();
  ASSERT_TRUE(app);
  // The fake sends three requests; the refusals carry their ids back in order.
  ASSERT_TRUE(testing::eventually([&] { return raw_lines_with("-32601").size() == 3; }));
  std::vector<Json> ids;
  for (const std::string& line : raw_lines_with("-32601")) ids.push_back(parse(line)["id"]);
  EXPECT_EQ(ids, (std::vector<Json>{"s-1", 42, nullptr}));
  EXPECT_TRUE(rpc_request(app->rpc, "account/read", Json::object(), 10s).has_value());
}

TEST_F(CodexTest, CrashTellsEveryAttachedThreadOnce) {
  auto app = start();
  ASSERT_TRUE(app);
  RecordingSink busy;
  RecordingSink idle;
  attach(*app, "thread-a", busy.sink());
  attach(*app, "thread-b", idle.sink());
  std::expected<Json, std::string> in_flight;
  // thread-b has a request in flight that the fake never answers.
  std::thread waiting = never_answered(*app, "thread-b", in_flight);
  ASSERT_TRUE(testing::eventually([&] { return !raw_lines_with("HANG").empty(); }));
  // The fake answers this turn and then exits with 9.
  Json params = parse(R"({"threadId":"thread-a","input":[{"type":"text","text":"CRASH"}]})");
  EXPECT_TRUE(rpc_request(app->rpc, "turn/start", params, 10s).has_value());
  waiting.join();
  // The in-flight request fails with the exit code instead of waiting out its 60 s.
  EXPECT_EQ(in_flight.error(), "turn/start: codex app-server exited with 9");
  // Both threads, the one with a request in flight and the one without, hear exactly one crash
  // each.
  for (RecordingSink* r : {&busy, &idle}) {
    ASSERT_TRUE(r->wait_for_type("error"));
    std::vector<Event> events = r->of_type("error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "crash");
    EXPECT_EQ(events[0].error, "codex app-server exited unexpectedly with 9");
    EXPECT_EQ(events[0].provider, "codex-app-server");
    EXPECT_EQ(r->noted_of_type("error")[0].note, EventNote{.generation = app->generation});
    EXPECT_EQ(events[0].extra, Json::object()) << "nothing private inside the event";
  }
  // The dead app-server refuses requests without sending them, and the table no longer hands it
  // out.
  EXPECT_FALSE(app->up());
  EXPECT_EQ(rpc_request(app->rpc, "account/read", Json::object(), 1s).error(),
            "codex app-server is not running (wanted account/read)");
  EXPECT_FALSE(find_live_app_server()) << "a dead entry is not live";
  auto next = start();
  ASSERT_TRUE(next);
  EXPECT_NE(next, app);
  // The replacement is a new launch, one generation on.
  EXPECT_EQ(next->generation, app->generation + 1);
  EXPECT_EQ(starts(), 2u);
}

TEST_F(CodexTest, ShutdownStopsEveryAppServerQuietly) {
  auto app = start();
  auto fast = start(app_server_args(true, true));
  ASSERT_TRUE(app && fast);
  RecordingSink recorder;
  attach(*app, "thread-a", recorder.sink());
  std::expected<Json, std::string> in_flight;
  std::thread waiting = never_answered(*app, "thread-a", in_flight);
  ASSERT_TRUE(testing::eventually([&] { return !raw_lines_with("HANG").empty(); }));
  pid_t pgids[] = {app->rpc.child->pgid(), fast->rpc.child->pgid()};
  stop_every_app_server();
  waiting.join();
  // The in-flight request still fails with the exit code, 0 here.
  EXPECT_EQ(in_flight.error(), "turn/start: codex app-server exited with 0");
  // No crash for the attached thread: the stop silences the exit before it terminates the child.
  EXPECT_TRUE(recorder.events().empty()) << "no crash for a stop";
  for (pid_t pgid : pgids) EXPECT_TRUE(testing::group_gone(pgid));
  EXPECT_FALSE(find_live_app_server());
}

TEST_F(CodexTest, StopOfAnAppServerThatIgnoresItsInput) {
  // The fake ignores its closed input, so the stop must go on to SIGTERM.
  scenario("hang");
  auto app = start();
  ASSERT_TRUE(app);
  pid_t pgid = app->rpc.child->pgid();
  auto began = std::chrono::steady_clock::now();
  stop_every_app_server();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(testing::group_gone(pgid));
  EXPECT_GE(took, kAppServerStopGrace);       // the grace for the closed input
  EXPECT_LT(took, kAppServerStopGrace + 4s);  // then SIGTERM ended it
}

TEST_F(CodexTest, ReaperStopsWhatNothingUses) {
  auto used = start();
  auto unused = start(app_server_args(true, true));
  auto dead = start(app_server_args(false, false));
  // Held as an AppServerUse, which counts a use with no thread attached.
  auto asked = start_app_server(app_server_args(true, false));  // an open or a question
  ASSERT_TRUE(used && unused && dead && asked.has_value());
  RecordingSink recorder;
  attach(*used, "t1", recorder.sink());
  attach(*dead, "t2", recorder.sink());
  // The fake ends once its input is closed, and its crash reaches the recorder before the reaper
  // runs.
  dead->rpc.child->close_stdin();  // the fake ends at the end of its input
  ASSERT_TRUE(testing::eventually([&] { return !dead->up(); }));
  ASSERT_TRUE(recorder.wait_for_type("error"));  // the dead one's crash

  // Two stopped, `unused` and `dead`: a dead entry is reaped though a thread is attached to it;
  // `used` is kept by its thread, `asked` by its use.
  EXPECT_EQ(stop_unused_app_servers(), 2u);
  EXPECT_FALSE(unused->up());
  EXPECT_TRUE(used->up());
  EXPECT_TRUE((*asked)->up()) << "in use, though no thread is attached";
  EXPECT_EQ(recorder.events().size(), 1u) << "the stopped one sent no crash";
  // An exit that came before the stop is left to be told, not quieted.
  EXPECT_NE(dead->exit->phase(), ExitPhases::Phase::Stopping);
  EXPECT_EQ(unused->exit->phase(), ExitPhases::Phase::Stopping);
  EXPECT_EQ(find_live_app_server().shared(), used);
  // The default key still maps to `used`, so a start reuses it.
  EXPECT_EQ(start(), used);
  EXPECT_EQ(stop_unused_app_servers(), 0u);
  std::shared_ptr<AppServer> was_asked = asked->shared();
  // Dropping the use leaves nothing to keep it, so the next pass stops it.
  asked = std::unexpected(std::string());
  EXPECT_EQ(stop_unused_app_servers(), 1u) << "its use is over";
  EXPECT_FALSE(was_asked->up());
}

}  // namespace
}  // namespace parley
