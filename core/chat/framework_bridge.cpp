/*
 * Model-choice and provider-error helpers that work on plain text. resolve_ask settles only a
 * Model ask, against the provider names given. classify_provider_error maps an error text to a
 * kind by matching lowercased alphanumeric words and phrases. render_transcript_block turns start,
 * injected and text events into a transcript labelled by role.
 */
#include "core/chat/framework_bridge.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "core/shared/text.h"

namespace parley::framework {
namespace {

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // Splits at every non-alphanumeric character and lowercases, so "Prompt is too long." gives
    // prompt, is, too, long and "HTTP 429:" gives http, 429.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool has_phrase(const std::vector<std::string>& words, std::initializer_list<std::string_view> p) {
  if (p.size() > words.size()) return false;
  // Tries the phrase as a contiguous run at each start position.
  for (size_t i = 0; i + p.size() <= words.size(); ++i) {
    if (std::equal(p.begin(), p.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> any) {
  for (const std::string& w : words) {
    if (std::find(any.begin(), any.end(), w) != any.end()) return true;
  }
  return false;
}

}  // namespace

std::expected<Pick, std::string> resolve_ask(const Ask& ask,
                                             const std::vector<std::string>& names) {
  // The set removes duplicate names, so the single-provider case counts distinct names.
  std::set<std::string> available(names.begin(), names.end());
  if (available.empty()) return std::unexpected("no providers are available");
  const auto* model = std::get_if<Ask::Model>(&ask.how);
  if (!model) return std::unexpected("no answer for this ask: nothing is cached");
  // A model name of only white space counts as no model.
  std::string name(trim_white_space(model->model));
  if (name.empty()) return std::unexpected("no model named");
  std::string provider;
  if (model->provider) {
    if (!available.contains(*model->provider)) {
      return std::unexpected(fmt::format("{} is not available", *model->provider));
    }
    provider = *model->provider;
  } else if (available.size() == 1) {
    provider = *available.begin();
  } else {
    return std::unexpected("say which provider runs it: more than one is available");
  }
  return Pick{provider, name, model->effort, model->fast};
}

std::string classify_provider_error(std::string_view text) {
  auto w = words_of(text);
  // The order decides overlaps. "context limit" is context_limit rather than limit, and "401 rate
  // limit" is auth because auth is checked before limit.
  if (has_word(w, {"contextwindowexceeded", "contextlengthexceeded"}) ||
      has_phrase(w, {"context", "window", "exceeded"}) || has_phrase(w, {"context", "limit"}) ||
      has_phrase(w, {"prompt", "is", "too", "long"})) {
    return "context_limit";
  }
  if (has_word(w, {"401", "auth", "login", "unauthorized", "unauthenticated"})) return "auth";
  if (has_word(w, {"rate", "limit", "quota", "429"})) return "limit";
  if (has_word(w, {"overloaded", "unavailable", "timeout", "503"})) return "unavailable";
  return "crash";
}

std::string render_transcript_block(const std::vector<Event>& events, std::string_view header) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const Event& e : events) {
    std::string role;
    if (e.type == "start" || e.type == "injected") {
      role = "USER";
    } else if (e.type == "text") {
      role = "ASSISTANT";
    } else {
      continue;
    }
    // Empty text is skipped before merging, so it cannot split two entries of the same role.
    if (e.text.empty()) continue;
    // Consecutive entries of the same role merge with a newline, so two assistant texts become one
    // ASSISTANT entry.
    if (!lines.empty() && lines.back().first == role) {
      lines.back().second += "\n" + e.text;
    } else {
      lines.emplace_back(role, e.text);
    }
  }
  if (lines.empty()) return "";
  std::string out(header);
  // Gives, for example, "header\n\nUSER: hi\n\nASSISTANT: hello".
  for (const auto& [role, text] : lines) out += "\n\n" + role + ": " + text;
  return out;
}

void forget_auth_status(std::string_view) {}

std::unique_ptr<ProviderRunner> make_test_runner(const std::string&, const std::string&,
                                                 const RunnerOptions&, EventSink) {
  return nullptr;
}

}  // namespace parley::framework
