/*
 * Finds the keys of the outermost JSON object as the bytes arrive in pieces, keeping all of its
 * state in the scanner between calls. `scan` runs a byte-wise state machine while the depth is 1,
 * or while a key string or the colon after it is being read. At any other depth it hands off to
 * `skip_nested`. `skip_nested` classifies 64 bytes at a time with `bracket_masks` and jumps over
 * whole blocks that cannot bring the depth back to 1. `scan` stops just after each key's colon, so
 * the caller calls it again with the bytes that follow.
 */
#include "resolume/top_level_key_scanner.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovrel {

namespace {

// One block fills exactly the 64 bits of each mask.
constexpr std::size_t kBlock = 64;

// Without a popcnt instruction in the baseline, std::popcount becomes a library call; this stays inline.
inline std::uint64_t count_bits(std::uint64_t x) {
  // Bit-sliced count: each 2-bit field first holds its own count, then each 4-bit and each 8-bit
  // field does; the multiply adds all eight byte counts into the top byte, which the shift brings
  // down.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (x * 0x0101010101010101ull) >> 56;
}

// Bit i set where byte i of a 64-byte block is '[' or '{' (open), ']' or '}' (close), or '}' alone.
struct BracketMasks {
  std::uint64_t open = 0;
  std::uint64_t close = 0;
  std::uint64_t close_curly = 0;
};

// The caller must provide at least 64 readable bytes at `p`.
BracketMasks bracket_masks(const unsigned char* p) {
  BracketMasks m;
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i curly_open = _mm_set1_epi8('{');
  const __m128i curly_close = _mm_set1_epi8('}');
  const __m128i square_close = _mm_set1_epi8(']');
  // Four unaligned 16-byte loads; each movemask yields one bit per byte, placed at bits k to k+15
  // of the 64-bit mask.
  for (std::size_t k = 0; k < kBlock; k += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Or-ing in 0x20 folds '[' onto '{' and nothing else.
    const __m128i open = _mm_cmpeq_epi8(_mm_or_si128(bytes, fold), curly_open);
    const __m128i curly = _mm_cmpeq_epi8(bytes, curly_close);
    const __m128i square = _mm_cmpeq_epi8(bytes, square_close);
    // The movemask result is narrowed to 16 bits before widening, so nothing but those 16 bits is
    // shifted into place.
    m.open |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(open))) << k;
    m.close_curly |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(curly))) << k;
    m.close |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(curly, square)))) << k;
  }
#else
  // Scalar path with the same result: a '}' sets both its own mask and the close mask.
  for (std::size_t k = 0; k < kBlock; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    switch (p[k]) {
      case '[':
      case '{':
        m.open |= bit;
        break;
      case '}':
        m.close_curly |= bit;
        [[fallthrough]];
      case ']':
        m.close |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return m;
}

}  // namespace

const unsigned char* TopLevelKeyScanner::skip_nested(const unsigned char* p, const unsigned char* end) {
  // Whole blocks are judged from their masks; the tail of fewer than 64 bytes is scanned byte by
  // byte below.
  while (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
    const BracketMasks m = bracket_masks(p);
    const std::uint64_t closes = count_bits(m.close);
    // Even if every closer came first, the depth stays at 2 or more. For example, depth 5 with 3
    // closers gives 3+1 < 5, so the block is skipped. Depth 4 with 3 closers fails the test, and
    // its brackets are then walked one by one.
    if (depth_ >= 2 && closes + 1 < depth_) {
      // The depth cannot come down to 1 within this block.
      depth_ = depth_ + count_bits(m.open) - closes;
      if (m.close_curly != 0) expect_key_ = false;
      p += kBlock;
      continue;
    }
    // Visits the bracket bits from the lowest upward, clearing one per step, so brackets are taken
    // in byte order.
    for (std::uint64_t brackets = m.open | m.close; brackets != 0; brackets &= brackets - 1) {
      const int at = std::countr_zero(brackets);
      const std::uint64_t bit = std::uint64_t{1} << at;
      // At the top or about to return to the object's own level: the byte-wise rules take over.
      if (depth_ == 0 || ((m.close & bit) != 0 && depth_ <= 2)) return p + at;
      if ((m.open & bit) != 0) {
        ++depth_;
      } else {
        --depth_;
        if ((m.close_curly & bit) != 0) expect_key_ = false;
      }
    }
    p += kBlock;
  }
  // Same rules as the block walk, for the bytes left over.
  for (; p != end; ++p) {
    const unsigned char b = *p;
    if (b == '[' || b == '{') {
      if (depth_ == 0) return p;
      ++depth_;
    } else if (b == ']' || b == '}') {
      if (depth_ <= 2) return p;
      --depth_;
      if (b == '}') expect_key_ = false;
    }
  }
  return end;
}

// Assigning a default-constructed scanner clears the depth, every flag and the key length at once.
void TopLevelKeyScanner::reset() { *this = TopLevelKeyScanner(); }

std::size_t TopLevelKeyScanner::scan(const unsigned char* data, std::size_t size) {
  // A key found by an earlier call no longer counts once scanning resumes.
  key_ready_ = false;
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  while (p != end) {
    // Outside the outermost object's own level only brackets change anything.
    if (depth_ != 1 && !in_string_ && !key_done_) {
      p = skip_nested(p, end);
      if (p == end) break;
    }
    const unsigned char b = *p++;
    if (in_string_) {
      // The escaped byte is kept without its backslash, so the key text `a\"b` is captured as
      // `a"b`, and `\n` as the letter n.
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
      // Whitespace between the key and its colon is skipped.
      if (b == '\t' || b == '\n' || b == '\r' || b == ' ') continue;
      key_done_ = false;
      if (b == ':') {
        expect_key_ = false;
        key_ready_ = true;
        // The count includes the colon: for `{"a":1}` starting at depth 0 the call returns 5, with
        // `key()` equal to "a".
        return static_cast<std::size_t>(p - data);
      }
      // Some other byte followed the string, so it was not a key and its captured text is dropped.
      key_length_ = 0;
    } else {
      switch (b) {
        case '"':
          // Only a string where a key is expected at depth 1 is read as a string; value strings
          // pass as plain bytes.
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
          // A stray closer at depth 0 leaves the depth at 0 instead of wrapping the unsigned
          // count.
          if (depth_ > 0) --depth_;
          break;
        case '{':
          // Opening the outermost object: its first key is expected next.
          if (depth_ == 0) expect_key_ = true;
          ++depth_;
          break;
        case '}':
          if (depth_ > 0) {
            --depth_;
            // Closing a nested object lands back on the object's own level only when the depth
            // becomes 1.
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
  // Every byte was consumed without completing a key.
  return size;
}

}  // namespace ovrel
