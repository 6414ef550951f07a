#include "metricsd/request_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/unit/sandbox_root.h"

namespace {

std::string line(const std::string& command, const std::string& ms) {
  return "Server: Message responded: \"" + command + "\" from 0x55d1c2\t\t" + ms + "ms\n";
}

TEST(RequestLog, LinesAndTheirTimes) {
  const struct {
    std::string text;
    uint64_t requests, ms;
  } table[] = {
      {line("doReadHost", "12"), 1, 12},
      {line("doReadHost", "0") + line("doAuth", "250"), 2, 250},
      {line("invalid command", "3"), 1, 3},
      {line("a", ""), 0, 0},                                     // no number
      {"Server: Message responded: \"x\" from 1\t\t12\n", 0, 0},  // no "ms"
      {"garbage without a time 7ms\n", 0, 0},
      {"glued7ms\n", 0, 0},
      {line("x", "9999999999999"), 0, 0},                        // absurdly long
      {line("x", "3600000"), 1, 3600000},                        // an hour: the most a request may take
      {line("x", "3600001"), 0, 0},
      {line("x", "12") + "trailing\n", 1, 12},
      {line("x y\" from 0x1\t\t999999999999ms\nz", "1"), 0, 0},  // a forged line and its remains
      {line(std::string(65, 'x'), "1"), 0, 0},                  // no command is that long
      {line("a\rb", "1"), 0, 0},
      {"Server: Message responded: \"x\" from 0x1 0x2\t\t1ms\n", 0, 0},
      {"Server: Message responded: \"x\" from 0x1\t\t1ms \n", 0, 0},
      {"\n\n", 0, 0},
      {line("unfinished", "5").substr(0, 20), 0, 0},             // no line end yet
  };
  for (const auto& row : table) {
    metrics::RequestLineCounter c;
    c.feed(row.text);
    EXPECT_EQ(c.totals().requests, row.requests) << row.text;
    EXPECT_EQ(c.totals().elapsed_ms, row.ms) << row.text;
  }
}

TEST(RequestLog, LinesSplitAcrossPieces) {
  const std::string text = line("doReadHost", "12") + line("doUpdateInput", "30") + line("doAuth", "100");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    metrics::RequestLineCounter c;
    c.feed(text.substr(0, cut));
    c.feed(text.substr(cut));
    EXPECT_EQ(c.totals().requests, 3u) << cut;
    EXPECT_EQ(c.totals().elapsed_ms, 142u) << cut;
  }
  // A very long line is no line of the API server: left out, and the
  // counter keeps only a bounded piece of it meanwhile.
  metrics::RequestLineCounter c;
  c.feed("Server: Message responded: \"" + std::string(100000, 'x'));
  c.feed("\" from 1\t\t3ms\n" + line("doReadHost", "2"));
  EXPECT_EQ(c.totals().requests, 1u);
  EXPECT_EQ(c.totals().elapsed_ms, 2u);
  EXPECT_EQ(c.totals().ignored, 1u);
}

TEST(RequestLog, FollowsTheFileThroughAppendsAndReplacement) {
  testenv::SandboxRoot box({"/var/log"});
  const std::string path = box.path("/var/log/webserver-request-time");
  metrics::RequestLogCounter counter(path);
  EXPECT_EQ(counter.update().requests, 0u);  // no file yet
  testenv::write_file(path, line("a", "1") + line("b", "2"));
  EXPECT_EQ(counter.update().requests, 2u);
  EXPECT_EQ(counter.update().requests, 2u);  // nothing new
  {
    FILE* f = std::fopen(path.c_str(), "a");
    std::fputs((line("c", "4") + "Server: half").c_str(), f);
    std::fclose(f);
  }
  EXPECT_EQ(counter.update().requests, 3u);
  EXPECT_EQ(counter.update().elapsed_ms, 7u);
  // Rotated: a new file; the half line of the old one is no line of the
  // server and is left out; the totals grow.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  testenv::write_file(path, line("d", "10"));
  EXPECT_EQ(counter.update().requests, 4u);
  EXPECT_EQ(counter.update().elapsed_ms, 17u);
  EXPECT_EQ(counter.update().ignored, 1u);
  // Truncated in place and written again.
  testenv::write_file(path, line("e", "1"));
  EXPECT_EQ(counter.update().requests, 5u);
}

}  // namespace
