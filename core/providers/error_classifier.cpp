/*
 * Sorts a failure text into a ProviderErrorKind by lower-casing it with the ICU root locale,
 * cutting it into words of letters and numbers, and matching fixed words and runs of consecutive
 * words. The checks run in a fixed priority: context limit, then auth, then limit, then
 * unavailable. The first match wins, so "rate limit: context limit" is a context limit and "401
 * then 503" is auth. Any text nothing matches, the empty text included, is Crash.
 */
#include "core/providers/error_classifier.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/shared/text.h"

namespace parley {
namespace {

using Words = std::span<const std::string_view>;

// ASCII takes only letters and digits, so '_', '-' and ':' separate words, and
// "context_window_exceeded" gives three words. Beyond ASCII, a code point joins a word when ICU
// calls it alphabetic or puts it in one of the three number categories, so "Ⅻ½" is one word.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

template <size_t N>
bool any_word(Words words, const std::array<std::string_view, N>& list) {
  return contains_any_word(words, list);
}

template <size_t N>
bool phrase(Words words, const std::array<std::string_view, N>& p) {
  return contains_phrase(words, p);
}

// These are matched as whole words, so they catch joined spellings: "ContextWindowExceeded" lowers
// to one word in this list.
constexpr std::array<std::string_view, 2> kContextWords = {"contextwindowexceeded",
                                                           "contextlengthexceeded"};
// Whole-word matching keeps "4010" and "e401" out, and "authorized" and "signing" are not listed.
constexpr std::array<std::string_view, 9> kAuthWords = {
    "401",          "auth",          "oauth",          "login",          "signin",
    "unauthorized", "authorization", "authentication", "unauthenticated"};
constexpr std::array<std::string_view, 7> kLimitWords = {
    "rate", "ratelimit", "ratelimits", "limit", "limited", "quota", "429"};
constexpr std::array<std::string_view, 11> kUnavailableWords = {
    "overload", "overloaded", "unavailable", "disconnect", "disconnected", "disconnection",
    "timeout",  "timeouts",   "404",         "502",        "503"};

// A bare "context window" is not enough: it needs "ran out of room" somewhere too, in either
// order. Likewise "exceeds the maximum" needs the word "tokens" anywhere in the text.
bool names_context_limit(Words w) {
  using P2 = std::array<std::string_view, 2>;
  using P3 = std::array<std::string_view, 3>;
  using P4 = std::array<std::string_view, 4>;
  return any_word(w, kContextWords) || phrase(w, P3{"context", "window", "exceeded"}) ||
         phrase(w, P3{"context", "length", "exceeded"}) || phrase(w, P2{"context", "limit"}) ||
         phrase(w, P4{"prompt", "is", "too", "long"}) || phrase(w, P3{"prompt", "too", "long"}) ||
         phrase(w, P4{"input", "is", "too", "long"}) ||
         phrase(w, P3{"maximum", "context", "length"}) ||
         phrase(w, P4{"exceeds", "the", "context", "window"}) ||
         (phrase(w, P2{"context", "window"}) && phrase(w, P4{"ran", "out", "of", "room"})) ||
         (any_word(w, std::array<std::string_view, 1>{"tokens"}) &&
          phrase(w, P3{"exceeds", "the", "maximum"}));
}

// "invalid_model" splits into the phrase "invalid model", but "invalidmodel" stays one word and
// matches nothing here.
bool names_unavailable(Words w) {
  using P2 = std::array<std::string_view, 2>;
  using P3 = std::array<std::string_view, 3>;
  return any_word(w, kUnavailableWords) || phrase(w, P2{"timed", "out"}) ||
         phrase(w, P3{"model", "not", "found"}) || phrase(w, P2{"invalid", "model"});
}

}  // namespace

std::string lower_case(std::string_view text) {
  // Ill-formed UTF-8 becomes U+FFFD, which is no word character, so "limit\xff" still yields the
  // word "limit".
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    // Only decode_utf8 advances pos, and `at` keeps where the character began, so every slice
    // covers whole encoded characters.
    bool word = is_word_char(decode_utf8(text, pos));
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A word running to the end of the text has no separator after it, so it is closed here.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool contains_any_word(Words words, std::span<const std::string_view> list) {
  return std::ranges::any_of(
      words, [&](std::string_view word) { return std::ranges::find(list, word) != list.end(); });
}

bool contains_phrase(Words words, std::span<const std::string_view> phrase) {
  // An empty phrase counts as absent.
  if (phrase.empty() || phrase.size() > words.size()) return false;
  return !std::ranges::search(words, phrase).empty();
}

ProviderErrorKind classify_provider_error(std::string_view text) {
  std::string lowered = lower_case(text);
  // `lowered` must live as long as `words` is used, since the words are slices of it.
  std::vector<std::string_view> words = split_words(lowered);
  if (names_context_limit(words)) return ProviderErrorKind::ContextLimit;
  if (any_word(words, kAuthWords) || phrase(words, std::array<std::string_view, 2>{"sign", "in"})) {
    return ProviderErrorKind::Auth;
  }
  if (any_word(words, kLimitWords)) return ProviderErrorKind::Limit;
  if (names_unavailable(words)) return ProviderErrorKind::Unavailable;
  return ProviderErrorKind::Crash;
}

}  // namespace parley
