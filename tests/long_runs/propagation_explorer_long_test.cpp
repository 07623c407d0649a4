// The end-to-end explorer's long runs: 200 seeds in eight blocks of 25, each block one session of the
// whole program against the fake Resolume (what a long evening of use leaves behind carries from seed to
// seed) and a ctest test of its own, so that the blocks run side by side. OVREL_EXPLORER_SEEDS plays any
// seeds by hand (tests/propagation_explorer_test.cpp).

#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

#include "support/propagation_explorer.h"

namespace ovrel {
namespace {

constexpr std::uint64_t kFirstSeed = 101;
constexpr std::uint64_t kSeedsPerBlock = 25;

class PropagationExplorerBlock : public test::PropagationExplorer, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PropagationExplorerBlock, EverySeedEndsQuietInStep) {
  const std::uint64_t first = kFirstSeed + GetParam() * kSeedsPerBlock;
  explore(first, first + kSeedsPerBlock - 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PropagationExplorerBlock, ::testing::Range<std::uint64_t>(0, 8),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           const std::uint64_t first = kFirstSeed + info.param * kSeedsPerBlock;
                           return fmt::format("Seeds{}To{}", first, first + kSeedsPerBlock - 1);
                         });

}  // namespace
}  // namespace ovrel
