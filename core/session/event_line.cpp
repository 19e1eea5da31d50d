// The reader of one event line, with a fast path for the form the log writes: an object whose
// keys are known event fields in strictly increasing byte order. The fast path accepts only
// what it is sure the generic reader (parse_json, then event_from_value) reads the same way; on
// anything else (another key order, an unknown or duplicate key, a value of the wrong kind, a
// number it does not read itself, any syntax problem) it gives up and the generic reader runs,
// so that results and messages never differ. Reading a session's log is dominated by this.
#include <cstring>
#include <limits>

#include "core/session/event.h"
#include "core/shared/text.h"
#include "core/shared/wire_keys.h"

namespace parley {
namespace {

namespace keys = wire_keys;

class FastLine {
 public:
  explicit FastLine(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The event, or none to let the generic reader decide.
  std::optional<Event> event() {
    Event e;
    space();
    if (!take('{')) return std::nullopt;
    space();
    bool has_type = false;
    if (!take('}')) {
      std::string previous;
      std::string key;
      do {
        space();
        key.clear();
        if (!string(key)) return std::nullopt;
        if (!previous.empty() && key <= previous) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        if (!field(e, key)) return std::nullopt;
        has_type |= key == keys::kType;
        previous.swap(key);
        space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    space();
    if (p_ != end_ || !has_type) return std::nullopt;
    return e;
  }

 private:
  // Cased on the key's first byte, so that a key is compared with at most four names.
  bool field(Event& e, std::string_view key) {
    switch (key.empty() ? 0 : key[0]) {
      case 'a':
        if (key == keys::kArgs) return object(e.args);
        if (key == keys::kAt) return string(e.at);
        break;
      case 'e':
        if (key == keys::kError) return string(e.error);
        if (key == keys::kExtra) return object(e.extra);
        break;
      case 'i':
        if (key == keys::kId) return string(e.id);
        break;
      case 'k':
        if (key == keys::kKind) return string(e.kind);
        break;
      case 'm':
        if (key == keys::kModel) return string(e.model);
        break;
      case 'n':
        if (key == keys::kNative) return object(e.native);
        break;
      case 'o':
        if (key == keys::kOk) return boolean(e.ok);
        break;
      case 'p':
        if (key == keys::kProvider) return string(e.provider);
        break;
      case 'r':
        if (key == keys::kResult) return value(e.result, 1);
        break;
      case 's':
        if (key == keys::kSeq) return integer(e.seq);
        if (key == keys::kSession) return string(e.session);
        break;
      case 't':
        if (key == keys::kText) return string(e.text);
        if (key == keys::kTool) return string(e.tool);
        if (key == keys::kTurn) return integer(e.turn);
        if (key == keys::kType) return string(e.type);
        break;
      case 'v':
        if (key == keys::kV) return integer(e.v);
        break;
    }
    return false;  // an unknown key: the generic reader skips it
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool boolean(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // A JSON integer that fits i64, without fraction or exponent.
  bool integer(int64_t& out) {
    bool negative = take('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    uint64_t v = 0;
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      if (v > (kLimit - digit) / 10) return false;
      v = v * 10 + digit;
      ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      out = v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    } else {
      if (v == kLimit) return false;
      out = static_cast<int64_t>(v);
    }
    return true;
  }

  unsigned hex4() {
    if (end_ - p_ < 4) return 0x110000;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return 0x110000;
      }
    }
    return v;
  }

  // A JSON string appended to `out`: runs without escapes are copied whole (and must be
  // valid UTF-8); escapes are decoded; a lone surrogate or a raw control character gives up.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* run = p_;
    auto flush = [&] {
      std::string_view piece(run, static_cast<size_t>(p_ - run));
      if (!is_valid_utf8(piece)) return false;
      out.append(piece);
      return true;
    };
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!flush()) return false;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!flush()) return false;
      ++p_;
      if (p_ == end_) return false;
      char esc = *p_++;
      switch (esc) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp > 0xFFFF || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!word("\\u")) return false;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
    return false;
  }

  bool object(Json& out) {
    if (p_ == end_ || *p_ != '{') return false;
    return value(out, 1);
  }

  // Any JSON value, nested `depth` containers deep (the event's own object is depth 1).
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '{': {
        if (depth >= kMaxJsonDepth) return false;
        ++p_;
        out = Json::object();
        space();
        if (take('}')) return true;
        do {
          space();
          std::string key;
          if (!string(key)) return false;
          space();
          if (!take(':')) return false;
          space();
          Json member;
          if (!value(member, depth + 1)) return false;
          out[std::move(key)] = std::move(member);  // a repeated key: the last wins, as parsed
          space();
        } while (take(','));
        return take('}');
      }
      case '[': {
        if (depth >= kMaxJsonDepth) return false;
        ++p_;
        out = Json::array();
        space();
        if (take(']')) return true;
        do {
          space();
          Json element;
          if (!value(element, depth + 1)) return false;
          out.push_back(std::move(element));
          space();
        } while (take(','));
        return take(']');
      }
      case 't':
        if (!word("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!word("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!word("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  // A number token, read by the JSON reader itself so that its kind (signed, unsigned or
  // floating) and its value are exactly what the generic path would give.
  bool number(Json& out) {
    const char* start = p_;
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                         *p_ == 'e' || *p_ == 'E')) {
      ++p_;
    }
    if (p_ == start) return false;
    auto parsed = parse_json(std::string_view(start, static_cast<size_t>(p_ - start)));
    if (!parsed || !parsed->is_number()) return false;
    out = std::move(*parsed);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::expected<Event, EventLineError> read_event_line(std::string_view line) {
  if (auto fast = FastLine(line).event()) return std::move(*fast);
  auto value = parse_json(line);
  if (!value) return std::unexpected(EventLineError{true, std::move(value.error())});
  auto event = event_from_value(std::move(*value));
  if (!event) return std::unexpected(EventLineError{false, std::move(event.error())});
  return std::move(*event);
}

}  // namespace parley
