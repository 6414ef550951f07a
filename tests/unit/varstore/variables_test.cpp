// Variable files: load precedence and hostile lines, stored values, and the
// replies and file results of save, default and init.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/unit/varstore/varstore_fixture.h"

using varstore::find_field;

namespace {

class VariablesTest : public SandboxTest {
 protected:
  std::string conf(const std::string& n) const { return path("/nolt/conf/" + n); }
  std::string defs(const std::string& n) const { return path("/nolt/defaults/" + n); }
};

TEST_F(VariablesTest, FileNamesPerSection) {
  struct Row {
    int section, slave;
    const char* conf;
    const char* defaults;
  };
  const Row rows[] = {
      {0, 0, "sys_main", "sys_main"},     {1, 0, "sys_main", "sys_main"},
      {2, 7, "slave.7", "slave.7"},       {3, 31, "slave.31", "slave.31"},
      {4, 9, "profile.9", "profile.0"},   {5, 63, "profile.63", "profile.0"},
      {6, 2, "slave.2", "slave.2"},       {7, 5, "classes", "sys_main"},
      {8, 3, "sys_main", "sys_main"},     {9, 0, "sys_main", "sys_main"},
      {10, 4, "powergates", "powergates"}, {11, 1, "templates", "templates"},
      {12, 100, "cameras", "cameras"},    {13, 5, "network_settings", "network_settings"},
      {14, 2, "reports", "reports"},      {15, 9, "enterprise", "enterprise"},
      {16, 0, "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(varstore::Variables::conf_name(r.section, r.slave), r.conf) << r.section;
    EXPECT_EQ(varstore::Variables::defaults_name(r.section, r.slave), r.defaults) << r.section;
  }
}

TEST_F(VariablesTest, LoadAllPrecedenceAndFlags) {
  write_file(defs("sys_main"), "0 0 0 smtp_port=25\n0 0 0 pop=pop.default\n1 0 0 interval=60\n");
  write_file(conf("sys_main"), "0 0 0 smtp_port=587\n");
  write_file(defs("slave.3"), "2 3 4 name=Default name\n6 3 0 name=Unit three\n");
  write_file(conf("slave.3"), "2 3 4 name=Boiler room\n");
  write_file(defs("profile.0"), "4 0 0 name=Admin\n4 0 0 valid=1\n");
  write_file(defs("default_profile"), "4 0 0 name=Factory\n");
  mem_[12345] = 0x5A;  // stale bytes are cleared
  vars_->load_all();
  EXPECT_EQ(mem_[12345], 0);
  EXPECT_EQ(img()->system.smtp_port, 587);
  EXPECT_STREQ(img()->system.pop, "pop.default");
  EXPECT_EQ(img()->datalog.interval, 60u);
  EXPECT_STREQ(img()->units[3].channel[4].name, "Boiler room");
  EXPECT_STREQ(img()->units[3].name, "Unit three");
  // A valid profile was loaded: default_profile is not applied.
  EXPECT_STREQ(img()->profiles[0].name, "Admin");
  // Every update flag of units, channels and IP alarms is raised.
  for (int u = 0; u < dimg::kNumUnits; ++u) {
    EXPECT_EQ(img()->units[u].needs_update, 1);
    for (int c = 0; c < dimg::kChannelsPerUnit; ++c) EXPECT_EQ(img()->units[u].channel[c].needs_update, 1);
    for (int a = 0; a < dimg::kIpAlarmsPerUnit; ++a) EXPECT_EQ(img()->units[u].ip_alarm[a].needs_update, 1);
  }
  EXPECT_EQ(img()->units[0].Network.needs_update, 0);
}

TEST_F(VariablesTest, LoadAllNeverShowsAHalfLoadedImage) {
  // The first file of the load is a FIFO: the load waits in it while the
  // test looks at the image, which must still be the one before the load.
  write_file(conf("profile.0"), "4 0 0 name=After\n4 0 0 valid=1\n");
  ASSERT_EQ(::mkfifo(defs("sys_main").c_str(), 0600), 0);
  std::strcpy(img()->profiles[0].name, "Before");
  std::string seen;
  std::thread peer([&] {
    const int fd = ::open(defs("sys_main").c_str(), O_WRONLY);  // waits for the load to open it
    seen = img()->profiles[0].name;
    const std::string line = "0 0 0 smtp_port=26\n";
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
  });
  vars_->load_all();
  peer.join();
  EXPECT_EQ(seen, "Before");
  EXPECT_STREQ(img()->profiles[0].name, "After");
  EXPECT_EQ(img()->system.smtp_port, 26);
}

TEST_F(VariablesTest, DefaultProfileWhenNoProfileIsValid) {
  write_file(defs("profile.0"), "4 0 0 name=Nobody\n");
  write_file(defs("default_profile"), "4 0 0 name=Factory\n4 0 0 valid=1\n4 0 0 username=admin\n");
  vars_->load_all();
  EXPECT_STREQ(img()->profiles[0].name, "Factory");
  EXPECT_STREQ(img()->profiles[0].username, "admin");
  EXPECT_EQ(img()->profiles[0].valid, 1);
}

TEST_F(VariablesTest, HostileLinesAreSkipped) {
  const std::string huge(10000, 'z');
  const std::string lines =
      "2 0 1 name=good\n"
      "2 0 11 name=channel out of range\n"
      "2 32 0 name=unit out of range\n"
      "16 0 0 name=section out of range\n"
      "-1 0 0 name=negative\n"
      "2 0 2 nosuch=unknown field\n"
      "2 0 3 " + huge + "=very long name\n"
      "2 0 4 name=" + huge + "\n"
      "garbage\n"
      "=\n"
      "\n"
      "2 0 5 name\n"
      "2 0 6 name=  leading blanks\n"
      "2 0 7 name=a=b\n"
      "2 0 8 rec_time=4294967295\n"
      "2 0 9 name=cr\r\n";
  write_file(conf("slave.0"), lines);
  std::memset(img()->units[0].channel[5].name, 'x', 4);
  img()->units[0].channel[8].rec_time = 17;
  EXPECT_EQ(vars_->load_file(conf("slave.0")), 5);
  EXPECT_STREQ(img()->units[0].channel[1].name, "good");
  EXPECT_EQ(std::string(img()->units[0].channel[4].name, 32), std::string(32, 'z'));
  EXPECT_STREQ(img()->units[0].channel[5].name, "");
  EXPECT_STREQ(img()->units[0].channel[6].name, "leading blanks");
  EXPECT_STREQ(img()->units[0].channel[7].name, "a=b");
  EXPECT_EQ(img()->units[0].channel[8].rec_time, 17u);
  EXPECT_STREQ(img()->units[0].channel[9].name, "");
  EXPECT_STREQ(img()->units[1].name, "");
  EXPECT_EQ(vars_->load_file(conf("missing")), -1);
}

TEST_F(VariablesTest, StoredValueFallsBackToDefaults) {
  write_file(defs("profile.0"), "4 5 0 company=ACME\n5 9 2 name=Pager\n4 9 0 title=Boss\n");
  write_file(conf("profile.9"), "4 9 0 title=\n");
  write_file(defs("sys_main"), "7 3 0 name=Freezers\n");
  // profiles 1-63 take their defaults from profile.0, classes from sys_main
  EXPECT_EQ(vars_->stored_value(5, 9, 2, "name"), "Pager");
  EXPECT_EQ(vars_->stored_value(4, 5, 0, "company"), "ACME");
  EXPECT_EQ(vars_->stored_value(7, 3, 0, "name"), "Freezers");
  // an empty configuration value reads the default
  EXPECT_EQ(vars_->stored_value(4, 9, 0, "title"), "Boss");
  EXPECT_EQ(vars_->stored_value(4, 9, 0, "name"), "");
}

TEST_F(VariablesTest, SaveOfAFieldAndOfARecord) {
  std::strcpy(img()->units[2].channel[1].name, "Freezer");
  img()->units[2].channel[1].rec_time = 30;
  img()->units[2].channel[1].calibration = 1.5f;

  varstore::Outcome one = vars_->save(2, 2, 1, "NAME");
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.reply, "2 2 1 name Freezer\n");
  EXPECT_EQ(read_file(conf("slave.2")), "2 2 1 name=Freezer\n");
  EXPECT_EQ(img()->units[2].channel[1].needs_update, 1);

  // A memory-only field is answered but not written.
  varstore::Outcome mem = vars_->save(2, 2, 1, "in_use");
  EXPECT_TRUE(mem.ok);
  EXPECT_EQ(mem.reply, "2 2 1 in_use 0\n");
  EXPECT_EQ(read_file(conf("slave.2")), "2 2 1 name=Freezer\n");
  EXPECT_FALSE(vars_->save(2, 2, 1, "nosuch").ok);
  EXPECT_EQ(vars_->save(2, 2, 1, "nosuch").reply, "");

  varstore::Outcome all = vars_->save(2, 2, 1, "");
  EXPECT_TRUE(all.ok);
  const varstore::Group* g = varstore::group(2);
  std::string expect_reply, expect_file;
  for (const varstore::Field& f : g->fields) {
    const std::string line = varstore::variable_key(2, 2, 1, f.name) + " " + *image_->read(2, f, 2, 1);
    expect_reply += line + "\n\x07\x02";
  }
  expect_reply.resize(expect_reply.size() - 2);
  EXPECT_EQ(all.reply, expect_reply);
  // Same bytes as one WriteString per stored field, in listing order.
  const std::string seq = path("/nolt/conf/seq");
  common::WriteString(seq, "2 2 1 name", "Freezer");
  for (const varstore::Field& f : g->fields) {
    if (varstore::is_stored(f.access)) {
      common::WriteString(seq, varstore::variable_key(2, 2, 1, f.name), *image_->read(2, f, 2, 1));
    }
  }
  EXPECT_EQ(read_file(conf("slave.2")), read_file(seq));
  EXPECT_NE(read_file(conf("slave.2")).find("2 2 1 calibration=1.5\n"), std::string::npos);
  EXPECT_EQ(read_file(conf("slave.2")).find("real_value"), std::string::npos);

  // A value with a line break is not written and the save reports it.
  img()->units[2].channel[1].name[0] = '\n';
  EXPECT_FALSE(vars_->save(2, 2, 1, "").ok);
}

TEST_F(VariablesTest, DefaultOfAFieldAndOfARecord) {
  write_file(defs("slave.1"), "2 1 3 name=Factory\n2 1 3 rec_time=10\n2 1 3 wireless_sn=0\n");
  write_file(conf("slave.1"), "2 1 3 name=Mine\n2 1 3 rec_time=99\n2 1 3 wireless_sn=4242\n");
  vars_->load_file(conf("slave.1"));

  varstore::Outcome one = vars_->reset_default(2, 1, 3, "Name");
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.reply, "2 1 3 Name Factory\n");
  EXPECT_STREQ(img()->units[1].channel[3].name, "Factory");
  EXPECT_EQ(read_file(conf("slave.1")).find("name="), std::string::npos);
  EXPECT_EQ(vars_->reset_default(2, 1, 3, "nosuch").reply, "ERROR 2 1 3 nosuch not found\n");
  // Fields that are never stored cannot be defaulted.
  EXPECT_EQ(vars_->reset_default(2, 1, 3, "real_value").reply, "2 1 3 real_value\nERROR variable is read only\n");
  EXPECT_EQ(vars_->reset_default(2, 1, 3, "in_use").reply, "2 1 3 in_use\nERROR variable is read only\n");

