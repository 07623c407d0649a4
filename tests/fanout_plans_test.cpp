#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "services/fanout_plans.h"

namespace ovrel {
namespace {

// A plan is found only at the write counts it was made at, and once one is made at newer counts the older
// ones go: the store never holds more plans than lanes run since the last change.
TEST(FanoutPlans, APlanHoldsOnlyAtTheCountsItWasMadeAt) {
  FanoutPlans plans;
  plans.keep("a", {3, 7, {501, 502}, {110, 111}});
  plans.keep("b", {3, 7, {601}, {110}});
  const struct Case {
    const char* name;
    const char* lane;
    std::uint64_t controls_writes;
    std::uint64_t forward_writes;
    bool found;
  } cases[] = {
      {"same counts", "a", 3, 7, true},
      {"the Controls written since", "a", 4, 7, false},
      {"the subscriptions written since", "a", 3, 8, false},
      {"another lane", "c", 3, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plans.find(c.lane, c.controls_writes, c.forward_writes) != nullptr, c.found);
  }
  const auto old_a = plans.find("a", 3, 7);
  ASSERT_TRUE(old_a);
  EXPECT_EQ(old_a->ids, (std::vector<std::int64_t>{501, 502}));
  EXPECT_EQ(old_a->effects, (std::vector<std::int64_t>{110, 111}));

  plans.keep("a", {4, 7, {502}, {111}});
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_FALSE(plans.find("b", 3, 7));
  const auto new_a = plans.find("a", 4, 7);
  ASSERT_TRUE(new_a);
  EXPECT_EQ(new_a->ids, (std::vector<std::int64_t>{502}));
  // A round that found the old plan keeps it whole while the new one replaces it.
  EXPECT_EQ(old_a->ids, (std::vector<std::int64_t>{501, 502}));
}

}  // namespace
}  // namespace ovrel
