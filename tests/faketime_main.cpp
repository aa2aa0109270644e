// Entry of the component tests: they run on a clock compressed 40 times, so a
// 20-second cycle takes half a second.  Without libfaketime in the
// environment the binary puts it there and starts itself again (not just to
// list its tests: under an emulator it may not be able to start itself).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char **argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
  if (getenv("FAKETIME") == nullptr && !listing) {
    setenv("LD_PRELOAD", FAKETIME_LIBRARY, 1);
    setenv("FAKETIME", "+0 x40", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "0", 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
