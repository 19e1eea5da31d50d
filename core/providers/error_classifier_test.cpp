/*
 * Checks the classification, by kind name, of a table of texts, and the word splitting and
 * matching it rests on: the priority between kinds, where words start and end, and Unicode
 * lower-casing.
 */
#include "core/providers/error_classifier.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(ClassifyProviderError, Table) {
  // Each case pairs an input with the expected kind name. The classifier's order of kinds decides
  // mixed texts, so "429 and 503" is a limit.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "crash"},
      {"!!! ... ---", "crash"},
      {"contextWindowExceeded", "context_limit"},
      {"context_window_exceeded", "context_limit"},
      {"ContextLengthExceeded", "context_limit"},
      {"context length exceeded", "context_limit"},
      {"prompt is too long: 210000 tokens > 200000 maximum", "context_limit"},
      {"Prompt too long", "context_limit"},
      {"input is too long for requested model", "context_limit"},
      {"maximum context length is 128000 tokens", "context_limit"},
      {"this request exceeds the context window", "context_limit"},
      {"input tokens exceeds the maximum allowed", "context_limit"},
      {"the maximum is exceeded... exceeds the maximum; TOKENS", "context_limit"},
      {"the context window ran out of room", "context_limit"},
      {"ran out of room in the context window", "context_limit"},
      {"Context limit reached", "context_limit"},
      {"rate limit: context limit", "context_limit"},
      {"the context window is full", "crash"},
      {"request exceeds the maximum size", "crash"},
      {"ran out of room", "crash"},
      {"Error 401 Unauthorized", "auth"},
      {"please run login", "auth"},
      {"Sign in again", "auth"},
      {"OAuth token expired", "auth"},
      {"authentication_error", "auth"},
      {"not authorized", "crash"},
      {"signing in", "crash"},
      {"error 4010", "crash"},
      {"code e401", "crash"},
      {"401 then 503", "auth"},
      {"rate_limit_error", "limit"},
      {"ratelimited", "crash"},
      {"Error 429", "limit"},
      {"rate limited (503)", "limit"},
      {"429 and 503", "limit"},
      {"quota exceeded", "limit"},
      {"503 Service Unavailable", "unavailable"},
      {"Overloaded", "unavailable"},
      {"Request timed out", "unavailable"},
      {"model not found", "unavailable"},
      {"invalid_model", "unavailable"},
      {"invalidmodel", "crash"},
      {"stream disconnected before completion", "unavailable"},
      {"HTTP 404", "unavailable"},
      {"Internal error 500", "crash"},
      {"TIMEOUT", "unavailable"},
      // Full Unicode: non-ASCII letters join words, other characters separate them.
      {"ÜBERLASTET: Quota überschritten", "limit"},
      {"Zeitüberschreitung-503", "unavailable"},
      {"rateé", "crash"},
      {"日本語のlimit", "crash"},
      {"エラー：limit", "limit"},
      {"LİMİT", "crash"},       // the dotted capital I lowers to i and a combining dot
      {"ＬＩＭＩＴ", "crash"},  // full-width letters lower to full-width letters
      {"limit\xff", "limit"},
  };
  // The text is streamed on a failure, so the failing case is named.
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(error_kind_name(classify_provider_error(text)), kind) << text;
  }
}

TEST(ErrorWords, SplitAfterLowerCasing) {
  // Root-locale lower-casing turns the last capital sigma into the final form, so "ΣΑΣ" becomes
  // "σας".
  std::string lowered = lower_case("Ünïcode_WORDS x2 ΣΑΣ 4-5");
  EXPECT_EQ(lowered, "ünïcode_words x2 σας 4-5");  // final sigma
  // The underscore, the space and the hyphen separate words, while ü and the Greek letters stay
  // inside them.
  EXPECT_EQ(split_words(lowered),
            (std::vector<std::string_view>{"ünïcode", "words", "x2", "σας", "4", "5"}));
  EXPECT_TRUE(split_words("").empty());
  // A text of separators alone gives no words at all.
  EXPECT_TRUE(split_words(" _-/\"{}: ").empty());
  // A letter number and a fraction join into one word through the numeric categories.
  EXPECT_EQ(split_words("Ⅻ½"), (std::vector<std::string_view>{"Ⅻ½"}));  // numeric classes
}

// A phrase must stand in order with its words adjacent, and a phrase longer than the words never
// matches. A list entry matches only a whole word.
TEST(ErrorWords, PhrasesAreConsecutiveWords) {
  std::vector<std::string_view> words = {"a", "b", "c"};
  using L = std::vector<std::string_view>;
  EXPECT_TRUE(contains_phrase(words, L{"b", "c"}));
  EXPECT_FALSE(contains_phrase(words, L{"a", "c"}));
  EXPECT_FALSE(contains_phrase(words, L{"c", "b"}));
  EXPECT_FALSE(contains_phrase(words, L{"a", "b", "c", "d"}));
  EXPECT_TRUE(contains_any_word(words, L{"x", "c"}));
  EXPECT_FALSE(contains_any_word(words, L{"ab"}));
}

}  // namespace
}  // namespace parley
