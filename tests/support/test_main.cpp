// The main of every test executable: GoogleTest plus the hermetic roots.
#include <gtest/gtest.h>

namespace xel::test {
void InstallHermeticListener();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  xel::test::InstallHermeticListener();
  return RUN_ALL_TESTS();
}
