// The status frame: how the sender fills it, and how it leaves on the line.
#include "link/status_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "acquisition/channels.h"
#include "acquisition/workers.h"
#include "link/serial_line.h"
#include "pacing/release.h"
#include "tests/support.h"

namespace {

// One record of every channel, each byte telling where it came from.
struct cycle_records {
  unsigned char heart_rate, temperature, battery, resp_rate, picture_seed;
};

void put_records(const cycle_records &r) {
  report_heart_rate(r.heart_rate);
  report_temp_bat(r.temperature, r.battery);
  report_resp_rate(r.resp_rate);
  for (std::size_t i = 0; i < picture_size; ++i) {
    pict_buf[i] = static_cast<unsigned char>(r.picture_seed + i * 7);
  }
  report_picture();
  memset(pict_buf, 0, sizeof pict_buf);
}

bytes frame_of(const cycle_records &r) {
  bytes frame(status_frame_size);
  for (std::size_t i = 0; i < picture_size; ++i) {
    frame[i] = static_cast<unsigned char>(r.picture_seed + i * 7);
  }
  frame[1024] = r.heart_rate;
  frame[1025] = r.temperature;
  frame[1026] = r.battery;
  frame[1027] = r.resp_rate;
  return frame;
}

bytes send_buf_bytes() { return bytes(send_buf, send_buf + status_frame_size); }

// The k-th frame carries the k-th record of every channel, and every pass
// overwrites the whole buffer.
TEST(StatusFrame, CollectTakesTheOldestRecordOfEveryChannel) {
  private_channels channels;
  const cycle_records cycles[] = {
      {0xa1, 0xb2, 0xc3, 0xd4, 0x00},
      {0x11, 0x22, 0x33, 0x44, 0x55},
      {72, 70, 12, 16, 0x99},
  };
  for (const auto &c : cycles) put_records(c);
  memset(send_buf, 0xee, sizeof send_buf);
  for (const auto &c : cycles) {
    send_status_collect();
    EXPECT_EQ(hex(send_buf_bytes()), hex(frame_of(c)));
  }
  for (int *channel : {heart_rate_pipe, therm_bat_pipe, resp_rate_pipe, picture_pipe}) {
    EXPECT_EQ(queued(channel[0]), 0);
  }
}

TEST(StatusFrame, FieldsSitAtTheirOffsets) {
  private_channels channels;
  put_records({1, 2, 3, 4, 0});
  send_status_collect();
  struct {
    const char *field;
    std::size_t offset;
    unsigned char value;
  } const fields[] = {
      {"picture first byte", frame_picture_offset, 0},
      {"picture last byte", frame_picture_offset + frame_picture_size - 1,
       static_cast<unsigned char>(1023 * 7)},
      {"heart rate", frame_heart_rate_offset, 1},
      {"temperature", frame_temperature_offset, 2},
      {"battery", frame_battery_offset, 3},
      {"respiration rate", frame_resp_rate_offset, 4},
  };
  for (const auto &f : fields) {
    SCOPED_TRACE(f.field);
    EXPECT_EQ(send_buf[f.offset], f.value);
  }
}

// A channel that could not be made (its ends still -1, as when descriptors ran
// out) gives zeros in its field, never the bytes of the record read before it.
TEST(StatusFrame, AChannelNeverMadeGivesZerosInItsField) {
  struct missing_case {
    const char *legend;
    int *channel;
    bytes expected_tail;  // the four readings
    unsigned char picture_byte;
  } const cases[] = {
      {"temperature/battery", therm_bat_pipe, {9, 0, 0, 8}, 5},
      {"respiration", resp_rate_pipe, {9, 6, 7, 0}, 5},
      {"picture", picture_pipe, {9, 6, 7, 8}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    private_channels channels;
    report_heart_rate(9);
    report_temp_bat(6, 7);
    report_resp_rate(8);
    memset(pict_buf, 5, sizeof pict_buf);
    report_picture();
    memset(pict_buf, 0, sizeof pict_buf);
    close(c.channel[0]);
    close(c.channel[1]);
    c.channel[0] = c.channel[1] = -1;
    memset(send_buf, 0xee, sizeof send_buf);
    send_status_collect();
    EXPECT_EQ(hex(bytes(send_buf + 1024, send_buf + 1028)), hex(c.expected_tail));
    EXPECT_EQ(hex(send_buf_bytes()), hex([&] {
                bytes frame(status_frame_size, c.picture_byte);
                std::copy(c.expected_tail.begin(), c.expected_tail.end(), frame.begin() + 1024);
                return frame;
              }()));
  }
}

TEST(StatusFrame, TxWritesExactlyTheFrame) {
  saved_fd keep;
  int line[2];
  ASSERT_EQ(pipe(line), 0);
  for (std::size_t i = 0; i < status_frame_size; ++i) send_buf[i] = static_cast<unsigned char>(i);
  fd = line[1];
  send_status_tx();
  EXPECT_EQ(drain(line[0]), send_buf_bytes());
  close(line[0]);
  close(line[1]);
}

int interrupt_report = -1;

long bytes_written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Fills the line's output until it takes no more.  The line moves bytes to
// the far end's buffer in the background and so makes room again for a
// while: it counts as full only when it has taken nothing for three rounds.
long fill_line(const pty_pair &line) {
  fcntl(line.slave, F_SETFL, O_NONBLOCK);
  const unsigned char junk[256] = {};
  long queued_bytes = 0;
  for (int quiet_rounds = 0; quiet_rounds < 3;) {
    long taken = 0;
    for (ssize_t n; (n = write(line.slave, junk, sizeof junk)) > 0;) taken += n;
    queued_bytes += taken;
    quiet_rounds = taken == 0 ? quiet_rounds + 1 : 0;
    usleep(20'000);  // real time
  }
  fcntl(line.slave, F_SETFL, 0);
  return queued_bytes;
}

// What one interrupted transmission went through.
struct interrupted_transmission {
  bool blocked_with_nothing_taken = false;  // the first interrupt found 0 bytes taken
  long taken_when_cut_short = -1;           // bytes taken when a later one came
};

// A line that takes output only as fast as it has room, in pieces smaller
// than a frame (output processing on, but nothing to translate).  It starts
// full: the sender's write blocks and a timer signal cuts it off before it
// took anything (EINTR).  Then the far end reads a little, the line takes
// part of the frame and the next signal cuts that write short.  Only then
// does the far end read the rest.  Whatever happened, the frame must arrive
// once, whole and in order, behind what was queued before it.
interrupted_transmission transmit_interrupted() {
  interrupted_transmission what;
  saved_fd keep;
  pty_pair line;
  line.make_raw(1, 0);
  termios slow{};
  tcgetattr(line.slave, &slow);
  slow.c_oflag = OPOST;
  tcsetattr(line.slave, TCSANOW, &slow);
  for (std::size_t i = 0; i < status_frame_size; ++i) {
    send_buf[i] = static_cast<unsigned char>(i * 13 + 5);
  }
  const long ahead = fill_line(line);
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  interrupt_report = report[1];

  forked_child sender([&] {
    struct sigaction on_alarm {};
    on_alarm.sa_handler = [](int) { static_cast<void>(write(interrupt_report, "i", 1)); };
    sigaction(SIGALRM, &on_alarm, nullptr);  // no SA_RESTART: writes return early
    itimerval every{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    fd = line.slave;
    send_status_tx();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    static_cast<void>(write(interrupt_report, "d", 1));
    pause();
  });

  // The child's write count (from /proc, counted as each write returns, its
  // one-byte reports included) shows what its frame writes have taken.
  int interrupts = 0;
  bool returned = false;
  auto next_interrupt = [&] {
    returned = returned || read_exactly(report[0], 1, patient_s) == bytes{'d'};
    if (returned) return -1L;
    ++interrupts;
    return bytes_written_by(sender.pid) - interrupts;
  };
  what.blocked_with_nothing_taken = next_interrupt() == 0;
  bytes seen = read_exactly(line.master, 600, patient_s);
  for (int i = 0; i < 3 && !returned && what.taken_when_cut_short <= 0; ++i) {
    what.taken_when_cut_short = next_interrupt();
  }

  const bytes rest = read_exactly(
      line.master, static_cast<std::size_t>(ahead) + status_frame_size - seen.size(), patient_s);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_FALSE(wait_readable(line.master, 0.5)) << "bytes beyond the frame";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ahead) + status_frame_size);
  if (seen.size() >= static_cast<std::size_t>(ahead)) {
    EXPECT_EQ(hex(bytes(seen.begin() + ahead, seen.end())), hex(send_buf_bytes()));
  }
  while (!returned && wait_readable(report[0], patient_s)) next_interrupt();
  EXPECT_TRUE(returned) << "the sender did not return after the frame";
  close(report[0]);
  close(report[1]);
  return what;
}

// The line's room is the kernel's to give: on a loaded machine it may still
// make room after the fill, and the frame then goes out in one write.  Such a
// try proves less but must deliver all the same; a few more tries get both
// interruptions.
TEST(StatusFrame, InterruptedWritesStillDeliverTheWholeFrame) {
  interrupted_transmission what;
  int tries = 0;
  while (tries < 6 && !(what.blocked_with_nothing_taken && what.taken_when_cut_short > 0 &&
                        what.taken_when_cut_short < static_cast<long>(status_frame_size))) {
    ++tries;
    what = transmit_interrupted();
    if (HasFailure()) return;
  }
  printf("try %d: blocked with nothing taken %s; cut short after %ld of %zu bytes\n", tries,
         what.blocked_with_nothing_taken ? "yes" : "no", what.taken_when_cut_short,
         status_frame_size);
  EXPECT_TRUE(what.blocked_with_nothing_taken) << "no write was interrupted before taking a byte";
  EXPECT_GT(what.taken_when_cut_short, 0) << "no write was cut short";
  EXPECT_LT(what.taken_when_cut_short, static_cast<long>(status_frame_size)) << "no short write";
}

struct failing_line_case {
  const char *legend;
  std::function<int()> open_line;  // the descriptor the sender gets
};

// A write that fails ends the frame: the sender returns, leaves its buffer as
// it was, and does not keep trying.
TEST(StatusFrame, FailedWriteAbandonsTheFrame) {
  static pty_pair hung_up;
  const failing_line_case cases[] = {
      {"set-up failed: descriptor -1", [] { return -1; }},
      {"closed descriptor",
       [] {
         const int d = dup(1);
         close(d);
         return d;
       }},
      {"read-only descriptor", [] { return open("/dev/null", O_RDONLY); }},
      {"hung-up line",
       [] {
         close(hung_up.master);
         hung_up.master = -1;
         return hung_up.slave;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    saved_fd keep;
    for (std::size_t i = 0; i < status_frame_size; ++i) send_buf[i] = static_cast<unsigned char>(i);
    const bytes before = send_buf_bytes();
    fd = c.open_line();
    forked_child sender([] {
      alarm(5);  // a sender that keeps trying dies of it
      send_status_tx();
      _exit(0);
    });
    int status = -1;
    ASSERT_EQ(waitpid(sender.pid, &status, 0), sender.pid);
    sender.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sender did not return";
    send_status_tx();
    EXPECT_EQ(send_buf_bytes(), before);
  }
}

// One release with the workers running gives exactly one frame; without the
// heart-rate worker the sender waits on its channel and sends nothing.
TEST(StatusFrame, OneReleaseOneFrame) {
  struct {
    const char *legend;
    bool heart_rate_worker_present;
    bytes expected;
  } const cases[] = {
      {"all workers", true,
       [] {
         bytes f(status_frame_size, 0);
         f[1024] = 72, f[1025] = 70, f[1026] = 12, f[1027] = 16;
         return f;
       }()},
      {"heart-rate worker absent", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    saved_fd keep;
    private_release_set set;
    private_channels channels;
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    fd = line[1];
    std::vector<std::unique_ptr<forked_child>> workers;
    if (c.heart_rate_worker_present)
      workers.push_back(std::make_unique<forked_child>(read_heart_rate));
    for (auto entry : {read_therm_bat, read_resp_rate, take_picture, send_status}) {
      workers.push_back(std::make_unique<forked_child>(entry));
    }
    for (const auto &w : workers) ASSERT_TRUE(w->wait_until_sleeping());
    main_upsem();
    sleep_s(15.0);  // past the 10 s pauses, short of a second cycle
    EXPECT_EQ(hex(drain(line[0])), hex(c.expected));
    close(line[0]);
    close(line[1]);
  }
}

}  // namespace
