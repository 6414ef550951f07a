// The programming server's command layer: recognition of command words,
// bounds validation, access levels, secret values in replies and echoes,
// the listing replies and the host access list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/varstore/varstore_fixture.h"
#include "pcservers/pcprog/hosts_allow.h"
#include "pcservers/pcprog/prog_commands.h"

namespace {

// Runs ProgCommands over the fixture's variable store; image_, mem_ and the sandbox file helpers
// come from SandboxTest.
class ProgCommandsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    cmds_ = std::make_unique<pcprog::ProgCommands>(*vars_);
  }
  // The request as the link hands it over: a blank where the STX was.
  pclink::Reply run(const std::string& text, int level = 3) { return cmds_->handle(" " + text, level); }
  // Reads a field's current value from the image, giving "?" when the name is unknown in that
  // section or no value is read.
  std::string field(int section, int slave, int channel, const char* name) {
    const varstore::Field* f = varstore::find_field(section, name);
    EXPECT_NE(f, nullptr) << name;
    return f != nullptr ? image_->read(section, *f, slave, channel).value_or("?") : "?";
  }
  std::unique_ptr<pcprog::ProgCommands> cmds_;
};

// True when the reply text starts with the invalid-command prefix.
bool invalid(const pclink::Reply& r) { return r.text.rfind("Invalid command: ", 0) == 0; }

TEST_F(ProgCommandsTest, CommandWordsAndBounds) {
  struct Row {
    const char* request;
    bool valid;
    bool to_all;
  };
  // Ranges the rows show: group 2 has slaves 0–31 and channels 0–10, group 5 has slaves 0–63 and
  // channels 0–7, group 12 has slaves 0–127 with channel 0 only, and group 0 takes only 0 0. A
  // save on group 16 and a get on group 20 are refused. Set, default, save and init replies go to
  // all clients; gets, listings and deletes do not.
  const Row rows[] = {
      {"SETUP 0 0 0 rings 3", true, true},   // first three letters, any case
      {"Settings 0 0 0 rings 4", true, true},
      {"se 0 0 0 rings 4", false, false},    // fewer than three letters
      {"get 2 32 0 name", false, false},     // unit 32
      {"get 2 31 10 name", true, false},
      {"get 2 31 11 name", false, false},    // channel 11
      {"get 0 1 0 time", false, false},      // group 0 needs both indices 0
      {"get 5 63 7 name", true, false},
      {"get 5 64 0 name", false, false},
      {"get 5 0 8 name", false, false},
      {"get 12 127 0 name", true, false},
      {"get 12 127 1 name", false, false},
      {"get 20 0 0 x", false, false},
      {"get", false, false},                 // numbers missing
      {"save 16 0 0", false, false},
      {"delchan 3 0 0", false, false},       // only channels can be deleted
      {"delchan 2 32 0", false, false},
      {"del 2 0 5", true, false},
      {"frobnicate 0 0 0 x", false, false},
      {"list 20", true, false},              // list is always accepted
      {"list", true, false},
      {"VERSION", true, false},
      {"groups", true, false},
      {"zones", true, false},
      {"DEF 0 0 0 rings", true, true},
      {"save 0 0 0 rings", true, true},
      {"init 2 1 1", true, true},
  };
  for (const Row& r : rows) {
    const pclink::Reply reply = run(r.request);
    EXPECT_EQ(!invalid(reply), r.valid) << r.request << " -> " << reply.text;
    EXPECT_EQ(reply.to_all, r.to_all) << r.request;
  }
}

TEST_F(ProgCommandsTest, InvalidReplyNamesEveryItem) {
  // The invalid reply names the command word, the three indices, the name and the data, with -1
  // and empty for what was not given.
  EXPECT_EQ(run("get 2 32 0 name").text,
            "Invalid command: 'get'  group: 2  slave: 32  channel: 0  var:'name'  data:''\n");
  EXPECT_EQ(run("bogus").text, "Invalid command: 'bogus'  group: -1  slave: -1  channel: -1  var:''  data:''\n");
  // Words up to their buffer size are named whole.
  const std::string word(200, 'w'), name(300, 'n');
  EXPECT_EQ(run(word + " 1 2 3 " + name + " d").text,
            "Invalid command: '" + word + "'  group: 1  slave: 2  channel: 3  var:'" + name + "'  data:'d'\n");
  // An over-long command word is answered, not parsed.
  const pclink::Reply r = run(std::string(5000, 's') + " 0 0 0 rings 3");
  // A 5000-character command word gets a short invalid reply, and the rings value the request
  // would have set stays 0.
  EXPECT_TRUE(invalid(r));
  EXPECT_LT(r.text.size(), 300u);
  EXPECT_EQ(field(0, 0, 0, "rings"), "0");
}