  // A node with support level 3 keeps its channels' serial numbers.
  img()->units[1].node_support_level = 3;
  img()->units[1].channel[3].needs_update = 0;
  varstore::Outcome all = vars_->reset_default(2, 1, 3, "");
  EXPECT_TRUE(all.ok);
  EXPECT_EQ(img()->units[1].channel[3].rec_time, 10u);
  EXPECT_EQ(img()->units[1].channel[3].wireless_sn, 4242u);
  EXPECT_NE(read_file(conf("slave.1")).find("2 1 3 wireless_sn=4242"), std::string::npos);
  EXPECT_EQ(read_file(conf("slave.1")).find("rec_time="), std::string::npos);
  EXPECT_EQ(all.reply.find("wireless_sn"), std::string::npos);
  EXPECT_NE(all.reply.find("2 1 3 rec_time 10\n\x07\x02"), std::string::npos);
  EXPECT_NE(all.reply.find("2 1 3 name Factory\n"), std::string::npos);
  EXPECT_NE(all.reply.substr(all.reply.size() - 2), "\x07\x02");
  EXPECT_EQ(img()->units[1].channel[3].needs_update, 0);  // default raises no flag

  img()->units[1].node_support_level = 0;
  vars_->reset_default(2, 1, 3, "");
  EXPECT_EQ(img()->units[1].channel[3].wireless_sn, 0u);
}

