// The command receiver on a pseudo-terminal set up like the unit's line.
#include "link/command_receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "link/serial_line.h"
#include "pacing/release.h"
#include "tests/support.h"

namespace {

// Queued command bytes are taken one per release, oldest first; the rest
// stay queued for later passes.
TEST(CommandReceiver, TakesExactlyOneQueuedBytePerPassTheOldest) {
  struct {
    const char *legend;
    int releases;
    const char *left;
  } const cases[] = {
      {"no release: nothing taken", 0, "ABCDE"},
      {"one release: the oldest taken", 1, "BCDE"},
      {"three releases: three taken, in order", 3, "DE"},
      {"more releases than bytes: the queue empties", 7, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    saved_fd keep;
    private_release_set set;
    pty_pair line;
    line.make_raw(0, 10);  // as the unit's line: no minimum, one-second time-out
    ASSERT_EQ(write(line.master, "ABCDE", 5), 5);
    ASSERT_TRUE(wait_readable(line.slave, patient_s));
    fd = line.slave;
    forked_child receiver(receive_command);
    for (int i = 0; i < c.releases; ++i) main_upsem();
    // Each pass is over once its release is taken and the line is quiet
    // again; with bytes queued every read returns at once.
    const double end = clock_s() + 60;
    while (semaphore_count(set.id, command_receiver_worker) > 0 && clock_s() < end) sleep_s(0.001);
    ASSERT_TRUE(receiver.wait_until_sleeping());
    sleep_s(0.1);
    receiver.stop();
    const bytes left = drain(line.slave);
    EXPECT_EQ(std::string(left.begin(), left.end()), c.left);
  }
}

}  // namespace
