/*
 * Resolves an Ask to a Pick against the available provider names. A model ask is settled locally
 * by resolve_model. A key or intelligence ask looks up choose_cache_key in the cache and tries a
 * fresh entry, then the registry, then a stale entry, in that order. The same key both finds and
 * stores an answer, and it is built from the same request pairs as the registry query.
 */
#include "core/choose/resolve.h"

#include <set>

#include <fmt/format.h>

#include "core/choose/choose_cache.h"
#include "core/choose/registry.h"
#include "core/shared/text.h"

namespace parley {
namespace {

// Only the model is trimmed. The provider must match an available name exactly, and the effort
// passes through untouched.
std::expected<Pick, std::string> resolve_model(const Ask::Model& ask,
                                               const std::set<std::string>& available) {
  std::string model(trim_white_space(ask.model));
  if (model.empty()) return std::unexpected("no model named");
  std::string provider;
  if (ask.provider) {
    if (!available.contains(*ask.provider)) {
      return std::unexpected(fmt::format("{} is not available", *ask.provider));
    }
    provider = *ask.provider;
  } else if (available.size() == 1) {
    provider = *available.begin();
  } else {
    return std::unexpected("say which provider runs it: more than one is available");
  }
  return Pick{std::move(provider), std::move(model), ask.effort, ask.fast};
}

}  // namespace

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

std::string choose_cache_key(const Ask& ask, const std::vector<std::string>& names) {
  std::string key = provider_set_key(names);
  for (const auto& [name, value] : ask_query_pairs(ask)) {
    key += '|';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

std::expected<Pick, std::string> resolve_ask(const Ask& ask,
                                             const std::vector<std::string>& names) {
  // Emptiness is checked before the ask's kind, so even a model ask fails when no provider is
  // available.
  const std::set<std::string> available(names.begin(), names.end());
  if (available.empty()) return std::unexpected("no providers are available");
  if (const auto* model = std::get_if<Ask::Model>(&ask.how))
    return resolve_model(*model, available);

  const std::string key = choose_cache_key(ask, names);
  // A fresh entry whose provider is not available is passed over, not returned, and the registry
  // is asked instead.
  if (auto fresh = cached_pick(key, true); fresh && available.contains(fresh->provider)) {
    return std::move(*fresh);
  }
  if (auto answer = ask_registry(ask, names)) {
    // accept_pick checks the answer's provider against available and stores it under key with the
    // hour-long ttl. In the tests, an unavailable provider gives an error and writes nothing.
    return accept_pick(available, key, std::move(*answer), kRegistryAnswerTtl);
  }
  // Reached only when the registry gave no answer. With false, cached_pick also returns an expired
  // entry, which is served again for kStaleAnswerTtl so the registry is not asked in that time.
  if (auto stale = cached_pick(key, false)) {
    return accept_pick(available, key, std::move(*stale), kStaleAnswerTtl);
  }
  // The list in the message is the sorted, de-duplicated set, not the names as passed.
  return std::unexpected(fmt::format("no answer for {}: could not reach {} and nothing is cached",
                                     quoted_name_list({available.begin(), available.end()}),
                                     registry_url()));
}

}  // namespace parley