// Runs `f` while no file may grow beyond 0 bytes (so every variable file
// write fails, also for root), then lifts the limit again.
void with_unwritable_files(const std::function<void()>& f) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  f();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
}

// A set or a single-field default whose file cannot be written is live in
// the image, and the reply says it was not saved instead of OK.
TEST_F(VariablesTest, ChangesThatCannotBeSavedSaySo) {
  const std::string not_saved = "ERROR the change was made but could not be saved\n";
  write_file(defs("slave.1"), "2 1 3 name=Factory\n");
  // Another record's line stays whatever this one's do: no write leaves an
  // empty file (which the size limit would let through).
  write_file(conf("slave.1"), "2 1 3 name=Mine\n2 1 3 rec_time=99\n2 1 4 name=Other\n");
  vars_->load_file(conf("slave.1"));
  const std::string before = read_file(conf("slave.1"));
  std::string set_reply, long_reply;
  varstore::Outcome def;
  with_unwritable_files([&] {
    set_reply = vars_->set(2, 1, 3, "NAME", "Kitchen");
    long_reply = vars_->set(2, 1, 3, "calibration", "0.1" + std::string(300, '0'));
  });
  EXPECT_EQ(set_reply, "2 1 3 NAME Kitchen\n" + not_saved);
  EXPECT_STREQ(img()->units[1].channel[3].name, "Kitchen");
  EXPECT_EQ(read_file(conf("slave.1")), before);
  // A cut non-text reply keeps the whole error line.
  EXPECT_EQ(long_reply.size(), 191u);
  EXPECT_EQ(long_reply.rfind("2 1 3 calibration 0.1000", 0), 0u);
  EXPECT_EQ(long_reply.substr(191 - not_saved.size()), not_saved);

  // The default comes from the defaults file, not the line that stayed.
  with_unwritable_files([&] { def = vars_->reset_default(2, 1, 3, "name"); });
  EXPECT_FALSE(def.ok);
  EXPECT_EQ(def.reply, "2 1 3 name Factory\n" + not_saved);
  EXPECT_STREQ(img()->units[1].channel[3].name, "Factory");
  EXPECT_EQ(read_file(conf("slave.1")), before);

  // A save of a field or of the record, and a default of the whole record
  // (the image defaulted all the same): the lines, then the error line,
  // in a packet of its own after a record's lines.
  std::strcpy(img()->units[1].channel[3].name, "Kitchen");
  varstore::Outcome save_field, save_record, def_record;
  with_unwritable_files([&] {
    save_field = vars_->save(2, 1, 3, "name");
    save_record = vars_->save(2, 1, 3, "");
    def_record = vars_->reset_default(2, 1, 3, "");
  });
  EXPECT_EQ(read_file(conf("slave.1")), before);
  EXPECT_FALSE(save_field.ok);
  EXPECT_EQ(save_field.reply, "2 1 3 name Kitchen\n" + not_saved);
  for (const varstore::Outcome* o : {&save_record, &def_record}) {
    EXPECT_FALSE(o->ok);
    const std::string tail = "\n\x07\x02" + not_saved;
    ASSERT_GT(o->reply.size(), tail.size());
    EXPECT_EQ(o->reply.substr(o->reply.size() - tail.size()), tail) << o->reply;
    EXPECT_EQ(o->reply.find(not_saved), o->reply.size() - not_saved.size());
  }
  EXPECT_NE(save_record.reply.find("2 1 3 name Kitchen\n\x07\x02"), std::string::npos);
  EXPECT_NE(def_record.reply.find("2 1 3 name Factory\n\x07\x02"), std::string::npos);
  EXPECT_STREQ(img()->units[1].channel[3].name, "Factory");
  EXPECT_EQ(img()->units[1].channel[3].rec_time, 0u);

  // Written files answer as before.
  EXPECT_EQ(vars_->set(2, 1, 3, "name", "Kitchen"), "2 1 3 name Kitchen\nOK\n");
  EXPECT_EQ(vars_->reset_default(2, 1, 3, "name").reply, "2 1 3 name Factory\n");
  EXPECT_EQ(vars_->save(2, 1, 3, "name").reply, "2 1 3 name Factory\n");
  EXPECT_EQ(vars_->save(2, 1, 3, "").reply.find("ERROR"), std::string::npos);
}

