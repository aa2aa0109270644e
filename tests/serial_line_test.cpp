// The serial-line set-up on a pseudo-terminal linked at the unit's device
// path.  Runs only inside the private namespaces made by private_dev.sh (its
// own /dev), never against a real serial port, and on the real clock: the
// line's read time-out is counted by the kernel.
#include "link/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support.h"

namespace {

class SerialLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("SA110_PRIVATE_DEV") == nullptr) {
      GTEST_FAIL() << "run through bench/private_dev.sh: this test replaces " << serial_device;
    }
    unlink(serial_device);
    ASSERT_EQ(symlink(line.slave_path.c_str(), serial_device), 0);
  }
  void TearDown() override {
    if (fd > 0) close(fd);
    fd = 0;
    unlink(serial_device);
  }
  // Runs the set-up with standard output captured; returns what it printed.
  // `just_before` runs last before it, once the capture holds its
  // descriptors.
  std::string set_up_capturing_stdout(const std::function<void()> &just_before = [] {}) {
    fflush(stdout);
    const int saved = dup(1);
    FILE *out = tmpfile();
    dup2(fileno(out), 1);
    just_before();
    setup_serial_com();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char text[128] = {};
    rewind(out);
    const std::size_t n = fread(text, 1, sizeof text - 1, out);
    fclose(out);
    return std::string(text, n);
  }
  pty_pair line;
};

termios settings_of(int descriptor) {
  termios t{};
  tcgetattr(descriptor, &t);
  return t;
}

struct starting_line {
  const char *legend;
  void (*prepare)(termios &);
};

const starting_line starting_lines[] = {
    {"system defaults: cooked, echo, CR to NL, XON/XOFF, output processing", [](termios &) {}},
    {"7E1 at 9600 with XON/XOFF both ways and hardware flow control",
     [](termios &t) {
       t.c_iflag |= IXON | IXOFF | ISTRIP | INPCK;
       t.c_cflag =
           (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | CLOCAL | CREAD)) | CS7 | PARENB | CRTSCTS;
       cfsetispeed(&t, B9600);
       cfsetospeed(&t, B9600);
     }},
    {"already raw, 8N1 at 115200, blocking for one byte",
     [](termios &t) {
       cfmakeraw(&t);
       t.c_cc[VMIN] = 1;
       t.c_cc[VTIME] = 0;
       cfsetispeed(&t, B115200);
       cfsetospeed(&t, B115200);
     }},
};

// Exactly the listed settings change; everything else stays as it was.
TEST_F(SerialLine, ChangesExactlyTheListedSettings) {
  for (const auto &start : starting_lines) {
    SCOPED_TRACE(start.legend);
    termios before = settings_of(line.slave);
    start.prepare(before);
    ASSERT_EQ(tcsetattr(line.slave, TCSANOW, &before), 0);
    before = settings_of(line.slave);

    set_up_capturing_stdout();
    const termios after = settings_of(line.slave);

    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag & ~static_cast<tcflag_t>(OPOST));
    EXPECT_EQ(after.c_cflag, before.c_cflag | CLOCAL | CREAD);
    EXPECT_EQ(after.c_lflag, before.c_lflag & ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE));
    EXPECT_EQ(after.c_cflag & CSIZE, before.c_cflag & CSIZE);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 10);
    for (int i = 0; i < NCCS; ++i) {
      if (i != VMIN && i != VTIME) {
        EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
      }
    }
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the line was left non-blocking";
    close(fd);
    fd = 0;
  }
}

TEST_F(SerialLine, DescriptorIsStandardInputUntilSetUp) {
  EXPECT_EQ(fd, 0);
  set_up_capturing_stdout();
  EXPECT_GT(fd, 2);
}

// Makes `wanted` the lowest free descriptor, so the open returns it.
std::vector<int> make_lowest_free(int wanted) {
  std::vector<int> fillers;
  if (fcntl(wanted, F_GETFD) != -1) close(wanted);
  for (int d = 0; d < wanted; ++d) {
    // Going up from 0, a free d is the lowest free descriptor: open takes it.
    if (fcntl(d, F_GETFD) == -1 && open("/dev/null", O_RDONLY) == d) fillers.push_back(d);
  }
  return fillers;
}

TEST_F(SerialLine, MessageShowsTheDescriptorInLowerCaseHex) {
  struct {
    const char *legend;
    int descriptor;  // -1: no device to open
    const char *message;
  } const cases[] = {
      {"descriptor 10", 10, "Opened ttyS1 : a\n"},
      {"descriptor 43", 43, "Opened ttyS1 : 2b\n"},
      {"no device: the failed open's -1", -1, "Opened ttyS1 : ffffffff\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    unlink(serial_device);
    ASSERT_EQ(symlink(line.slave_path.c_str(), serial_device), 0);
    std::vector<int> fillers;
    EXPECT_EQ(set_up_capturing_stdout([&] {
                if (c.descriptor < 0) {
                  unlink(serial_device);
                } else {
                  fillers = make_lowest_free(c.descriptor);
                }
              }),
              c.message);
    EXPECT_EQ(fd, c.descriptor);
    for (int d : fillers) close(d);
    if (fd > 0) close(fd);
    fd = 0;
  }
}

double since(double start) { return clock_s() - start; }

TEST_F(SerialLine, ReadTimesOutAfterAboutOneSecond) {
  set_up_capturing_stdout();
  unsigned char byte = 0;
  double start = clock_s();
  EXPECT_EQ(read(fd, &byte, 1), 0);
  EXPECT_NEAR(since(start), 1.0, 0.3);

  // A byte that arrives during the second is returned at once.
  forked_child peer([&] {
    sleep_s(0.3);
    static_cast<void>(write(line.master, "x", 1));
    pause();
  });
  start = clock_s();
  EXPECT_EQ(read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_NEAR(since(start), 0.3, 0.2);
}

// Incoming bytes are ordinary data (no signal characters, no line editing),
// the input translation the line had still applies, and outgoing bytes are
// not translated.
TEST_F(SerialLine, BytesPassAsTheyAre) {
  set_up_capturing_stdout();
  struct {
    const char *legend;
    unsigned char sent, received;
  } const incoming[] = {
      {"interrupt character", 0x03, 0x03},
      {"end-of-file character", 0x04, 0x04},
      {"quit character", 0x1c, 0x1c},
      {"suspend character", 0x1a, 0x1a},
      {"erase character", 0x7f, 0x7f},
      {"line kill character", 0x15, 0x15},
      {"line feed", 0x0a, 0x0a},
      {"0xff", 0xff, 0xff},
      {"CR, still mapped by ICRNL", 0x0d, 0x0a},
  };
  for (const auto &c : incoming) {
    SCOPED_TRACE(c.legend);
    ASSERT_EQ(write(line.master, &c.sent, 1), 1);
    unsigned char got = 0;
    EXPECT_EQ(read(fd, &got, 1), 1);
    EXPECT_EQ(got, c.received);
    EXPECT_FALSE(wait_readable(line.master, 0.05)) << "echoed back";
  }
  ASSERT_EQ(write(fd, "\n", 1), 1);
  EXPECT_EQ(hex(read_exactly(line.master, 2, 0.3)), "0a");
}

}  // namespace
