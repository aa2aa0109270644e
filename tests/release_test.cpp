// The release and the waits, on private semaphore sets.
#include "pacing/release.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include "tests/support.h"

namespace {

// One starting state for the release and the counts it must leave. Both vectors hold nsems
// entries, in semaphore order.
struct release_case {
  const char *legend;
  int nsems;
  std::vector<int> before;
  std::vector<int> after;
};

// The release is one semop of six records: when any one of them cannot be
// applied, none is.  Six separate raises would leave the others raised.
const release_case release_cases[] = {
    {"fresh set: every count goes 0 -> 1", 6, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}},
    {"counts are added to, never set", 6, {2, 0, 5, 0, 1, 0}, {3, 1, 6, 1, 2, 1}},
    {"one count at its maximum: nothing raised", 6, {0, 0, 0, 32767, 0, 0}, {0, 0, 0, 32767, 0, 0}},
    {"a set of five: nothing raised", 5, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
};

TEST(Release, RaisesAllSixInOneOperation) {
  for (const auto &c : release_cases) {
    SCOPED_TRACE(c.legend);
    private_release_set set(c.nsems, c.before);
    main_upsem();
    // Comparing the whole set exposes a partial raise. With index 3 at 32767, separate raises
    // would leave indexes 0 to 2 at 1 instead of 0.
    EXPECT_EQ(semaphore_counts(set.id, c.nsems), c.after);
  }
}

struct wait_case {
  const char *legend;
  void (*wait)();
  // Position in the set of six that this wait must lower.
  int index;
};

const wait_case wait_cases[] = {
    {"heart-rate worker", read_heart_rate_downsem, 0},
    {"temperature/battery worker", read_therm_bat_downsem, 1},
    {"respiration worker", read_resp_rate_downsem, 2},
    {"picture worker", take_picture_downsem, 3},
    {"status sender", send_status_downsem, 4},
    {"command receiver", receive_command_downsem, 5},
};

TEST(Release, EachWorkerWaitsOnItsOwnSemaphore) {
  for (const auto &c : wait_cases) {
    SCOPED_TRACE(c.legend);
    // Every count starts at 1, so a wait on any of the six returns at once, and a wrong choice
    // shows up as a zero in the wrong place.
    private_release_set set(6, {1, 1, 1, 1, 1, 1});
    c.wait();
    std::vector<int> expected(6, 1);
    // For the picture worker, index 3, the expected counts are {1, 1, 1, 0, 1, 1}.
    expected[static_cast<std::size_t>(c.index)] = 0;
    EXPECT_EQ(semaphore_counts(set.id, 6), expected);
  }
}

TEST(Release, ReleasesAreCountedNotMerged) {
  private_release_set set;
  main_upsem();
  main_upsem();
  // Two releases missed: two passes without blocking, then the third blocks.
  general_downsem(2);
  // Index 2 goes 2 -> 1 -> 0 over these two waits, so the next one has to block.
  general_downsem(2);
  EXPECT_EQ(semaphore_count(set.id, 2), 0);

  // The forked child shares no ordinary memory with the test, so a byte through this pipe is how
  // it reports that its wait returned.
  int passes[2];
  ASSERT_EQ(pipe(passes), 0);
  forked_child waiter([&] {
    general_downsem(2);
    const char pass = 'p';
    static_cast<void>(write(passes[1], &pass, 1));
  });
  // Without this, the silence checked next could just mean that the child had not reached its wait
  // yet.
  ASSERT_TRUE(waiter.wait_until_sleeping());
  EXPECT_FALSE(wait_readable(passes[0], 0.2)) << "the wait returned without a release";
  main_upsem();
  EXPECT_TRUE(wait_readable(passes[0], patient_s)) << "the release did not reach the waiter";
  // Three releases raised every count to 3. Only index 2 was waited on, three times, which brings
  // it back to 0.
  EXPECT_EQ(semaphore_counts(set.id, 6), (std::vector<int>{3, 3, 0, 3, 3, 3}));
  close(passes[0]);
  close(passes[1]);
}

struct failed_wait_case {
  const char *legend;
  bool remove_set_first;                                 // the wait fails at once
  // Empty for the row whose wait fails at once; the test then skips the step.
  std::function<void(forked_child &, int set)> disturb;  // applied while the child waits
  const char *report;
};

const failed_wait_case failed_wait_cases[] = {
    {"no set at all", true, nullptr, "generak_downsem: Invalid argument\n"},
    {"set removed under the waiter", false,
     [](forked_child &, int set) { semctl(set, 0, IPC_RMID); },
     "generak_downsem: Identifier removed\n"},
    {"waiter stopped and continued", false,
     [](forked_child &waiter, int) {
       // A continue sent while the stop is still pending would cancel it.
       kill(waiter.pid, SIGSTOP);
       while (waiter.state() != 'T') sleep_s(0.001);
       // On Linux a semaphore wait that is stopped and then continued fails with EINTR, even with
       // no signal handler installed.
       kill(waiter.pid, SIGCONT);
     },
     "generak_downsem: Interrupted system call\n"},
};

// A failed wait writes exactly one report line and the pass goes on.
TEST(Release, FailedWaitReportsOneLineAndReturns) {
  for (const auto &c : failed_wait_cases) {
    SCOPED_TRACE(c.legend);
    private_release_set set;
    if (c.remove_set_first) semctl(set.id, 0, IPC_RMID);
    int passes[2];
    ASSERT_EQ(pipe(passes), 0);
    forked_child waiter(
        [&] {
          general_downsem(command_receiver_worker);
          const char pass = 'p';
          static_cast<void>(write(passes[1], &pass, 1));
          // The child stays alive after its pass, so nothing it might do on exit can mix with the
          // report being compared.
          pause();
        },
        true);
    if (c.disturb) {
      // The order decides the error: a set removed before the child blocks would give "Invalid
      // argument", not "Identifier removed".
      ASSERT_TRUE(waiter.wait_until_blocked_in("semtimedop"));
      sleep_s(0.02);
      c.disturb(waiter, set.id);
    }
    EXPECT_TRUE(wait_readable(passes[0], patient_s)) << "the pass did not go on";
    // An exact match, newline included, so a second report line would fail here too.
    EXPECT_EQ(waiter.stderr_text(), c.report);
    close(passes[0]);
    close(passes[1]);
  }
}

TEST(Release, CommandSignalRaisesCommandSemaphoreZeroOnly) {
  // sem_id2 is a global, so its value is put back at the end for whatever runs later in this
  // process.
  const int saved = sem_id2;
  sem_id2 = semget(IPC_PRIVATE, 6, IPC_CREAT | 0600);
  // A second set, expected to stay at zero, shows that the command signal does not touch the
  // release semaphores.
  private_release_set release_set;
  receive_command_signal();
  EXPECT_EQ(semaphore_counts(sem_id2, 6), (std::vector<int>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(semaphore_counts(release_set.id, 6), std::vector<int>(6, 0));
  semctl(sem_id2, 0, IPC_RMID);
  sem_id2 = saved;
}

}  // namespace
