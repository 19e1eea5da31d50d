#include "core/shared/reset_time.h"

#include <cstdlib>
#include <string_view>

#include "core/shared/text.h"
#include "core/shared/timestamp.h"

namespace parley {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Whether `t` is, as a whole, a decimal floating-point number: an optional sign, then digits
// with an optional point (at least one digit in all) and an optional exponent, or one of the
// words inf, infinity and nan in any case.
bool is_decimal_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string_view word = t.substr(i);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity") ||
      equals_ignoring_case(word, "nan")) {
    return true;
  }
  size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == t.size();
}

// The number's JSON text in its shortest form: 1e300 rather than 1e+300, 1e-7 rather than
// 1e-07. Integers are their decimal digits.
std::string number_text(const Json& number) {
  std::string text = dump_json(number);
  size_t e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string_view exponent = std::string_view(text).substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

// Reads the date-time forms field by field. Every reader consumes only on success.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }

  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool any_ascii() {
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) < 0x80) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `n` digits.
  bool number(size_t n, unsigned& out) {
    if (pos_ + n > s_.size()) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (!is_digit(c)) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }

  // YYYY-MM-DD of a date that exists.
  bool date(CivilTime& c) {
    unsigned year, month, day;
    if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') ||
        !number(2, day)) {
      return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    c.year = year;
    c.month = month;
    c.day = day;
    return true;
  }

  // hh:mm and, when `with_seconds`, :ss; a second of 60 only when `leap` allows it.
  bool clock(CivilTime& c, bool with_seconds, bool leap) {
    unsigned hour, minute, second = 0;
    if (!number(2, hour) || !literal(':') || !number(2, minute)) return false;
    if (with_seconds && (!literal(':') || !number(2, second))) return false;
    if (hour > 23 || minute > 59 || second > (leap ? 60u : 59u)) return false;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    return true;
  }

  // The digits after a decimal point: at least one and at most `max_digits`. The first nine
  // give the nanoseconds; later ones are ignored.
  bool fraction(uint32_t& nanos, size_t max_digits) {
    size_t n = 0;
    uint32_t v = 0;
    while (pos_ + n < s_.size() && is_digit(s_[pos_ + n])) {
      if (n < 9) v = v * 10 + static_cast<uint32_t>(s_[pos_ + n] - '0');
      ++n;
    }
    if (n == 0 || n > max_digits) return false;
    for (size_t i = n; i < 9; ++i) v *= 10;
    pos_ += n;
    nanos = v;
    return true;
  }

  // An offset of hours 00 to 23 and minutes 00 to 59: "+hh:mm" / "-hh:mm" when `colon`,
  // else "[+-]hhmm" with the sign optional.
  bool offset(int32_t& seconds, bool colon) {
    bool negative = false;
    if (literal('-')) {
      negative = true;
    } else if (!literal('+') && colon) {
      return false;
    }
    unsigned hours, minutes;
    if (!number(2, hours) || (colon && !literal(':')) || !number(2, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    seconds = static_cast<int32_t>(hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// RFC 3339, with any ASCII character between date and time and a leap second accepted at
// the end of a month (in UTC), read as its last nanosecond.
std::optional<DateTime> read_rfc3339(std::string_view u) {
  Scan s(u);
  CivilTime c;
  if (!s.date(c) || !s.any_ascii() || !s.clock(c, true, true)) return std::nullopt;
  if (s.literal('.') && !s.fraction(c.nanos, std::string_view::npos)) return std::nullopt;
  int32_t offset = 0;
  if (!s.literal('Z') && !s.literal('z') && !s.offset(offset, true)) return std::nullopt;
  if (!s.done()) return std::nullopt;
  if (c.second != 60) return civil_to_date_time(c, offset);
  c.second = 59;
  DateTime instant = civil_to_date_time(c, offset);
  CivilTime utc = utc_civil(instant);
  bool end_of_month = utc.hour == 23 && utc.minute == 59 && utc.second == 59 &&
                      utc.day == days_in_month(utc.year, utc.month);
  if (!end_of_month) return std::nullopt;
  instant.nanos = 999'999'999;
  return instant;
}

// The shorter forms, all with a literal "T" after the date: optional fraction of one to
// nine digits, optional compact offset ("+0100", sign optional), or minutes only, or no time.
std::optional<DateTime> read_short_form(std::string_view u, bool fraction, bool offset,
                                        bool seconds = true, bool time = true) {
  Scan s(u);
  CivilTime c;
  if (!s.date(c)) return std::nullopt;
  if (time) {
    if (!s.literal('T') || !s.clock(c, seconds, false)) return std::nullopt;
    if (fraction && (!s.literal('.') || !s.fraction(c.nanos, 9))) return std::nullopt;
  }
  int32_t seconds_east = 0;
  if (offset && !s.offset(seconds_east, false)) return std::nullopt;
  if (!s.done()) return std::nullopt;
  return civil_to_date_time(c, seconds_east);
}

std::optional<DateTime> read_date_time(std::string_view u) {
  if (auto t = read_rfc3339(u)) return t;
  if (auto t = read_short_form(u, true, true)) return t;
  if (auto t = read_short_form(u, false, true)) return t;
  if (auto t = read_short_form(u, true, false)) return t;
  if (auto t = read_short_form(u, false, false)) return t;
  if (auto t = read_short_form(u, false, false, false)) return t;
  return read_short_form(u, false, false, false, false);
}

std::string normalize_text(std::string t) {
  if (is_decimal_number(t)) {
    std::string_view digits = t;
    if (digits.front() == '+') digits.remove_prefix(1);
    // strtod overflows to infinity and underflows to zero, as a float reader should.
    double v = std::strtod(std::string(digits).c_str(), nullptr);
    if (auto stamp = epoch_to_timestamp(v)) return *stamp;
    return t;
  }
  std::string u = t;
  if (size_t space = u.find(' '); space != std::string::npos) u[space] = 'T';
  // A date-time within a day of either end of the years -9999..9999 may fall outside them
  // in UTC; it cannot be written as timestamp text, so the agent's text goes on unchanged.
  if (auto instant = read_date_time(u); instant && in_timestamp_range(*instant)) {
    return format_timestamp(*instant);
  }
  return t;
}

}  // namespace

std::optional<std::string> normalize_reset_time(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    if (auto stamp = epoch_to_timestamp(value.get<double>())) return stamp;
    return number_text(value);
  }
  if (value.is_string()) {
    std::string_view trimmed = trim_white_space(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return normalize_text(std::string(trimmed));
  }
  return normalize_text(dump_json(value));
}

}  // namespace parley
