#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovrel {

// Reads the top-level keys of a JSON object as its bytes arrive, without parsing it. It tracks only the
// bracket depth and the key strings of the outermost object; strings that are values are not tracked, so
// brackets, commas and quotes inside them count as structure. That is the price of looking at most bytes
// only for brackets, which is what lets it keep up with multi-megabyte messages.
class TopLevelKeyScanner {
 public:
  // Longest key kept; longer keys are cut to this length.
  static constexpr std::size_t kMaxKeyBytes = 128;

  void reset();

  // Scans from `data` until a key is complete (its colon read) or the bytes run out, and returns the
  // number of bytes consumed. After a key completes, `key()` holds it until the next call.
  std::size_t scan(const unsigned char* data, std::size_t size);

  bool has_key() const { return key_ready_; }
  std::string_view key() const { return {key_, key_length_}; }

  std::uint64_t depth() const { return depth_; }

 private:
  // Moves over bytes that cannot bring the depth to 1, keeping the depth and key expectation as the
  // byte-wise rules would; returns where byte-wise scanning must go on. Only for a depth other than 1.
  const unsigned char* skip_nested(const unsigned char* p, const unsigned char* end);

  void store(unsigned char b) {
    if (capturing_ && key_length_ < kMaxKeyBytes) key_[key_length_++] = static_cast<char>(b);
  }

  std::uint64_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool capturing_ = false;
  bool expect_key_ = false;
  bool key_done_ = false;
  bool key_ready_ = false;
  std::size_t key_length_ = 0;
  char key_[kMaxKeyBytes];
};

}  // namespace ovrel
