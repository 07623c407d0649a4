/*
 * Holds back the HTTP upgrade exchange until the header terminator arrives, then reports where the
 * frames start in the current read. Once the exchange has ended, every later read begins with
 * frames at offset 0.
 */
#include "resolume/upgrade_observation.h"

#include <string_view>

namespace ovrel {

std::size_t UpgradeObservation::frames_offset(const unsigned char* data, std::size_t size) {
  if (ended()) return 0;
  std::lock_guard lock(mutex_);
  if (!header_) return 0;
  const std::size_t before = header_->size();
  header_->append(reinterpret_cast<const char*>(data), size);
  const std::size_t found = std::string_view(*header_).find("\r\n\r\n", scan_position_);
  if (found == std::string_view::npos) {
    // A terminator split across reads is still found next time.
    scan_position_ = header_->size() >= 3 ? header_->size() - 3 : 0;
    return size;
  }
  header_.reset();
  ended_.store(true, std::memory_order_release);
  const std::size_t frames_start = found + 4;
  return frames_start > before ? frames_start - before : 0;
}

void UpgradeObservation::end() {
  std::lock_guard lock(mutex_);
  header_.reset();
  ended_.store(true, std::memory_order_release);
}

}  // namespace ovrel
