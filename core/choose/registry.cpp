/*
 * Builds the registry's request and makes it. The provider names and the ask become a
 * percent-encoded query, and registry_get performs one GET through a fresh curl easy handle that
 * is configured option by option. ask_registry then turns the returned body into a Pick. Proxy and
 * no-proxy settings are read from the environment on every call, so a change between calls applies
 * to the next one. curl's global state is set up once per process before any handle is made; the
 * handle and the body buffer live only for one call.
 */
#include "core/choose/registry.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/shared/json.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// The proxy variables in the order they are tried; the first one set serves every request.
constexpr std::string_view kProxyVariables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                "https_proxy", "HTTP_PROXY", "http_proxy"};

// An environment variable when it is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(std::string_view name) {
  // std::getenv needs a NUL-terminated name, hence the std::string copy of the view.
  const char* value = std::getenv(std::string(name).c_str());
  // An unset, empty or non-UTF-8 value counts as absent, so the caller falls through to the next
  // variable or to the default.
  if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string proxy_from_env() {
  for (std::string_view name : kProxyVariables) {
    // Upper-case names come before lower-case, so with both ALL_PROXY and all_proxy set, ALL_PROXY
    // wins. An empty or invalid value is skipped; it does not stop the search.
    if (auto value = usable_env(name)) return *value;
  }
  return {};  // an empty proxy: go direct, and keep the library from reading the variables
}

std::string no_proxy_from_env() {
  // A usable NO_PROXY hides no_proxy entirely; the two lists are never merged.
  if (auto value = usable_env("NO_PROXY")) return *value;
  return usable_env("no_proxy").value_or("");
}

// Deleter that lets unique_ptr release the easy handle on every return path of registry_get, early
// error returns included.
struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

// curl_global_init is not itself thread-safe, so std::call_once makes concurrent first callers
// wait for a single initialisation.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accumulates the response body. too_long records that take_body refused data, which tells the
// size limit apart from other transfer errors.
struct Body {
  std::string text;
  bool too_long = false;
};

// curl write callback: each call delivers size*count bytes, and one response may take many calls.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  // The check comes before appending, so text never exceeds kRegistryMaxBody. With 100 bytes of
  // room left, a 200-byte chunk is refused whole.
  if (body->text.size() + n > kRegistryMaxBody) {
    body->too_long = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

// Every socket the registry client opens is close-on-exec, so no agent started meanwhile
// inherits a connection.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // OR-ing SOCK_CLOEXEC into the type makes the socket close-on-exec at creation, with no gap
  // before a later fcntl.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// True when the Content-Type starts with "text/" in any letter case, as in "Text/Plain;
// charset=utf-8". A null type, or one shorter than five bytes, is not text.
bool is_text_type(const char* type) {
  if (!type) return false;
  std::string_view t(type);
  if (t.size() < 5) return false;
  std::string prefix(t.substr(0, 5));
  std::ranges::transform(prefix, prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  return prefix == "text/";
}

}  // namespace

std::string registry_url() {
  return usable_env("PARLEY_REGISTRY").value_or(std::string(kDefaultRegistryUrl));
}

std::string provider_set_key(const std::vector<std::string>& names) {
  // std::set sorts by byte and drops repeats. A '+' inside a name is not escaped:
  // {"b","a","b","a+"} gives "a+a++b".
  std::set<std::string> sorted(names.begin(), names.end());
  return fmt::format("{}", fmt::join(sorted, "+"));
}

std::vector<std::pair<std::string, std::string>> ask_query_pairs(const Ask& ask) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A model ask matches neither alternative and yields no pairs, so its query and cache key carry
  // only the provider set.
  if (const auto* key = std::get_if<Ask::Key>(&ask.how)) {
    pairs.emplace_back("key", key->key);
  } else if (const auto* level = std::get_if<Ask::Intelligence>(&ask.how)) {
    // The clamp comes before to_string, so 12 sends "intelligence=10" and -3 sends "0", and the
    // cache key sees the same clamped value.
    pairs.emplace_back("intelligence", std::to_string(std::clamp<int64_t>(level->value, 0, 10)));
    // Only a missing bench is left out; an empty one is still sent as "bench=".
    if (level->bench) pairs.emplace_back("bench", *level->bench);
  }
  return pairs;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The RFC 3986 unreserved characters pass through. Space and '+' are escaped like any other
    // byte, so "a b+c" becomes "a%20b%2Bc".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: byte 0xC3 gives "%C3". Each byte of a multi-byte UTF-8
      // character is encoded on its own.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string registry_query(const Ask& ask, const std::vector<std::string>& names) {
  // providers always comes first, even for an empty set, which gives "providers=" with nothing
  // after it.
  std::string query = "providers=" + percent_encode(provider_set_key(names));
  for (const auto& [name, value] : ask_query_pairs(ask)) {
    query += '&';
    query += percent_encode(name);
    query += '=';
    query += percent_encode(value);
  }
  return query;
}

