/*
 * Tests the registry client against local HTTP servers from the test helpers. Query building is
 * checked in a table; ask_registry and registry_get then face servers that answer, fail, stall,
 * redirect, send oversized or non-UTF-8 bodies, or sit behind proxies. RegistryTest clears every
 * proxy and registry variable in its constructor, so the machine's own environment cannot steer a
 * request, and holds each ScopedEnv in env_ for the life of the test. ask_at sets PARLEY_REGISTRY
 * before each ask, since the URL and the proxy variables are read on every call.
 */
#include "core/choose/registry.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "core/choose/test_http_server.h"
#include "core/shared/test_support.h"

namespace parley {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::HttpRequest;
using testing::ScopedEnv;
using testing::TestHttpServer;

// Builds a key ask; level_ask below builds an intelligence ask with an optional bench.
Ask key_ask(std::string key) {
  return Ask{Ask::Key{std::move(key)}};
}
Ask level_ask(int64_t value, std::optional<std::string> bench = std::nullopt) {
  return Ask{Ask::Intelligence{value, std::move(bench)}};
}

const std::vector<std::string> kNames = {"codex-app-server", "claude-code-cli"};
// The body most servers here send. Its pick carries an effort, so matching it also checks that the
// third field survives the parse.
const std::string kAnswer = R"({"pick":{"provider":"codex-app-server","model":"m","effort":"e"}})";

TEST(RegistryQuery, Table) {
  struct Case {
    Ask ask;
    std::vector<std::string> names;
    std::string query;
  };
  // One rule per case. 12 clamps to 10, the repeated name is dropped and the bench's space becomes
  // %20. A '+' in a key becomes %2B, like the set's own '+'. -3 clamps to 0. An empty bench or key
  // still sends its pair, and a model ask sends only the providers.
  const std::vector<Case> cases = {
      {level_ask(12, "swe bench"),
       {"claude-code-cli", "codex-app-server", "codex-app-server"},
       "providers=claude-code-cli%2Bcodex-app-server&intelligence=10&bench=swe%20bench"},
      {key_ask("a b+c"),
       {"codex-app-server", "antigravity-cli"},
       "providers=antigravity-cli%2Bcodex-app-server&key=a%20b%2Bc"},
      {level_ask(-3), {"p"}, "providers=p&intelligence=0"},
      {level_ask(7, ""), {"p"}, "providers=p&intelligence=7&bench="},
      {key_ask(""), {"p"}, "providers=p&key="},
      {key_ask("é~-._/?&="), {}, "providers=&key=%C3%A9~-._%2F%3F%26%3D"},
      {Ask{Ask::Model{std::nullopt, "m", "", false}}, {"b", "a"}, "providers=a%2Bb"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_query(c.ask, c.names), c.query) << c.query;
  // Repeats go before joining and a '+' inside a name is left alone, so the order "a" < "a+" < "b"
  // yields "a+a++b".
  EXPECT_EQ(provider_set_key({"b", "a", "b", "a+"}), "a+a++b");
  EXPECT_EQ(provider_set_key({}), "");
  // A control byte, a space, DEL and a high byte each become a percent triple in upper-case hex.
  EXPECT_EQ(percent_encode("\x01 \x7f\xff"), "%01%20%7F%FF");
}

TEST(RegistryUrl, SettingOrDefault) {
  EXPECT_TRUE(kDefaultRegistryUrl.starts_with("https://"));
  EXPECT_TRUE(kDefaultRegistryUrl.ends_with("/choose.json"));
  // Unset, empty and invalid UTF-8 all fall back to the default.
  for (const char* value : {static_cast<const char*>(nullptr), "", "\xff\xfe"}) {
    ScopedEnv env("PARLEY_REGISTRY", value);
    EXPECT_EQ(registry_url(), kDefaultRegistryUrl);
  }
  ScopedEnv blank("PARLEY_REGISTRY", " ");
  // A blank value is set and not empty, so it is used exactly as given, untrimmed.
  EXPECT_EQ(registry_url(), " ");
  EXPECT_FALSE(ask_registry(key_ask("k"), kNames));  // no valid URL: no answer
}

// Each test starts with no proxy and no registry setting of the machine's own.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                             "http_proxy", "NO_PROXY", "no_proxy", "PARLEY_REGISTRY"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }
  // Each call adds another ScopedEnv, so setting one name twice layers the second value over the
  // first for the rest of the test.
  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }
  std::optional<Pick> ask_at(const std::string& url, const Ask& ask = key_ask("review"),
                             std::chrono::milliseconds timeout = kRegistryTimeout) {
    set("PARLEY_REGISTRY", url);
    return ask_registry(ask, kNames, timeout);
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(RegistryTest, SendsOnePlainGetWithTheQuery) {
  TestHttpServer server([](const HttpRequest&) { return http_response(200, kAnswer); });
  // Intelligence 7 on bench "swe". The target below lists the providers sorted, whatever order
  // kNames uses.
  auto pick = ask_at(server.url(), level_ask(7, "swe"));
  EXPECT_EQ(pick, (Pick{"codex-app-server", "m", "e", false}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/choose.json?providers=claude-code-cli%2Bcodex-app-server&intelligence=7&bench=swe");
  // CURLOPT_HTTP_VERSION fixes the request line to HTTP/1.1.
  EXPECT_TRUE(requests[0].head.find(" HTTP/1.1\r\n") != std::string::npos);
  // Only the client's own default headers: no cookies, no credentials, no agent of ours.
  for (const char* absent : {"Cookie", "Authorization", "Proxy-", "Accept-Encoding"}) {
    EXPECT_EQ(requests[0].head.find(absent), std::string::npos) << requests[0].head;
  }
  // An endpoint that already has a query gets a second "?".
  ask_at(server.url("/choose.json?x=1"));
  EXPECT_EQ(server.requests().back().target,
            "/choose.json?x=1?providers=claude-code-cli%2Bcodex-app-server&key=review");
}

TEST_F(RegistryTest, AnswersThatGiveNoPick) {
  // A leading space in a name survives, and a pick may be an object or a four-element array. A
  // blank provider or model, a missing model, a null pick, the wrong member name, a top-level
  // array, trailing text, an empty body and invalid UTF-8 without a text type each give none.
  const std::vector<std::pair<std::string, std::optional<Pick>>> cases = {
      {R"({"pick": {"provider": " claude-code-cli", "model": "m"}})",
       Pick{" claude-code-cli", "m", "", false}},
      {R"({"pick": ["p", "m", "low", true], "other": 1})", Pick{"p", "m", "low", true}},
      {R"({"pick": {"provider": " ", "model": "m"}})", std::nullopt},
      {R"({"pick": {"provider": "p", "model": "\u00a0"}})", std::nullopt},
      {R"({"pick": {"provider": "p"}})", std::nullopt},
      {R"({"pick": null})", std::nullopt},
      {R"({"choice": {"provider": "p", "model": "m"}})", std::nullopt},
      {R"([{"pick": {"provider": "p", "model": "m"}}])", std::nullopt},
      {R"({"pick": {"provider": "p", "model": "m"}} trailing)", std::nullopt},
      {"", std::nullopt},
      {"\xff{}", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    // A new server per case, so each body is served by its own instance.
    TestHttpServer server([&](const HttpRequest&) { return http_response(200, body); });
    EXPECT_EQ(ask_at(server.url()), expected) << body;
  }
}

TEST_F(RegistryTest, InvalidUtf8IsReplacedOnlyInText) {
  // The \xff byte makes the body invalid UTF-8 inside the model string.
  std::string body = "{\"pick\": {\"provider\": \"p\", \"model\": \"m\xff\"}}";
  TestHttpServer plain([&](const HttpRequest&) {
    return http_response(200, body, "Content-Type: Text/Plain; charset=utf-8\r\n");
  });
  EXPECT_EQ(ask_at(plain.url()), (Pick{"p", "m\uFFFD", "", false}));
  TestHttpServer json([&](const HttpRequest&) { return http_response(200, body); });
  // The same bytes with no text type are refused outright.
  EXPECT_FALSE(ask_at(json.url()));
}

TEST_F(RegistryTest, AnErrorStatusGivesNoAnswer) {
  for (int status : {404, 400, 500, 503}) {
    TestHttpServer server([&](const HttpRequest&) { return http_response(status, kAnswer); });
    EXPECT_FALSE(ask_at(server.url())) << status;
    EXPECT_EQ(server.requests().size(), 1u);  // asked once, never retried
  }
  // 203 is below 400, so CURLOPT_FAILONERROR lets it through and its body is used.
  TestHttpServer ok([](const HttpRequest&) { return http_response(203, kAnswer); });
  EXPECT_TRUE(ask_at(ok.url()));
  EXPECT_FALSE(ask_at("http://127.0.0.1:1/choose.json"));  // nothing listens
}

TEST_F(RegistryTest, ASlowServerGivesNoAnswerAfterFiveSeconds) {
  // The handler has to pause its own server, so the pointer is filled in after construction,
  // before any request is made.
  TestHttpServer* self = nullptr;
  TestHttpServer server([&](const HttpRequest&) {
    // Six seconds is beyond the five-second default timeout that ask_at passes on.
    self->pause(6s);
    return http_response(200, kAnswer);
  });
  self = &server;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask_at(server.url()));
  // Only a lower bound, a little under five seconds. It shows the client waited near its limit and
  // did not fail early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
}

TEST_F(RegistryTest, BodiesLongerThanTenMebibytesFail) {
  // A valid answer padded to a given length, sent with or without its length announced.
  auto padded = [](size_t length) {
    std::string head = R"({"pick":{"provider":"p","model":"m"},"pad":")";
    // Taking off the head and the two closing characters makes the body exactly length bytes, with
    // the pad filling the rest.
    std::string body = head + std::string(length - head.size() - 2, 'x') + "\"}";
    return body;
  };
  auto unannounced = [](const std::string& body) {
    // With no Content-Length, the body ends when the connection closes, so the client learns the
    // size only while reading.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  };
  const size_t limit = 10 * 1024 * 1024;
  struct Case {
    size_t length;
    bool announce;
    bool answers;
  };
  // Announced lengths are refused before the body comes; unannounced ones while it comes.
  for (Case c : {Case{limit, true, true}, Case{11 * 1024 * 1024, true, false},
                 Case{limit, false, true}, Case{limit + 1, false, false}}) {
    // Exactly 10 MiB passes either way. 11 MiB announced is refused by CURLOPT_MAXFILESIZE_LARGE,
    // and 10 MiB plus one byte unannounced is refused by take_body.
    std::string body = padded(c.length);
    TestHttpServer server([&](const HttpRequest&) {
      return c.announce ? http_response(200, body) : unannounced(body);
    });
    // Ten mebibytes take a busy machine seconds to copy and parse: the size is what is tested
    // here, not the registry's time limit.
    EXPECT_EQ(ask_at(server.url(), key_ask("review"), std::chrono::minutes(2)).has_value(),
              c.answers)
        << c.length << " " << c.announce;
  }
}

TEST_F(RegistryTest, ProxyVariablesInTheirOrder) {
  // The registry's host does not exist: only a proxy can answer for it.
  const std::string endpoint = "http://registry.invalid/choose.json";
  const char* names[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                         "https_proxy", "HTTP_PROXY", "http_proxy"};
  // Each round starts the set one variable later, so the expected winner is always proxies[0], the
  // earliest variable set.
  for (size_t first = 0; first < std::size(names); ++first) {
    std::vector<std::unique_ptr<TestHttpServer>> proxies;
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    // This variable and every later one point at proxies of their own.
    for (size_t i = first; i < std::size(names); ++i) {
      proxies.push_back(std::make_unique<TestHttpServer>(
          [](const HttpRequest&) { return http_response(200, kAnswer); }));
      // Each proxy is a plain HTTP server. A proxied GET arrives with the absolute URL as its
      // target, which is checked below.
      std::string proxy = fmt::format("http://127.0.0.1:{}", proxies.back()->port());
      scoped.push_back(std::make_unique<ScopedEnv>(names[i], proxy.c_str()));
    }
    scoped.push_back(std::make_unique<ScopedEnv>("PARLEY_REGISTRY", endpoint.c_str()));
    EXPECT_TRUE(ask_registry(key_ask("k"), kNames)) << names[first];
    ASSERT_EQ(proxies[0]->requests().size(), 1u) << names[first];
    EXPECT_EQ(proxies[0]->requests()[0].target,
              endpoint + "?providers=claude-code-cli%2Bcodex-app-server&key=k");
    // The proxies of the later variables must see nothing, which shows only the first set variable
    // is used.
    for (size_t i = 1; i < proxies.size(); ++i) EXPECT_TRUE(proxies[i]->requests().empty());
  }
}

TEST_F(RegistryTest, NoProxyHostsAreReachedDirectly) {
  // The proxy answers 502, so any request through it fails and still shows up in its request
  // count.
  TestHttpServer proxy([](const HttpRequest&) { return http_response(502, ""); });
  TestHttpServer registry([](const HttpRequest&) { return http_response(200, kAnswer); });
  set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()));
  EXPECT_FALSE(ask_at(registry.url()));  // through the proxy, which fails
  set("no_proxy", "127.0.0.1");
  // no_proxy naming the loopback address sends the request straight to the registry.
  EXPECT_TRUE(ask_at(registry.url()));
  set("NO_PROXY", "example.test");  // NO_PROXY wins over no_proxy
  EXPECT_FALSE(ask_at(registry.url()));
  // Two proxied requests (the first and third asks) and one direct request (the second).
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(registry.requests().size(), 1u);
}

TEST_F(RegistryTest, OnlyHttpAndHttpsEvenAfterARedirect) {
  testing::TempDir dir;
  testing::write_file(dir / "answer.json", kAnswer);
  std::string file_url = "file://" + (dir / "answer.json");
  // A file URL never reaches the filesystem, because CURLOPT_PROTOCOLS_STR allows only http and
  // https.
  EXPECT_FALSE(ask_at(file_url));
  auto direct = registry_get(file_url);
  ASSERT_FALSE(direct);
  // The text comes from curl's error buffer, which names the refused protocol.
  EXPECT_NE(direct.error().find("not supported"), std::string::npos) << direct.error();

  for (std::string target : {file_url, std::string("ftp://127.0.0.1:1/choose.json"),
                             std::string("gopher://127.0.0.1:1/")}) {
    // Each server redirects to a scheme that CURLOPT_REDIR_PROTOCOLS_STR does not allow.
    TestHttpServer server(
        [&](const HttpRequest&) { return http_response(302, "", "Location: " + target + "\r\n"); });
    EXPECT_FALSE(ask_at(server.url())) << target;
    auto redirected = registry_get(server.url());
    ASSERT_FALSE(redirected);
    EXPECT_NE(redirected.error().find("not supported"), std::string::npos) << redirected.error();
  }
}

TEST_F(RegistryTest, FollowsAtMostTenRedirects) {
  TestHttpServer server([](const HttpRequest& request) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    int n = std::stoi(request.target.substr(5));
    if (n == 0) return http_response(200, kAnswer);
    return http_response(301, "", fmt::format("Location: /hop/{}\r\n", n - 1));
  });
  // Ten hops reach /hop/0 within CURLOPT_MAXREDIRS of ten; eleven exceed it.
  EXPECT_TRUE(ask_at(server.url("/hop/10")));
  EXPECT_FALSE(ask_at(server.url("/hop/11")));
}

// A server with a certificate of its own making: the client refuses it.
TEST_F(RegistryTest, HttpsServersMustHaveAValidCertificate) {
  testing::TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  std::string make = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} >/dev/null 2>&1",
      key, cert);
  // Where openssl cannot make the certificate, the test is skipped, not failed.
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
  // The script serves one request over TLS with the self-made certificate, and prints its port
  // before serving.
  testing::write_file(dir / "serve.py", fmt::format(R"(
import http.server, ssl, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{}'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Answer)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain('{}', '{}')
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.handle_request()
)",
                                                    kAnswer, cert, key));
  FILE* python = ::popen(("exec python3 " + (dir / "serve.py")).c_str(), "r");
  ASSERT_TRUE(python);
  int port = 0;
  // Reading the port waits until the server has bound and printed it, so the GET below cannot race
  // its start.
  ASSERT_EQ(std::fscanf(python, "%d", &port), 1);
  std::string url = fmt::format("https://127.0.0.1:{}/choose.json", port);
  auto got = registry_get(url);
  ASSERT_FALSE(got);
  // Peer verification rejects a certificate the client's trust store does not know, and curl's
  // message names the certificate.
  EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
  ::pclose(python);
}

}  // namespace
}  // namespace parley