TEST_F(VariablesTest, InitReloadsStoredFieldsAndListsAll) {
  write_file(defs("slave.0"), "6 0 0 name=Host\n6 0 0 interval=15\n");
  write_file(conf("slave.0"), "6 0 0 interval=30\n");
  img()->units[0].status = 7;  // read only: kept
  std::strcpy(img()->units[0].location, "stale");  // stored field without a value: emptied
  varstore::Outcome out = vars_->init(6, 0, 0);
  EXPECT_TRUE(out.ok);
  EXPECT_STREQ(img()->units[0].name, "Host");
  EXPECT_EQ(img()->units[0].interval, 30);
  EXPECT_EQ(img()->units[0].status, 7);
  EXPECT_STREQ(img()->units[0].location, "");
  EXPECT_EQ(img()->units[0].needs_update, 1);
  EXPECT_EQ(out.reply.rfind("6 0 0 ip 0\n\x07\x02", 0), 0u);
  EXPECT_NE(out.reply.find("6 0 0 status 7\n\x07\x02"), std::string::npos);
  EXPECT_EQ(out.reply.substr(out.reply.size() - 2), "\x07\x02");  // the separator stays
  EXPECT_FALSE(vars_->init(6, 32, 0).ok);
}

TEST_F(VariablesTest, SaveThenLoadRoundTrip) {
  // Every stored field of a few records survives save and a fresh load.
  std::strcpy(img()->system.smtp, "mail.example");
  img()->system.http_port = 8080;
  std::strcpy(img()->units[5].channel[10].name, "Last channel");
  img()->units[5].channel[10].alarm_high = -12.5f;
  for (int i = 0; i < 8; ++i) img()->units[5].channel[10].response[i] = static_cast<uint8_t>(i * 31);
  std::strcpy(img()->profiles[63].contact[7].destination, "555-0100");
  ASSERT_TRUE(vars_->save(0, 0, 0, "").ok);
  ASSERT_TRUE(vars_->save(2, 5, 10, "").ok);
  ASSERT_TRUE(vars_->save(5, 63, 7, "").ok);
  const std::vector<uint8_t> before = mem_;
  vars_->load_all();
  EXPECT_STREQ(img()->system.smtp, "mail.example");
  EXPECT_EQ(img()->system.http_port, 8080);
  EXPECT_STREQ(img()->units[5].channel[10].name, "Last channel");
  EXPECT_FLOAT_EQ(img()->units[5].channel[10].alarm_high, -12.5f);
  EXPECT_EQ(std::memcmp(img()->units[5].channel[10].response,
                        reinterpret_cast<const dimg::molvo_def*>(before.data())->units[5].channel[10].response,
                        sizeof img()->units[5].channel[10].response),
            0);
  EXPECT_STREQ(img()->profiles[63].contact[7].destination, "555-0100");
}

}  // namespace