std::expected<std::string, std::string> registry_get(const std::string& url,
                                                     std::chrono::milliseconds timeout) {
  init_curl_once();
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected("cannot make an HTTP client");
  CURL* c = curl.get();
  Body body;
  // Starts empty, so after a failure an empty buffer means curl wrote no detail and
  // curl_easy_strerror supplies the message instead.
  char error[CURL_ERROR_SIZE] = "";
  // Read on each call, so setting or clearing a proxy variable takes effect on the next request.
  std::string proxy = proxy_from_env();
  std::string no_proxy = no_proxy_from_env();
  // Every setting the exchange depends on is made here, not left to the library's defaults.
  const bool set =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, kRegistryMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{kRegistryMaxBody}) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
  // The && chain stops at the first option the library rejects, and a handle that is only partly
  // configured is never used to send.
  if (!set) return std::unexpected("cannot set up the HTTP client");
  // CURLOPT_NOSIGNAL keeps the timeout from relying on signals, which is what lets this run on
  // threads other than the main one.
  CURLcode done = curl_easy_perform(c);
  // Checked before the result code: refusing data in take_body also makes curl_easy_perform report
  // a write error, whose text would hide the real cause.
  if (body.too_long) return std::unexpected("the answer is longer than 10 MiB");
  if (done != CURLE_OK) {
    // With CURLOPT_FAILONERROR, a status of 400 or more also ends up here, so an error status
    // never yields a body.
    return std::unexpected(*error ? std::string(error) : std::string(curl_easy_strerror(done)));
  }
  char* type = nullptr;
  // type stays null when the server sent no Content-Type. The string belongs to the handle and is
  // read only while the handle lives.
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (is_valid_utf8(body.text)) return std::move(body.text);
  if (is_text_type(type)) return to_valid_utf8(body.text);
  return std::unexpected("the answer is not UTF-8 text");
}

std::optional<Pick> ask_registry(const Ask& ask, const std::vector<std::string>& names,
                                 std::chrono::milliseconds timeout) {
  // The registry URL and the proxies are re-read on each call, and any error text from
  // registry_get is dropped here.
  auto text = registry_get(registry_url() + "?" + registry_query(ask, names), timeout);
  if (!text) return std::nullopt;
  auto answer = parse_json(*text);
  // A top-level array or scalar is no answer, even when it holds a pick.
  if (!answer || !answer->is_object()) return std::nullopt;
  auto member = answer->find("pick");
  if (member == answer->end()) return std::nullopt;
  auto pick = pick_from_value(std::move(*member));
  // Blankness is judged, not trimmed away: " claude" keeps its space, while a provider of " "
  // alone is refused.
  if (!pick || is_blank(pick->provider) || is_blank(pick->model)) return std::nullopt;
  return std::move(*pick);
}

}  // namespace parley
