#include "core/shared/uuid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/shared/platform.h"

namespace parley {
namespace {

constexpr size_t kUuidLength = 36;

bool is_hyphen_position(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::string random_uuid() {
  std::array<std::byte, 16> bytes{};
  if (!random_bytes(bytes)) {
    // getentropy does not fail for 16 bytes on a working system. Should it, the clock and a
    // process-wide count still keep every id apart: a repeated message id would make the
    // metadata file unloadable.
    static std::atomic<uint64_t> made{0};
    uint64_t now =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t count = made.fetch_add(1);
    for (size_t i = 0; i < 8; ++i) {
      bytes[i] = static_cast<std::byte>(now >> (i * 8));
      bytes[8 + i] = static_cast<std::byte>(count >> (i * 8));
    }
  }
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kUuidLength);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    auto b = static_cast<unsigned>(bytes[i]);
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace parley
