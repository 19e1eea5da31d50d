/*
 * Checks, repairs, decodes and quotes UTF-8 text. utf8_step is the one classifier of a lead byte
 * and its continuation bytes. utf8_error, to_valid_utf8, decode_utf8 and trim_white_space all
 * reach it, directly or through utf8_sequence_length, so they agree on what is well-formed.
 * append_quoted decodes with decode_utf8 and decides escaping with is_printable, which asks ICU
 * for character properties.
 */
#include "core/shared/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace parley {
namespace {

// What stands at text[pos] (a byte of 0x80 or more): a well-formed sequence of `length`
// bytes, or an ill-formed one whose first `length` bytes are a valid prefix (`incomplete`
// when the text ends inside that prefix).
struct Utf8Step {
  size_t length = 0;
  bool ok = false;
  bool incomplete = false;
};

// Precondition: pos < text.size(). Only the second byte has the narrowed range [lo, hi]; later
// bytes just need 0x80–0xBF. For example, ED A0 80 fails at i=1 because A0 is above hi 9F, which
// gives length 1.
Utf8Step utf8_step(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 0x80–0xC1 and 0xF5–0xFF never start a sequence; C0 and C1 could only begin overlong
    // two-byte forms.
    return {1, false, false};
  }
  for (size_t i = 1; i < need; ++i) {
    // For example, "x\xF0" at pos 1 reaches pos+1 == size 2 and reports incomplete with length 1.
    if (pos + i >= text.size()) return {i, false, true};
    unsigned char b = byte(pos + i);
    bool fits = i == 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xBF;
    if (!fits) return {i, false, false};
  }
  return {need, true, false};
}

// Length of the well-formed sequence at text[pos], or 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view text, size_t pos) {
  // ASCII is handled here because utf8_step treats every byte below 0xC2 as an invalid lead.
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  Utf8Step step = utf8_step(text, pos);
  return step.ok ? step.length : 0;
}

// Characters written as \u{...} in quoted text: controls, formats, separators other than
// the plain space, unassigned and private-use code points, and combining extenders.
bool is_printable(char32_t c) {
  // The plain space is let through before the separator test, which would otherwise escape it.
  if (c == ' ') return true;
  auto cp = static_cast<UChar32>(c);
  // This is checked before the general category, so combining marks such as U+0301, whose category
  // alone would pass, are escaped.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  return !utf8_error(text);
}

std::optional<std::string> utf8_error(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Utf8Step step = utf8_step(text, pos);
    if (step.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    if (!step.ok) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, pos);
    }
    pos += step.length;
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view text) {
  // Well-formed input is copied in one step, without the per-byte walk.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t pos = 0; pos < text.size();) {
    // Each byte of an ill-formed sequence is replaced on its own: "\xE2\x82z" becomes two U+FFFD
    // followed by z.
    size_t n = utf8_sequence_length(text, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Precondition: pos < text.size(). The masks drop the length bits of the lead byte and the 10
// prefix of each continuation byte; for example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_utf8(std::string_view text, size_t& pos) {
  size_t n = utf8_sequence_length(text, pos);
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t c;
  switch (n) {
    case 1:
      c = byte(pos);
      break;
    case 2:
      c = ((byte(pos) & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
      break;
    case 3:
      c = ((byte(pos) & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
      break;
    case 4:
      c = ((byte(pos) & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
          ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
      break;
    default:
      pos += 1;
      return 0xFFFD;
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    size_t n = utf8_sequence_length(text, start);
    // An ill-formed byte stops trimming at the front, so it stays in the result.
    if (n == 0) break;
    char32_t c = decode_utf8(text, next);
    if (!is_white_space(c)) break;
    start = next;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t begin = end - 1;
    // Walks back over at most three continuation bytes, without crossing start, to find where the
    // last code point would begin.
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t pos = begin;
    // Stops unless a well-formed sequence at begin ends exactly at end, so a stray or broken byte
    // stays. For " \xFF ", the last space is trimmed, then 0xFF gives length 0 and trimming ends,
    // leaving "\xFF".
    if (utf8_sequence_length(text, begin) != end - begin) break;
    char32_t c = decode_utf8(text, pos);
    if (!is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    // An ill-formed byte decodes as U+FFFD, which is printable, so it appears as the replacement
    // character rather than as an escape.
    char32_t c = decode_utf8(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out += '"';
}

}  // namespace parley
