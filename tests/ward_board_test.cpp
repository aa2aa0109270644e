// The ward view's board: what it takes from the bus, and the stream every
// screen reads it from.
#include "ward/ward_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Nanoseconds since the epoch, `ago` seconds before now.
std::int64_t put_ago(double ago) {
  // The board takes a put's age from CLOCK_REALTIME, so the made-up times come from the same
  // clock. The seconds are multiplied as 64-bit integers because a double cannot hold today's
  // nanosecond count exactly; only the short offset passes through one.
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return (static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec) -
         static_cast<std::int64_t>(ago * 1e9);
}

// In this order the beds get numbers 1 and 2 when the board begins and the view gets 3, which the
// stream test counts on.
const char *const two_beds[] = {"b1", "b2"};

// The board is one object for the whole process, so each test that uses it starts here, which also
// clears the end mark another test may have left.
void begin(double silent_after_s = 15) { board_begin({"w1", two_beds, 2, silent_after_s}); }

// The stream from `after` to its end now: each message's id and its data.
std::string messages_after(unsigned long long after) {
  std::string out;
  char message[8192];
  // board_next moves the local number on to the message it wrote, so the loop passes each item
  // once and stops at 0 (nothing newer) or -1 (ended).
  for (;;) {
    const long n = board_next(&after, message, sizeof message);
    if (n <= 0) return out;
    out.append(message, static_cast<std::size_t>(n));
  }
}

std::string view_id() {
  const std::string all = board_json();
  // The opening quote in the pattern matters: the first "view": in the text is followed by a
  // brace, and only the id's is followed by a quote. The pattern is 9 characters long, so adding 9
  // lands on the id's first character.
  const std::size_t at = all.find("\"view\": \"") + 9;
  return all.substr(at, all.find('"', at) - at);
}

// A state is pasted unquoted into a bed's message, so text after the closing brace could add
// fields of its own; hence the forged cases. In the ten-deep case the number sits at depth 10,
// under the limit of 16.
TEST(WardBoard, OnlyOneWholeJsonObjectIsTakenFromTheBus) {
  // [legend, text, taken]
  const struct {
    const char *legend, *text;
    bool taken;
  } cases[] = {
      {"an object", R"({"a": [1, -2.5e3, true, false, null, "x\"\\\u00e9"], "b": {}})", true},
      {"spaces around", " \n{\"a\": 1}\t ", true},
      {"not an object", "[1, 2]", false},
      {"a second value after it", R"({"a": 1}, "bed": "b9")", false},
      {"a field forged after a brace", R"({"a": 1}}, {"b": 2})", false},
      {"unterminated", R"({"a": "x)", false},
      {"a raw newline in a string", "{\"a\": \"x\ny\"}", false},
      {"a bad escape", R"({"a": "\q"})", false},
      {"a short unicode escape", R"({"a": "\u12"})", false},
      {"a key that is no string", "{a: 1}", false},
      {"a trailing comma", R"({"a": 1,})", false},
      {"a word misspelt", R"({"a": tru})", false},
      {"ten deep", "{\"a\": [[[[[[[[[1]]]]]]]]]}", true},
      {"forty deep (a stack spent on nothing)",
       "{\"a\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
       false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ward_json_object(c.text, strlen(c.text)), c.taken) << c.legend;
  }
}

// The rows share one board and run in order: each b1 row is judged against the state the last
// taken row left there.
TEST(WardBoard, APutIsRefusedForABadNameBadJsonTooLongOrAnOlderRevision) {
  begin();
  const std::string state = R"({"name": "unit 1"})";
  // 7009 bytes of valid JSON, over the limit of 6144, so only the length can be the reason for
  // refusal.
  const std::string long_state = "{\"x\": \"" + std::string(7000, 'y') + "\"}";
  const board_taken taken = board_taken::taken, known = board_taken::known,
                    refused = board_taken::refused;
  // [legend, bed, state, revision, seconds since it was put, what becomes of it]
  const struct {
    const char *legend, *bed;
    std::string json;
    std::uint64_t revision;
    double ago;
    board_taken is;
  } cases[] = {
      {"taken", "b1", state, 5, 3, taken},
      {"the same revision again (the bucket read again)", "b1", state, 5, 3, known},
      {"an older one", "b1", state, 4, 4, known},
      {"a newer one", "b1", state, 6, 2, taken},
      {"a bucket made anew: a low revision, put later", "b1", state, 1, 0, taken},
      {"a name no bed has", "b1.x", state, 7, 0, refused},
      {"an empty name", "", state, 7, 0, refused},
      {"not JSON", "b2", "{nope", 7, 0, refused},
      {"too long", "b2", long_state, 7, 0, refused},
      {"a bed not listed, taken after them", "a0", state, 1, 0, taken},
  };
  // One reading of the clock serves the whole table. The repeated revision 5 then has exactly the
  // same put time and is known; a fresh reading would make it later, and so taken.
  const std::int64_t now = put_ago(0);
  for (const auto &c : cases) {
    const auto put_ns = now - static_cast<std::int64_t>(c.ago * 1e9);
    EXPECT_EQ(board_put(c.bed, c.json.data(), c.json.size(), c.revision, put_ns), c.is) << c.legend;
  }
  const std::string all = board_json();
  // By name a0 would come first, but unlisted beds stand after the listed ones.
  EXPECT_NE(all.find(R"("beds": ["b1", "b2", "a0"])"), std::string::npos) << all;
}

