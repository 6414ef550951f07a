// nolt.conf: the keys the programs read and their defaults.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/varstore/varstore_fixture.h"
#include "varstore/noltconf.h"

namespace {

class NoltConfTest : public SandboxTest {};

TEST_F(NoltConfTest, KeysAndDefaults) {
  const varstore::NoltConf none = varstore::read_nolt_conf(3);
  EXPECT_EQ(none.defaultdir, "/nolt/defaults/");
  EXPECT_EQ(none.rootdir, "/nolt/conf/");
  EXPECT_EQ(none.progport, 9000);
  EXPECT_EQ(none.statusport, 9001);
  EXPECT_EQ(none.pipesnonblock, 0);
  EXPECT_EQ(none.debug, 3);
  EXPECT_EQ(none.progdebug, 3);
  EXPECT_EQ(none.statusdebug, 3);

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
  EXPECT_EQ(varstore::read_dirs().rootdir, "/data/conf/");
}

}  // namespace
