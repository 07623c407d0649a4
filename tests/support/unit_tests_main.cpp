// The unit and integration tests' entry. A copy of the program started to run a part of a test as
// another user (support/other_user.h) runs only that part.
#include <gtest/gtest.h>

#include "support/other_user.h"

int main(int argc, char** argv) {
  if (auto status = ovrel::testing::run_as_other_user_if_asked(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
