/*
 * Checks the UTF-8 helpers and quoting against fixed byte strings, printing each case's text when
 * an expectation fails.
 */
#include "core/shared/text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, ErrorTextsNameTheFirstIllFormedSequence) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // Lengths count only the valid prefix: C0 AF fails at its lead byte, giving 1, and E2 82 z fails
  // at the third byte, giving 2.
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", std::nullopt},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"x\xF0", "incomplete utf-8 byte sequence from index 1"},
  };
  // Incomplete is reported only when the text ends inside a valid prefix, as in the last two
  // cases; a bad byte that follows gives the invalid message instead.
  for (const Case& c : cases) EXPECT_EQ(utf8_error(c.text), c.error) << c.text;
}

TEST(TrimWhiteSpace, TrimsEveryUnicodeBlank) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE are White_Space too.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80"
                             "code"
                             "\xC2\x85"),
            "code");
  // ZERO WIDTH SPACE is not.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_TRUE(is_blank("\n\t "));
  EXPECT_FALSE(is_blank(" a "));
  // Broken bytes at either end are kept, not eaten.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
}

TEST(AppendQuoted, EscapesWhatDoesNotPrint) {
  // The cases show that no-break space, zero width space and line separator are escaped, that
  // letters outside ASCII are not, that a combining acute after e is escaped, and that a lone 0xFF
  // comes out as U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {std::string("a\"b\\c\0d\t\r\n", 10), R"("a\"b\\c\0d\t\r\n")"},
      {"x\x01y\x7f", R"("x\u{1}y\u{7f}")"},
      {"sp ace\u00a0nb\u200bzw\u2028ls", R"("sp ace\u{a0}nb\u{200b}zw\u{2028}ls")"},
      {"é ü日本", R"("é ü日本")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\xff", "\"\uFFFD\""},
  };
  for (const auto& [text, quoted] : cases) {
    // The leading "<" checks that append_quoted appends to out rather than replacing it.
    std::string out = "<";
    append_quoted(out, text);
    EXPECT_EQ(out, "<" + quoted) << text;
  }
}

}  // namespace
}  // namespace parley
