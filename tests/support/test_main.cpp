// The main of every test program: the process isolates itself first, while
// it still has a single thread, then runs its tests.
#include <gtest/gtest.h>

#include "support/isolation.hpp"

int main(int argc, char** argv) {
  quarnet::testing::isolate_this_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
