// The desktop and end-to-end tests' entry: an X server of their own for the whole run (not while tests
// are only listed).
#include <gtest/gtest.h>

#include <memory>

#include "support/child_process.h"

namespace {

class XServer : public ::testing::Environment {
 public:
  void SetUp() override { server_ = std::make_unique<ovrel::testing::Xvfb>(); }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<ovrel::testing::Xvfb> server_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new XServer);
  return RUN_ALL_TESTS();
}
