#include "core/shared/text.h"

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
    std::string out = "<";
    append_quoted(out, text);
    EXPECT_EQ(out, "<" + quoted) << text;
  }
}

}  // namespace
}  // namespace parley
