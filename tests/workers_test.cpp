// The measurement workers and their records.  Run with libfaketime preloaded,
// so the pauses and every time figure here are on the compressed clock.
#include "acquisition/workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "acquisition/channels.h"
#include "pacing/release.h"
#include "tests/support.h"

namespace {

struct record_case {
  const char *legend;
  std::function<void()> report;
  int *channel;
  bytes expected;
};

bytes picture_of(unsigned char fill) { return bytes(picture_size, fill); }

TEST(Records, EachIsWrittenWholeWithItsExactBytes) {
  const record_case cases[] = {
      {"heart rate", [] { report_heart_rate(72); }, heart_rate_pipe, {72}},
      {"heart rate keeps its low byte", [] { report_heart_rate(0x1ff); }, heart_rate_pipe, {0xff}},
      {"temperature first, then battery",
       [] { report_temp_bat(70, 12); },
       therm_bat_pipe,
       {70, 12}},
      {"both low bytes", [] { report_temp_bat(0x101, -1); }, therm_bat_pipe, {0x01, 0xff}},
      {"respiration rate", [] { report_resp_rate(16); }, resp_rate_pipe, {16}},
      {"respiration keeps its low byte", [] { report_resp_rate(256 + 16); }, resp_rate_pipe, {16}},
      {"the untouched picture is 1024 zeros", [] { report_picture(); }, picture_pipe,
       picture_of(0)},
      {"the picture is pict_buf byte for byte",
       [] {
         memset(pict_buf, 0xa5, sizeof pict_buf);
         report_picture();
         memset(pict_buf, 0, sizeof pict_buf);
       },
       picture_pipe, picture_of(0xa5)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    private_channels channels;
    c.report();
    EXPECT_EQ(queued(c.channel[0]), static_cast<int>(c.expected.size()));
    EXPECT_EQ(drain(c.channel[0]), c.expected);
    for (int *other : {heart_rate_pipe, therm_bat_pipe, resp_rate_pipe, picture_pipe}) {
      if (other != c.channel) {
        EXPECT_EQ(queued(other[0]), 0);
      }
    }
  }
}

struct worker_case {
  const char *legend;
  void (*entry)();
  int *channel;
  bytes record;
  double pause_s;  // when the record appears, from the release
};

// The pauses as the unit must have them, written out rather than taken from
// its constants, so that a wrong constant fails here.
const worker_case worker_cases[] = {
    {"temperature/battery: at once", read_therm_bat, therm_bat_pipe, {70, 12}, 0},
    {"picture: after 1 s", take_picture, picture_pipe, picture_of(0), 1},
    {"heart rate: after 10 s", read_heart_rate, heart_rate_pipe, {72}, 10},
    {"respiration: after 10 s", read_resp_rate, resp_rate_pipe, {16}, 10},
};

// On the compressed clock: 1 s there is 25 ms here at 40 times.  The release
// is timed before it happens and each record after the test has seen it, so a
// measured offset is never short of the true one, and a pause (or a busy
// machine) only makes it longer.  Over several cycles the earliest offset is a
// tight estimate: it must lie within half a second of the worker's pause,
// which tells every pause from one a second longer or shorter.
constexpr int sampled_cycles = 5;
constexpr double earliest_window_s = 0.5;
constexpr double clock_grain_s = 0.01;

TEST(Workers, OneRecordPerReleaseEachAtItsOffset) {
  private_release_set set;
  private_channels channels;
  std::vector<std::unique_ptr<forked_child>> workers;
  for (const auto &c : worker_cases) workers.push_back(std::make_unique<forked_child>(c.entry));
  for (const auto &w : workers) ASSERT_TRUE(w->wait_until_sleeping());

  std::vector<double> earliest(std::size(worker_cases), 1e9);
  for (int cycle = 0; cycle < sampled_cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const double release = clock_s();
    main_upsem();
    for (std::size_t i = 0; i < std::size(worker_cases); ++i) {
      const auto &c = worker_cases[i];
      SCOPED_TRACE(c.legend);
      ASSERT_TRUE(wait_readable(c.channel[0], patient_s));
      earliest[i] = std::min(earliest[i], clock_s() - release);
    }
    // Well past every pause: exactly one record in each channel.
    sleep_s(3.0);
    for (const auto &c : worker_cases) {
      SCOPED_TRACE(c.legend);
      EXPECT_EQ(drain(c.channel[0]), c.record);
    }
  }
  for (std::size_t i = 0; i < std::size(worker_cases); ++i) {
    const auto &c = worker_cases[i];
    SCOPED_TRACE(c.legend);
    EXPECT_GE(earliest[i], c.pause_s - clock_grain_s);
    EXPECT_LT(earliest[i], c.pause_s + earliest_window_s);
  }
}

TEST(Workers, ReleasedTwiceRunsTwoPassesBackToBack) {
  private_release_set set;
  private_channels channels;
  forked_child worker(read_heart_rate);
  ASSERT_TRUE(worker.wait_until_sleeping());
  const double release = clock_s();
  main_upsem();
  main_upsem();
  // Each record after its own pause of 10 s: the k-th no sooner than k pauses
  // after the release.  The test may see a record late, never early.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(read_exactly(heart_rate_pipe[0], 1, patient_s), bytes{72});
    const double offset = clock_s() - release;
    EXPECT_GE(offset, pass * 10 - 0.05);
    EXPECT_LE(offset, pass * 10 + 6.0);
  }
  EXPECT_FALSE(wait_readable(heart_rate_pipe[0], 15)) << "a third pass without a release";
}

// With the picture channel shrunk to 4096 bytes and nobody reading, four
// pictures fit and the fifth blocks the worker; reading lets the rest in, and
// the channel only ever holds whole pictures.
TEST(Workers, PictureBacklogBlocksWithoutSplittingARecord) {
  private_release_set set;
  private_channels channels;
  ASSERT_EQ(fcntl(picture_pipe[1], F_SETPIPE_SZ, 4096), 4096);
  for (int i = 0; i < 6; ++i) main_upsem();
  forked_child worker(take_picture);

  sleep_s(10.0);  // six passes of 1 s would be over by now
  EXPECT_EQ(queued(picture_pipe[0]), 4096);
  EXPECT_EQ(worker.state(), 'S');
  EXPECT_EQ(semaphore_count(set.id, picture_worker), 1)
      << "the blocked fifth pass took its release";

  int pictures = 0;
  while (wait_readable(picture_pipe[0], 5)) {
    const int waiting = queued(picture_pipe[0]);
    EXPECT_EQ(waiting % static_cast<int>(picture_size), 0) << "a split picture";
    ASSERT_EQ(read_exactly(picture_pipe[0], picture_size, 1), picture_of(0));
    ++pictures;
  }
  EXPECT_EQ(pictures, 6);
  EXPECT_EQ(semaphore_count(set.id, picture_worker), 0);
}

}  // namespace
