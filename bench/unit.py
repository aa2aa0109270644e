"""The unit's facts, as the bench judges them: written once, here.

Every bench script takes the unit's keys, counts, readings, frame layout,
workers, period and line settings from this module, so that a change to the
unit is a change in one place on the bench too.
"""
import termios

# The two semaphore sets: the release set paces the workers, the command set
# has no user.  Both owner-only.
RELEASE_KEY, COMMAND_KEY = 0x1234, 0x1235
KEYS = (RELEASE_KEY, COMMAND_KEY)
SEMAPHORES = 6
SET_MODE = 0o600

# The run.
CYCLES = 40
PERIOD_S = 20
RUN_S = CYCLES * PERIOD_S

# The workers by number: the number is its semaphore in the release set and
# its place in the fork order.
HEART_RATE, THERM_BAT, RESP_RATE, PICTURE, SENDER, RECEIVER = range(6)
WORKER_NAMES = ["heart rate", "temperature/battery", "respiration", "picture", "status sender",
                "command receiver"]
# Each measurement worker's pause between its release and its record.
PAUSE_S = {HEART_RATE: 10, THERM_BAT: 0, RESP_RATE: 10, PICTURE: 1}
# The frame leaves once the heart-rate record is there.
FRAME_OFFSET_S = PAUSE_S[HEART_RATE]

# The reading channels, in the order the controller makes them, and the ends
# they take: two descriptors each, before the line.
CHANNELS = ["heart_rate_pipe", "therm_bat_pipe", "resp_rate_pipe", "picture_pipe"]
CHANNEL_ENDS = 2 * len(CHANNELS)

# The status frame: the picture, then the four readings.
PICTURE_SIZE = 1024
READINGS = [72, 70, 12, 16]  # heart rate, temperature, battery, respiration rate
FRAME_SIZE = PICTURE_SIZE + len(READINGS)
FRAME = bytes(PICTURE_SIZE) + bytes(READINGS)
PICTURE_CRC32 = "efb5af2e"  # of 1024 zero bytes

# The serial line and what the set-up changes on it, by termios name; the
# rest (input flags, speed, character format) stays as the device had it.
DEVICE = "/dev/ttyS1"
LINE_CFLAG_SET = ("CLOCAL", "CREAD")
LINE_LFLAG_CLEAR = ("ISIG", "ICANON", "ECHO", "ECHOE")
LINE_OFLAG_CLEAR = ("OPOST",)
LINE_CC = {"VMIN": 0, "VTIME": 10}


def flags(names):
    """The bits of termios flags given by name."""
    bits = 0
    for name in names:
        bits |= getattr(termios, name)
    return bits


# Console text.
OPENED = "Opened ttyS1 : {:x}\n"
TERMINATING = "Terminating\n"
FAILED_WAIT = "generak_downsem"