TEST(WardBoard, AScreenIsSentEachItemOnceAsItIsNowThenWhatChangedAfterItsNumber) {
  begin();
  const std::string id = view_id();
  // A new screen: the listed beds, then the view.
  std::string all = messages_after(0);
  // Position 0 shows that nothing is sent ahead of b1.
  EXPECT_EQ(all.find("id: 1/" + id + "\ndata: {\"kind\": \"bed\", \"bed\": \"b1\""), 0u) << all;
  EXPECT_NE(all.find("id: 2/" + id + "\ndata: {\"kind\": \"bed\", \"bed\": \"b2\""),
            std::string::npos);
  EXPECT_NE(all.find("id: 3/" + id + "\ndata: {\"kind\": \"view\""), std::string::npos);
  // Two puts of b2 and one of b1: a screen at 3 is sent each once, as now.
  const char first[] = R"({"n": 1})", second[] = R"({"n": 2})";
  // These puts take numbers 4, 5 and 6. The second put of b2 replaces its 4 with 6, so from 3 on
  // the stream holds b1 at 5 and then b2 at 6.
  board_put("b2", first, strlen(first), 1, put_ago(0));
  board_put("b1", first, strlen(first), 1, put_ago(0));
  board_put("b2", second, strlen(second), 2, put_ago(0));
  all = messages_after(3);
  EXPECT_EQ(all.find("id: 5/" + id), 0u) << all;
  EXPECT_NE(all.find("id: 6/" + id), std::string::npos) << all;
  // From message 6 onwards the first state of b2 must not appear; the search starts there because
  // b1 rightly still has n 1.
  EXPECT_EQ(all.find(R"({"n": 1})", all.find("id: 6/")), std::string::npos) << all;
  EXPECT_NE(all.find(R"("state": {"n": 2})"), std::string::npos) << all;
  // Where a screen's Last-Event-ID resumes: [legend, id, from].
  const struct {
    const char *legend;
    std::string last;
    unsigned long long from;
  } cases[] = {
      {"this view's", "5/" + id, 5},
      {"another view's (a restart)", "5/1-2", 0},
      {"past the newest", "99/" + id, 0},
      {"not a number", "x/" + id, 0},
      {"no view", "5", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(board_resume(c.last.c_str()), c.from) << c.legend;
  bool ended = true;
  // Still 6: reading the stream and resuming take no numbers.
  EXPECT_EQ(board_newest(&ended), 6u);
  EXPECT_FALSE(ended);
  board_end();
  // Having seen 6, this reader has nothing left, so it learns of the end; one further behind would
  // first get what it missed.
  unsigned long long after = 6;
  char message[256];
  EXPECT_EQ(board_next(&after, message, sizeof message), -1);
}

TEST(WardBoard, AStateReadLongAfterItWasPutIsSilentAtOnceAndAFreshOneEndsIt) {
  begin(15);
  // Silence is judged only while the bus is up.
  board_bus(true, "nats://127.0.0.1:4222");
  const char state[] = R"({"n": 1})";
  // [legend, seconds since it was put, silent after the tick]
  const struct {
    const char *legend;
    double ago;
    bool silent;
  } cases[] = {
      {"put a minute ago (the view started late)", 60, true},
      {"another, as old", 61, true},
      {"put now", 0, false},
      {"within the bound", 14, false},
  };
  // The revision rises with each row, so a put is taken even when its time is earlier than the one
  // before, as with 61 seconds after 60.
  std::uint64_t revision = 0;
  for (const auto &c : cases) {
    board_put("b1", state, strlen(state), ++revision, put_ago(c.ago));
    board_tick();
    const std::string all = board_json();
    const std::size_t b1 = all.find(R"("bed": "b1")");
    // Searching from b1's entry, the first null silent_since lies before b2's entry if b1 is not
    // silent. If b1 is silent, the match is b2's own, further on.
    const bool silent = all.find(R"("silent_since": null)", b1) > all.find(R"("bed": "b2")");
    EXPECT_EQ(silent, c.silent) << c.legend << ": " << all;
  }
  // Without the bus no silence is judged: the bus lost says it for all.
  board_bus(false, "connection refused");
  board_put("b2", state, strlen(state), 1, put_ago(60));
  board_tick();
  const std::string all = board_json();
  // b2 is the last bed, so the rest of the text is its entry alone. It has been heard, yet its 60
  // seconds count for nothing with the bus down.
  const std::string b2 = all.substr(all.find(R"("bed": "b2")"));
  EXPECT_EQ(b2.find(R"("heard": null)"), std::string::npos) << all;
  EXPECT_NE(b2.find(R"("silent_since": null)"), std::string::npos) << all;
}

}  // namespace
