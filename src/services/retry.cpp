/*
 * Computes the backoff pause for with_retry and decides what it retries: only Resolume API errors
 * with status 412.
 */
#include "services/retry.h"

namespace ovrel {

std::chrono::steady_clock::duration retry_pause(const RetryPolicy& policy, std::uint32_t attempt, double scale) {
  // For example, base 500 ms, attempt 2 and scale 1 give 500 × 4 = 2000 ms.
  const double ms = static_cast<double>(policy.base_delay_ms) * static_cast<double>(std::uint64_t{1} << attempt) * scale;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

bool is_retryable(const AppError& error) {
  return error.kind() == AppError::Kind::ResolumeApi && error.status() == 412;
}

}  // namespace ovrel
