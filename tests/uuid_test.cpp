/*
 * Checks that new_uuid_v4 returns lower-case, hyphenated version-4 variant-1 UUIDs, and that 1000
 * calls give 1000 distinct values.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/uuid.h"

namespace ovrel {
namespace {

TEST(NewUuidV4, IsLowerCaseHyphenatedVersion4AndFresh) {
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, kForm)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ovrel
