/*
 * A byte-at-a-time scanner collecting the keys of the top-level JSON object, used as a slow model
 * to check a faster scanner against; depth() reports the current bracket and brace nesting.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovrel::testing {

// The key scanner's rules applied one byte at a time with nothing skipped: what the fast scanner must
// agree with, key for key.
class ReferenceKeyScanner {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) step(static_cast<unsigned char>(c));
  }
  const std::vector<std::string>& keys() const { return keys_; }
  std::uint64_t depth() const { return depth_; }

 private:
  void store(unsigned char b) {
    // A key keeps at most its first 128 bytes: a byte is stored while 127 or fewer are held.
    if (capturing_ && key_.size() <= 127) key_.push_back(static_cast<char>(b));
  }
  void step(unsigned char b) {
    if (in_string_) {
      // The byte after a backslash is stored as written, not decoded: \" stores a quote and \n
      // stores n.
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
      return;
    }
    // After a captured string only whitespace may come before the colon; the colon records the
    // key, anything else drops it.
    if (key_done_) {
      if (b == 9 || b == 10 || b == 13 || b == 32) return;
      if (b == ':') {
        keys_.push_back(key_);
        key_.clear();
        expect_key_ = false;
        key_done_ = false;
      } else {
        key_done_ = false;
        key_.clear();
      }
      return;
    }
    if (b == '"') {
      // Only a string opening where a top-level key is expected is tracked as a string.
      if (depth_ == 1 && expect_key_) {
        in_string_ = true;
        capturing_ = true;
        key_.clear();
      }
    } else if (b == ',') {
      if (depth_ == 1) expect_key_ = true;
    } else if (b == '[') {
      ++depth_;
    } else if (b == ']') {
      // Extra closers leave the depth at zero rather than wrapping it.
      if (depth_ > 0) --depth_;
    } else if (b == '{') {
      if (depth_ == 0) expect_key_ = true;
      ++depth_;
    } else if (b == '}') {
      if (depth_ > 0) {
        --depth_;
        expect_key_ = depth_ == 1;
      } else {
        expect_key_ = false;
      }
    }
  }

  std::uint64_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool capturing_ = false;
  bool expect_key_ = false;
  bool key_done_ = false;
  std::string key_;
  std::vector<std::string> keys_;
};

}  // namespace ovrel::testing