TEST_F(ProgCommandsTest, SetGetAndDelchan) {
  // A set echoes the request followed by OK and writes the value into the image and into the
  // sys_main conf file as "indices name=value"; a get at level 1 echoes the name in the case it
  // was typed.
  pclink::Reply r = run("SETUP 0 0 0 rings 3");
  EXPECT_EQ(r.text, "0 0 0 rings 3\nOK\n");
  EXPECT_FALSE(r.others.has_value());
  EXPECT_EQ(field(0, 0, 0, "rings"), "3");
  EXPECT_EQ(read_file(path("/nolt/conf/sys_main")), "0 0 0 rings=3\n");
  EXPECT_EQ(run("get 0 0 0 RINGS", 1).text, "0 0 0 RINGS 3\n");

  r = run("set 2 4 3 name Boiler room", 2);
  EXPECT_EQ(r.text, "2 4 3 name Boiler room\nOK\n");
  EXPECT_EQ(field(2, 4, 3, "name"), "Boiler room");

  // delchan puts 2 in the update flag byte of the named channel record only; the neighbouring
  // channel 4 keeps 0.
  r = run("delchan 2 0 5", 2);
  EXPECT_EQ(r.text, "OK\n");
  EXPECT_FALSE(r.to_all);
  const int flag = varstore::group(2)->update_flag_offset;
  EXPECT_EQ(static_cast<uint8_t*>(image_->record(2, 0, 5))[flag], 2);
  EXPECT_EQ(static_cast<uint8_t*>(image_->record(2, 0, 4))[flag], 0);
}

TEST_F(ProgCommandsTest, ListingReplies) {
  // Each listing opens with a header line giving its name and a count, here 16 groups and 64
  // zones.
  const std::string groups = run("groups", 1).text;
  EXPECT_EQ(groups.rfind("groups 16\nsystem 0\ndatalog 1\nchannels 2\n", 0), 0u) << groups;
  EXPECT_NE(groups.find("\nunits 6\n"), std::string::npos);
  EXPECT_NE(groups.find("\nnetwork 13\n"), std::string::npos);
  EXPECT_NE(groups.find("\nenterprise 15\n"), std::string::npos);

  const std::string version = run("version", 1).text;
  EXPECT_EQ(version.rfind("version 9\nslaves 32\nchannels 11\n", 0), 0u);
  EXPECT_NE(version.find("\ncameras 128\nhosts_per 32\nreports 8\n"), std::string::npos);

  const std::string zones = run("zones", 1).text;
  EXPECT_EQ(zones.rfind("zones 64\nUniversal Coordinated Time=0\nEniwetok, Kwajalein=-720\n", 0), 0u);
  EXPECT_NE(zones.find("\nNewfoundland=-210\n"), std::string::npos);
  EXPECT_EQ(zones.substr(zones.size() - 35), "\nFiji, Kamchatka, Marshall Is.=720\n");

  // Although list is always accepted as a command, sections 20, 16 and -1, and no section at all,
  // get an error line inside the reply rather than the invalid-command text.
  const std::string list = run("list 0", 1).text;
  EXPECT_EQ(list.rfind("list 0\n", 0), 0u);
  EXPECT_NE(list.find("\nrings 2 1 1\n"), std::string::npos) << list;
  for (const char* req : {"list 20", "list", "list -1", "LIST 16"}) {
    const std::string t = run(req, 1).text;
    EXPECT_NE(t.find("\nError: Unknown Section\n"), std::string::npos) << req << ": " << t;
  }
}

TEST_F(ProgCommandsTest, AccessLevels) {
  struct Row {
    const char* request;
    int needed;  // lowest level that may run it
  };
  // Reading and listing need level 1, and changes to groups 2, 6 and 12 need level 2; changes to
  // groups 0, 4, 5, 9 and 13 and any read of a password field need level 3.
  const Row rows[] = {
      {"get 2 1 1 name", 1},         {"list 2", 1},
      {"groups", 1},                 {"zones", 1},
      {"version", 1},                {"set 2 1 1 name X", 2},
      {"save 2 1 1", 2},             {"init 2 1 1", 2},
      {"default 2 1 1 name", 2},     {"delchan 2 1 1", 2},
      {"set 6 1 0 name Y", 2},       {"set 12 3 0 name cam", 2},
      {"set 0 0 0 rings 5", 3},      {"save 0 0 0", 3},
      {"set 4 1 0 name Eve", 3},     {"init 4 1 0", 3},
      {"set 5 1 1 name Bob", 3},     {"default 5 1 1", 3},
      {"set 9 0 0 web_prog 2", 3},   {"set 13 0 0 needs_update 1", 3},
      {"get 4 1 0 data_password", 3}, {"get 0 0 0 smtp_password", 3},
      {"get 12 3 0 password", 3},
  };
  for (const Row& r : rows) {
    for (int level = 0; level <= 3; ++level) {
      // A refused request must leave the image bytes and the conf file exactly as they were and
      // must not go to other clients.
      const std::vector<uint8_t> before = mem_;
      const std::string conf_before = read_file(path("/nolt/conf/sys_main"));
      const pclink::Reply reply = run(r.request, level);
      if (level < r.needed) {
        EXPECT_EQ(reply.text, pcprog::kAccessRefused) << r.request << " at " << level;
        EXPECT_FALSE(reply.to_all) << r.request;
        EXPECT_TRUE(before == mem_) << r.request << " at " << level << " changed the image";
        EXPECT_EQ(read_file(path("/nolt/conf/sys_main")), conf_before);
      } else {
        EXPECT_NE(reply.text, pcprog::kAccessRefused) << r.request << " at " << level;
      }
    }
  }
}

