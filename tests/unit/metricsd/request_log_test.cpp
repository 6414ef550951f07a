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
      {line("a", "") , 1, 0},                                    // no number
      {"Server: Message responded: \"x\" from 1\t\t12\n", 1, 0},  // no "ms"
      {"garbage without a time 7ms\n", 1, 7},
      {"glued7ms\n", 1, 0},                                      // the number must stand alone
      {line("x", "9999999999999"), 1, 0},                        // absurdly long
      {"\n\n", 2, 0},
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
  // A very long line (a client's command name) still counts once, with its time.
  metrics::RequestLineCounter c;
  c.feed("Server: Message responded: \"" + std::string(100000, 'x'));
  c.feed("\" from 1\t\t3ms\n");
  EXPECT_EQ(c.totals().requests, 1u);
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
  // Rotated: a new file; the half line of the old one counts, the totals grow.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  testenv::write_file(path, line("d", "10"));
  EXPECT_EQ(counter.update().requests, 5u);
  EXPECT_EQ(counter.update().elapsed_ms, 17u);
  // Truncated in place and written again.
  testenv::write_file(path, line("e", "1"));
  EXPECT_EQ(counter.update().requests, 6u);
}

}  // namespace
