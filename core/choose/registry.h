// The model registry: a remote service that answers which provider and model should serve a
// request, given the providers available here and a registry key or an intelligence level
// (optionally on a bench board). One HTTP GET per question, with a fresh client each time;
// every failure is "no answer", and resolution then falls back to the choice cache. Also the
// provider-set text and the request pairs that the choice cache's keys are made of.
// Runs on the caller's thread (a session thread or a request worker); nothing is shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/choose/ask.h"

namespace parley {

// The registry used when PARLEY_REGISTRY names none.
inline constexpr std::string_view kDefaultRegistryUrl =
    "https://registry.basalt-parley.invalid/choose.json";
// The whole exchange, from name resolution to the end of the body.
inline constexpr std::chrono::milliseconds kRegistryTimeout{5000};
// The longest answer read; a longer one is no answer.
inline constexpr size_t kRegistryMaxBody = 10 * 1024 * 1024;
inline constexpr long kRegistryMaxRedirects = 10;

// PARLEY_REGISTRY when set, valid UTF-8 and not empty (taken exactly as set), else the default.
std::string registry_url();

// The names in ascending byte order, repeats dropped, joined with "+".
std::string provider_set_key(const std::vector<std::string>& names);

// The request's name/value pairs: ("key", key); or ("intelligence", level clamped to 0..10)
// and ("bench", board) when the ask has a board; nothing for a model ask.
std::vector<std::pair<std::string, std::string>> ask_query_pairs(const Ask& ask);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// "providers=<set>" and the request pairs, each name and value percent-encoded, joined by "&".
std::string registry_query(const Ask& ask, const std::vector<std::string>& names);

// One GET of `url` under the registry's settings: http and https only (also for redirects,
// at most 10), the proxy variables ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy in this order (the first set one serves) with NO_PROXY (else no_proxy) as the
// hosts reached directly, servers' certificates validated, a status of 400 or more a failure,
// `timeout` (5 s; only tests give another) for everything, at most 10 MiB of body, which must
// be UTF-8 unless its type is text/*. The body, or why there is none.
std::expected<std::string, std::string> registry_get(
    const std::string& url, std::chrono::milliseconds timeout = kRegistryTimeout);

// Asks the registry at registry_url(): the pick of its answer {"pick": Pick, ...} when its
// provider and model are not blank, returned exactly as received. Any failure gives none,
// silently. Blocks for at most about `timeout`.
std::optional<Pick> ask_registry(const Ask& ask, const std::vector<std::string>& names,
                                 std::chrono::milliseconds timeout = kRegistryTimeout);

}  // namespace parley