TEST_F(ProgCommandsTest, SecretValuesInRepliesAndEchoes) {
  // A set of a secret: the requester sees its value, the other clients
  // the key with a mask in its place.
  pclink::Reply r = run("set 4 1 0 data_password s3cret!", 3);
  EXPECT_EQ(r.text, "4 1 0 data_password s3cret!\nOK\n");
  EXPECT_TRUE(r.to_all);
  ASSERT_TRUE(r.others.has_value());
  EXPECT_EQ(*r.others, "4 1 0 data_password ********\nOK\n");
  EXPECT_EQ(run("get 4 1 0 data_password", 3).text, "4 1 0 data_password s3cret!\n");

  // A record listing to every client hides the secret line's value only.
  run("set 4 1 0 name Alice", 3);
  // The save reply lists the whole record to every client; both texts hold the same number of BEL
  // characters, so masking changes values, not lines.
  r = run("save 4 1 0", 3);
  ASSERT_TRUE(r.others.has_value());
  EXPECT_NE(r.text.find("s3cret!"), std::string::npos);
  EXPECT_EQ(r.others->find("s3cret!"), std::string::npos);
  EXPECT_NE(r.others->find("4 1 0 data_password ********\n"), std::string::npos);
  EXPECT_NE(r.others->find("4 1 0 name Alice\n"), std::string::npos);
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\x07'), std::count(r.others->begin(), r.others->end(), '\x07'));

  // A Site Admin may change a camera, but sees no password in any reply.
  r = run("set 12 3 0 password campw", 2);
  EXPECT_EQ(r.text, "12 3 0 password ********\nOK\n");
  // The stored value is the real one; only the replies at level 2 are masked.
  EXPECT_EQ(field(12, 3, 0, "password"), "campw");
  r = run("init 12 3 0", 2);
  EXPECT_EQ(r.text.find("campw"), std::string::npos);
  // When others is empty, value_or checks the requester's own text instead.
  EXPECT_EQ(r.others.value_or(r.text).find("campw"), std::string::npos);
  // Requests without secrets carry no other text.
  EXPECT_FALSE(run("set 2 1 1 name X", 2).others.has_value());
}

TEST_F(ProgCommandsTest, HostsAllowTextAndAtomicWrite) {
  // The text is the grants, a blank line, the extra hosts, and another blank line, so with nothing
  // at all only the two blank lines remain; split_grants splits on commas and whitespace and drops
  // empty items.
  const std::vector<std::string> grants = pcprog::split_grants(pcprog::kDefaultHostsAllow);
  EXPECT_EQ(pcprog::hosts_allow_text(grants, {"192.168.1.7", "10.0.0.9"}),
            "ALL: 127.0.0.1\nALL: 10.1.2.0/255.255.255.0\nALL: 10.1.4.0/255.255.255.0\nALL: 10.10.10.1\n"
            "ALL: LOCAL\n\nALL: 192.168.1.7\nALL: 10.0.0.9\n\n");
  EXPECT_EQ(pcprog::split_grants(" a, b ,,c\td "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(pcprog::hosts_allow_text({}, {}), "\n\n");

  ASSERT_TRUE(common::make_dirs(path("/etc")));
  const std::string file = path("/etc/hosts.allow");
  // A 1000-byte file is replaced whole by the shorter text, and no .new file is left behind.
  write_file(file, std::string(1000, 'x'));
  ASSERT_TRUE(pcprog::write_hosts_allow(file, "ALL: LOCAL\n"));
  EXPECT_EQ(read_file(file), "ALL: LOCAL\n");
  EXPECT_FALSE(exists(file + ".new"));
  // A directory that does not exist: nothing written.
  EXPECT_FALSE(pcprog::write_hosts_allow(path("/missing/hosts.allow"), "x"));
}

}  // namespace
