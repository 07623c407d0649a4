#include "resolume/top_level_key_scanner.h"

#include <bit>
#include <cstring>

namespace ovrel {

namespace {

// The first of '[', ']', '{', '}' in [p, end), or end. Eight bytes at a time: or-ing in 0x20 folds '['
// onto '{' and ']' onto '}' (and nothing else onto either), leaving two byte compares per word.
const unsigned char* find_bracket(const unsigned char* p, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t folded = word | (kOnes * 0x20);
      const std::uint64_t open = folded ^ (kOnes * 0x7B);
      const std::uint64_t close = folded ^ (kOnes * 0x7D);
      // The lowest flagged byte is always a true match; borrows only flag bytes above one.
      const std::uint64_t hits = ((open - kOnes) & ~open & kHigh) | ((close - kOnes) & ~close & kHigh);
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  for (; p != end; ++p) {
    const unsigned char folded = *p | 0x20;
    if (folded == '{' || folded == '}') return p;
  }
  return end;
}

}  // namespace

void TopLevelKeyScanner::reset() { *this = TopLevelKeyScanner(); }

std::size_t TopLevelKeyScanner::scan(const unsigned char* data, std::size_t size) {
  key_ready_ = false;
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  while (p != end) {
    // Outside the outermost object's own level only brackets change anything.
    if (depth_ != 1 && !in_string_ && !key_done_) {
      p = find_bracket(p, end);
      if (p == end) break;
    }
    const unsigned char b = *p++;
    if (in_string_) {
      if (escape_) {
        escape_ = false;
        store(b);
      } else if (b == '"') {
        in_string_ = false;
        if (capturing_) {
          capturing_ = false;
          key_done_ = true;
        }
      } else if (b == '\\') {
        escape_ = true;
      } else {
        store(b);
      }
    } else if (key_done_) {
      if (b == '\t' || b == '\n' || b == '\r' || b == ' ') continue;
      key_done_ = false;
      if (b == ':') {
        expect_key_ = false;
        key_ready_ = true;
        return static_cast<std::size_t>(p - data);
      }
      key_length_ = 0;
    } else {
      switch (b) {
        case '"':
          if (depth_ == 1 && expect_key_) {
            in_string_ = true;
            capturing_ = true;
            key_length_ = 0;
          }
          break;
        case ',':
          if (depth_ == 1) expect_key_ = true;
          break;
        case '[':
          ++depth_;
          break;
        case ']':
          if (depth_ > 0) --depth_;
          break;
        case '{':
          if (depth_ == 0) expect_key_ = true;
          ++depth_;
          break;
        case '}':
          if (depth_ > 0) {
            --depth_;
            expect_key_ = depth_ == 1;
          } else {
            expect_key_ = false;
          }
          break;
        default:
          break;
      }
    }
  }
  return size;
}

}  // namespace ovrel
