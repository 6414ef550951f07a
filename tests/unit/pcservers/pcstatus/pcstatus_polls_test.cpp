// The status server's poll list: merging, unpolling, per-socket removal and
// the countdown in idle ticks.
#include <gtest/gtest.h>

#include <vector>

#include "varstore/registry.h"
#include "pcservers/pcstatus/polls.h"

namespace {

using pcstatus::PollList;

const varstore::Field* field(int group, const char* name) {
  const varstore::Field* f = varstore::find_field(group, name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// Adding the same socket, group, slave, channel and field a second time merges into one entry and
// raises its count to 2. The frequency given first (4) is kept over the later 9. Each remove
// lowers the count and reports what is left, the entry is erased when it reaches 0, and a remove
// after that returns false.
TEST(PollList, SameSubscriptionMergesAndUnpollsCountDown) {
  PollList polls;
  const varstore::Field* f = field(2, "real_value");
  bool merged = true;
  // merged starts as true, so the false seen next shows that add writes it even when nothing
  // merges.
  polls.add(5, 2, 0, 1, f, 4, &merged);
  EXPECT_FALSE(merged);
  const auto& e = polls.add(5, 2, 0, 1, f, 9, &merged);
  EXPECT_TRUE(merged);
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.frequency, 4);  // the first subscription's frequency stays
  ASSERT_EQ(polls.entries().size(), 1u);

  // left starts at -1 so the test can see that remove wrote the remaining count.
  int left = -1;
  EXPECT_TRUE(polls.remove(5, 2, 0, 1, f, &left));
  EXPECT_EQ(left, 1);
  ASSERT_EQ(polls.entries().size(), 1u);
  EXPECT_TRUE(polls.remove(5, 2, 0, 1, f, &left));
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(polls.entries().empty());
  EXPECT_FALSE(polls.remove(5, 2, 0, 1, f, &left));
}

// All five keys (socket, group, slave, channel, field) tell entries apart: changing any one of
// them gives a new entry, so five adds give five entries.
TEST(PollList, DifferentSocketsIndicesOrFieldsAreSeparateEntries) {
  PollList polls;
  const varstore::Field* f = field(2, "real_value");
  const varstore::Field* g = field(2, "name");
  polls.add(5, 2, 0, 1, f, 1);
  polls.add(6, 2, 0, 1, f, 1);  // other socket
  polls.add(5, 2, 1, 1, f, 1);  // other slave
  polls.add(5, 2, 0, 2, f, 1);  // other channel
  polls.add(5, 2, 0, 1, g, 1);  // other field
  EXPECT_EQ(polls.entries().size(), 5u);
  // Unpolling another socket's subscription finds nothing.
  EXPECT_FALSE(polls.remove(7, 2, 0, 1, f));

  // remove_socket hands back the four entries of socket 5 it took out; socket 6's entry stays.
  const auto gone = polls.remove_socket(5);
  EXPECT_EQ(gone.size(), 4u);
  ASSERT_EQ(polls.entries().size(), 1u);
  EXPECT_EQ(polls.entries().front().socket, 6);
}

// A frequency of N makes the entry due on every Nth tick after it was added, and zero or negative
// values behave like 1. For example, frequency 3 is due on ticks 3 and 6 of 1..7, and frequency 4
// only on tick 4.
TEST(PollList, FrequencyCountsIdleTicks) {
  struct Case {
    int frequency;
    std::vector<int> due_ticks;  // 1-based ticks of 1..7 on which it is sent
  };
  const Case cases[] = {
      {1, {1, 2, 3, 4, 5, 6, 7}},
      {0, {1, 2, 3, 4, 5, 6, 7}},   // like 1
      {-3, {1, 2, 3, 4, 5, 6, 7}},  // like 1
      {3, {3, 6}},
      {4, {4}},
  };
  const varstore::Field* f = field(2, "real_value");
  for (const Case& c : cases) {
    // A fresh list per case keeps one case's countdown from carrying into the next.
    PollList polls;
    polls.add(5, 2, 0, 1, f, c.frequency);
    std::vector<int> due;
    for (int t = 1; t <= 7; ++t) {
      if (!polls.tick().empty()) due.push_back(t);
    }
    EXPECT_EQ(due, c.due_ticks) << "frequency " << c.frequency;
  }
}

}  // namespace
