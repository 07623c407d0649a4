// The echo rule against the model of Resolume, seeds beyond the suite's: each range a test of its own, so
// that they run side by side.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "support/echo_ledger_model.h"

namespace ovrel {
namespace {

class EchoLedgerModelLong : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(EchoLedgerModelLong, NoSequenceOfReportsWritesWithoutEndAndCopiesEndTogether) {
  constexpr std::uint64_t kSeedsEach = 50000;
  const std::uint64_t first = 3001 + GetParam() * kSeedsEach;
  for (std::uint64_t seed = first; seed < first + kSeedsEach; ++seed) {
    test::check_echo_rule_sequence(seed);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EchoLedgerModelLong, ::testing::Range<std::uint64_t>(0, 16),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return fmt::format("From{}", 3001 + info.param * 50000);
                         });

}  // namespace
}  // namespace ovrel
