// nolt.conf: the keys the programs read and their defaults.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/varstore/varstore_fixture.h"
#include "common/library_log.h"
#include "varstore/noltconf.h"

namespace {

// Each test runs in the sandbox fixture from varstore_fixture.h, so the nolt.conf path resolves
// inside a private root; the first read in KeysAndDefaults expects every default, so it finds no
// file there.
class NoltConfTest : public SandboxTest {};

TEST_F(NoltConfTest, KeysAndDefaults) {
  // The argument gives the debug default: with no file, debug, progdebug and statusdebug all come
  // out as 3, while the directories, the ports 9000 and 9001 and pipesnonblock 0 are fixed
  // defaults.
  const varstore::NoltConf none = varstore::read_nolt_conf(3);
  EXPECT_EQ(none.defaultdir, "/nolt/defaults/");
  EXPECT_EQ(none.rootdir, "/nolt/conf/");
  EXPECT_EQ(none.progport, 9000);
  EXPECT_EQ(none.statusport, 9001);
  EXPECT_EQ(none.pipesnonblock, 0);
  EXPECT_EQ(none.debug, 3);
  EXPECT_EQ(none.progdebug, 3);
  EXPECT_EQ(none.statusdebug, 3);

  // The 200-character defaultdir is longer than the code accepts, so it keeps its default;
  // progdebug is not in the file and follows debug (5), not the argument 2, while statusdebug=1
  // overrides both.
  write_file(path("/nolt/nolt.conf"), "rootdir=/data/conf/\ndefaultdir=" + std::string(200, 'd') +
                                           "\nprogport=9100\ndebug=5\nstatusdebug=1\npipesnonblock=1\n");
  const varstore::NoltConf c = varstore::read_nolt_conf(2);
  EXPECT_EQ(c.rootdir, "/data/conf/");
  EXPECT_EQ(c.defaultdir, "/nolt/defaults/");  // too long: ignored
  EXPECT_EQ(c.progport, 9100);
  EXPECT_EQ(c.debug, 5);
  EXPECT_EQ(c.progdebug, 5);
  EXPECT_EQ(c.statusdebug, 1);
  EXPECT_EQ(c.pipesnonblock, 1);
  // read_dirs reads the same file, so it sees the rootdir override too.
  EXPECT_EQ(varstore::read_dirs().rootdir, "/data/conf/");
}

// Appends every library log message, so one read's text can be searched after it.
std::string g_logged;
void capture(int, const std::string& m) { g_logged += m; }

// A port that is not a port number reads as absent (the default), logged;
// before, "progport=abc" read as port 0 (any free port).
TEST_F(NoltConfTest, PortsThatAreNotPortNumbersKeepTheDefault) {
  // Each case writes the same value for both ports; prog and status are the ports expected back,
  // which are 9000 and 9001 whenever the value is refused.
  const struct {
    const char* value;
    int prog, status;
  } cases[] = {
      {"abc", 9000, 9001}, {"", 9000, 9001},        {"0", 9000, 9001},    {"-9100", 9000, 9001},
      {"91x0", 9000, 9001}, {"65536", 9000, 9001},  {"9100 ", 9100, 9100}, {"65535", 65535, 65535},
      {"1", 1, 1},
  };
  // Refused: text, empty, 0, negatives, embedded letters and 65536; accepted: 1, 65535, and "9100
  // " with a trailing space, read as 9100.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("port '") + c.value + "'");
    write_file(path("/nolt/nolt.conf"),
               std::string("progport=") + c.value + "\nstatusport=" + c.value + "\n");
    g_logged.clear();
    // The sink is installed only around the read, so g_logged holds just that read's messages.
    common::set_log_sink(capture, 9);
    const varstore::NoltConf conf = varstore::read_nolt_conf(2);
    common::set_log_sink(nullptr, 0);
    EXPECT_EQ(conf.progport, c.prog);
    EXPECT_EQ(conf.statusport, c.status);
    // A refused value is recognised by its expected port 9000; no accepted case expects 9000, so
    // this is unambiguous.
    const bool refused = c.prog == 9000;
    EXPECT_EQ(g_logged.find(std::string("progport '") + c.value + "' is not a port number, using 9000") !=
                  std::string::npos, refused) << g_logged;
    // The statusport message is checked only by its prefix, but it must appear exactly when
    // progport is refused.
    EXPECT_EQ(g_logged.find("statusport '") != std::string::npos, refused) << g_logged;
  }
}

}  // namespace
