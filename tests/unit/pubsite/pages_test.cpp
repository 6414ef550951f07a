// Status pages: data arrays of the HTML page, escaping of names coming from
// nodes, the WML deck's file set, order and content.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/runner.h"
#include "pubsite/pages.h"
#include "tests/unit/sandbox_root.h"

using namespace pubsite;

namespace {

// Heap image zeroed with memset, so every field a test does not set is 0. operator-> and get
// return the raw pointer that the render calls take.
struct image {
  std::unique_ptr<dimg::molvo_def> p{new dimg::molvo_def()};
  image() { std::memset(p.get(), 0, sizeof *p); }
  dimg::molvo_def* operator->() { return p.get(); }
  dimg::molvo_def* get() { return p.get(); }
};

// A small appliance: the host (unit 0, in_use left 0 on purpose) with two
// channels, node 1 out of use, node 2 with a channel, an IP alarm and a
// power controller.
void fill_small(dimg::molvo_def* m) {
  // The HTML page is written under this name, and it shows up as filesname.
  dimg::write_text(m->system.web_ftp_html, "status.html");
  dimg::write_text(m->system.web_ftp_wml, "mobile.wml");
  dimg::unit_def& h = m->units[0];
  dimg::write_text(h.name, "Host \"A\"");
  dimg::write_text(h.description, "Server room");
  dimg::write_text(h.location, "Basement");
  // Read as a signed 32-bit value, 0xFEFFFFFF is 4278190079 - 4294967296 = -16777217, the text
  // expected in U[0][0].
  h.ip = 0xFEFFFFFFu;  // shows as a signed number
  h.time_zone = 5;
  // 0x81 = 129 shows in UK[2][0]; its bits 0 and 7 select cameras 16 and 23.
  h.cameras[2] = 0x81;
  h.channel[0].in_use = 1;
  h.channel[0].type = 1;
  h.channel[0].status = 2;
  // Values are cut toward zero in the HTML arrays: -3.7 becomes "-3", min 10.9 becomes "10" and
  // max 21.2 becomes "21".
  h.channel[0].real_value = -3.7f;
  h.channel[0].min = 10.9f;
  h.channel[0].max = 21.2f;
  h.channel[0].last_alarm = 1700000000;
  dimg::write_text(h.channel[0].name, "Rack temp");
  h.channel[3].in_use = 1;
  // Type 12 with sub_type 3 becomes type code 23 in UC[6][3][0].
  h.channel[3].type = 12;
  h.channel[3].sub_type = 3;
  h.channel[3].real_value = 12.5f;
  dimg::write_text(h.channel[3].name, "Feed current");
  h.channel[4].in_use = 0;  // absent
  m->units[1].in_use = 0;
  dimg::write_text(m->units[1].name, "Gone");
  dimg::unit_def& n = m->units[2];
  n.in_use = 1;
  dimg::write_text(n.name, "Node two");
  n.channel[1].in_use = 1;
  n.channel[1].type = 2;
  n.channel[1].real_value = 45.25f;
  dimg::write_text(n.channel[1].name, "Humidity");
  n.ip_alarm[5].in_use = 1;
  // 0xC0A80105 is written in dotted form as 192.168.1.5.
  n.ip_alarm[5].ip_address = 0xC0A80105u;
  n.ip_alarm[5].port = 443;
  n.ip_alarm[5].status = 9;
  dimg::write_text(n.ip_alarm[5].name, "Router");
  // An in-use IP alarm whose address stays 0 is listed as 0.0.0.0. Its index past 32 also makes
  // the deck add unit 2's second IP card.
  n.ip_alarm[40].in_use = 1;
  dimg::write_text(n.ip_alarm[40].name, "Blank");
  n.pgate_in_use = 1;
  n.pgate_version = 1;
  n.pgate_volts = 119.6f;
  n.pgate_amps = 2.25f;
  n.pgate_watts = 268.0f;
  dimg::write_text(n.pgate_name, "Strip");
  dimg::write_text(n.pgate_outlet[0].name, "Server");
  n.pgate_outlet[0].state = 1;
  n.pgate_outlet[0].volts = 120.0f;
  n.pgate_outlet[0].amps = 1.5f;
  m->cameras[3].type = 2;
  // 0x7F000001 appears in decimal as 2130706433 in KI[2][3].
  m->cameras[3].ip = 0x7F000001u;
  m->cameras[3].port = 8080;
  dimg::write_text(m->cameras[3].name, "Door");
}

// getline drops each '\n', so the entries compare equal to whole lines without line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
  for (const auto& x : lines)
    if (x == l) return true;
  return false;
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& p) {
  for (const auto& x : lines)
    if (x.compare(0, p.size(), p) == 0) return true;
  return false;
}

// The search restarts one past each match, so overlapping hits count: "aa" occurs twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

host_zone zone330() {
  host_zone z;
  z.offset_min = 330;
  z.std_name = "IST";
  z.dst_name = "IDT";
  z.dst_now = 0;
  return z;
}

}  // namespace

TEST(HtmlPage, DataArraysOfASmallImage) {
  image m;
  fill_small(m.get());
  // 1700000123 is passed as the current time and shows up unchanged as hgmtTime.
  const std::string page = render_html(m.get(), 1700000123, zone330());
  const auto lines = lines_of(page);

  // The host is listed although its in_use was 0, and the image now says so.
  EXPECT_EQ(m->units[0].in_use, 1);
  // In the page the name's double quotes become apostrophes (Host 'A'), yet the image keeps the
  // original text, as checked further down.
  const char* present[] = {
      "var h_loc_tz = \"330\";",
      "var hgmtTime = \"1700000123\";",
      "var std_tz_name = \"IST\";",
      "var dsv_tz_name = \"IDT\";",
      "var dsv_time = \"0\";",
      "var filesname = \"status.html\";",
      "var wl_file_name = \"mobile.wml\";",
      "U[0][0]=\"-16777217\";",
      "U[1][0]=\"5\";",
      "U[2][0]=\"Host 'A'\";",
      "U[3][0]=\"Server room\";",
      "U[8][0]=\"1\";",
      "U[11][0]=\"0\";",
      "UC[0][0][0]=\"-3\";",
      "UC[1][0][0]=\"10\";",
      "UC[2][0][0]=\"21\";",
      "UC[3][0][0]=\"1700000000\";",
      "UC[6][0][0]=\"1\";",
      "UC[7][0][0]=\"2\";",
      "UC[8][0][0]=\"Rack temp\";",
      "UC[6][3][0]=\"23\";",
      "UC[0][3][0]=\"12\";",
      "U[2][2]=\"Node two\";",
      "UC[0][1][2]=\"45\";",
      "UI[0][2][5]=\"192.168.1.5\";",
      "UI[2][2][5]=\"Router\";",
      "UI[5][2][5]=\"443\";",
      "UI[6][2][5]=\"9\";",
      "UI[7][2][5]=\"1\";",
      "UI[0][2][40]=\"0.0.0.0\";",
      "U[15][2]=\" 120\";",
      "U[16][2]=\" 2.2\";",
      "U[17][2]=\"268.0\";",
      "UP[0][0][2]=\"Server\";",
      "UP[1][0][2]=\"1\";",
      "UP[2][0][2]=\" 120\";",
      "UP[3][0][2]=\" 1.5\";",
      "KI[0][3]=\"2\";",
      "KI[1][3]=\"8080\";",
      "KI[2][3]=\"2130706433\";",
      "KI[3][3]=\"Door\";",
      "KI[2][0]=\"0\";",
      "UK[2][0]=\"129\";",
      "UK[0][31]=\"0\";",
  };
  for (const char* l : present) EXPECT_TRUE(has_line(lines, l)) << l;

  // Unit 1 is out of use: no unit, channel, IP alarm or outlet entries.
  const char* absent[] = {"U[2][1]=", "U[8][1]=", "UC[0][4][0]=", "UP[0][0][0]=", "UI[0][0][", "UC[0][0][1]="};
  // Each prefix would only appear if an out-of-use unit, an unused channel or a unit without a
  // power controller were written out.
  for (const char* p : absent) EXPECT_FALSE(has_prefix(lines, p)) << p;
  // Channels, IP alarms and outlets only of listed units and when in use.
  std::size_t uc = 0, ui = 0, up = 0;
  // rfind with position 0 only matches at the start, so these count lines beginning with each
  // array name.
  for (const auto& l : lines) {
    uc += l.rfind("UC[", 0) == 0 ? 1 : 0;
    ui += l.rfind("UI[", 0) == 0 ? 1 : 0;
    up += l.rfind("UP[", 0) == 0 ? 1 : 0;
  }
  // Three channels are in use (unit 0's 0 and 3, unit 2's 1) with nine lines each. The two IP
  // alarms of unit 2 give eight lines each. The 40 UP lines all come from unit 2, the only unit
  // with pgate_in_use set.
  EXPECT_EQ(uc, 3u * 9u);
  EXPECT_EQ(ui, 2u * 8u);
  EXPECT_EQ(up, 8u * 5u);
  // The image keeps its text.
  EXPECT_EQ(dimg::read_text(m->units[0].name), "Host \"A\"");

  // Fixed pieces of the page.
  EXPECT_EQ(page.rfind("<!doctype html public \"-//w3c//dtd html 4.0 transitional//en\">", 0), 0u);
  EXPECT_NE(page.find("<META http-equiv=\"Refresh\" content=\"60\">"), std::string::npos);
  EXPECT_NE(page.find("<title>QEL nolt</title>"), std::string::npos);
  EXPECT_NE(page.find("<th>DEVICE</th><th>DESCRIPTION</th><th>LOCATION</th><th>STATUS</th>"), std::string::npos);
  EXPECT_NE(page.find("QEL-banner.jpg"), std::string::npos);
  // The size check keeps substr from starting before the page begins.
  EXPECT_TRUE(page.size() > 20 && page.substr(page.size() - 8) == "</HTML>\n");
}

// Names must stay inside their JavaScript strings. '<' and '>' become \x3C and \x3E, '&' becomes
// \x26, a backslash is doubled, a double quote becomes an apostrophe and byte 1 becomes the text
// \x01. As a result no name can add a closing script tag or another comment opener.
TEST(HtmlPage, HostileNamesCannotLeaveTheScriptStrings) {
  image m;
  const std::string evil = "</script><b>\"\\&<!--\x01";
  dimg::write_text(m->units[0].name, evil);
  dimg::write_text(m->units[0].channel[0].name, "a\\\"b</SCRIPT>");
  m->units[0].channel[0].in_use = 1;
  dimg::write_text(m->cameras[0].name, "<img src=x>");
  const std::string page = render_html(m.get(), 0, zone330());
  // Only the page's own three script elements close.
  EXPECT_EQ(count(page, "</script>"), 3u);
  EXPECT_EQ(count(page, "</SCRIPT>"), 0u);
  EXPECT_EQ(count(page, "<!--"), 1u);
  const auto lines = lines_of(page);
  EXPECT_TRUE(has_line(lines, "U[2][0]=\"\\x3C/script\\x3E\\x3Cb\\x3E'\\\\\\x26\\x3C!--\\x01\";"));
  EXPECT_TRUE(has_line(lines, "UC[8][0][0]=\"a\\\\'b\\x3C/SCRIPT\\x3E\";"));
  EXPECT_TRUE(has_line(lines, "KI[3][0]=\"\\x3Cimg src=x\\x3E\";"));
}

// Type 12 combines with sub_type 1..3 into 21..23, and sub_type 0 keeps 12; other types ignore
// sub_type, so 1 with 3 stays 1. Status 0 and 7 read Normal (green), 1 Pending (yellow), and
// everything else red; 10 and any higher value read "not defined".
TEST(HtmlPage, TypeCodesAndStatusWords) {
  struct {
    int type, sub, code;
  } types[] = {{12, 0, 12}, {12, 3, 23}, {12, 1, 21}, {12, 2, 22}, {1, 3, 1}, {17, 0, 17}};
  for (const auto& t : types) EXPECT_EQ(html_type_code(t.type, t.sub), t.code) << t.type << "/" << t.sub;
  struct {
    int status;
    const char* word;
    const char* colour;
  } words[] = {{0, "Normal", "#00CC99"}, {7, "Normal", "#00CC99"}, {1, "Pending", "#FFFF00"},
               {2, "Alarm", "#FF0000"},  {3, "Alarm", "#FF0000"},  {4, "Low", "#FF0000"},
               {5, "High", "#FF0000"},   {6, "Timed out", "#FF0000"}, {8, "Trouble", "#FF0000"},
               {9, "IP Down", "#FF0000"}, {10, "not defined", "#FF0000"}, {255, "not defined", "#FF0000"}};
  for (const auto& w : words) {
    EXPECT_STREQ(status_word(w.status), w.word) << w.status;
    EXPECT_STREQ(status_colour(w.status), w.colour) << w.status;
  }
}

TEST(HtmlPage, WrittenToItsFile) {
  image m;
  testenv::TempDir tmp("pagetest");
  const std::string dir = tmp.path();
  const std::string path = std::string(dir) + "/ffstatus.html";
  std::string err;
  // On success the call returns 0 and the file holds more than 1000 bytes, even for an all-zero
  // image.
  EXPECT_EQ(write_html_page(m.get(), path, 0, &err), 0);
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);
  // A path whose directory does not exist makes it return -1 and set the error text.
  EXPECT_EQ(write_html_page(m.get(), std::string(dir) + "/missing/x.html", 0, &err), -1);
  EXPECT_EQ(err, "FTP - can not open web html file");
  ::unlink(path.c_str());
}

// ---------------------------------------------------------------------------

TEST(WmlDeck, FileSetAndOrder) {
  // Unit 5 is added so the deck lists units 0, 2 and 5. Unit 1 is out of use and gets no cards.
  image m;
  fill_small(m.get());
  m->units[5].in_use = 1;
  dimg::write_text(m->units[5].name, "Five");
  // The expected order is the fixed RM1/RM2 cards, then one RM3ax card per listed unit, then the
  // RM3en cards with unit 2's extra b and c IP cards. The entry file comes last.
  const auto cards = render_wml(m.get(), "mobile");
  std::vector<std::string> files;
  for (const auto& c : cards) files.push_back(c.file);
  const std::vector<std::string> expected = {
      "RM1mawlmobile.wml",    "RM2aswlmobile.wml",     "RM2fswlmobile.wml",   "RM3axwl_mobile_0.wml",
      "RM3axwl_mobile_2.wml", "RM3axwl_mobile_5.wml",  "RM3enwl_mobile_0.wml", "RM3enwl_mobile_2.wml",
      "RM3enwl_mobile_2b.wml", "RM3enwl_mobile_2c.wml", "RM3enwl_mobile_5.wml", "mobile.wml",
  };
  EXPECT_EQ(files, expected);

  testenv::TempDir tmp("wmltest");
  const std::string dir = tmp.path();
  upload_list list;
  std::vector<std::string> log;
  // write_wml_deck returns how many cards it wrote, lists them in the same order and logs nothing
  // on success.
  EXPECT_EQ(write_wml_deck(m.get(), "mobile", dir, list, &log), 12);
  EXPECT_EQ(list.names, expected);
  EXPECT_TRUE(log.empty());
  for (const auto& f : expected) ::unlink((std::string(dir) + "/" + f).c_str());
  // A directory that cannot be written: every card is skipped and reported.
  upload_list none;
  log.clear();
  // With an unwritable directory it returns 0, lists nothing and leaves the open error as the last
  // log line.
  EXPECT_EQ(write_wml_deck(m.get(), "mobile", std::string(dir) + "/missing", none, &log), 0);
  EXPECT_TRUE(none.names.empty());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "FTP - can not wap indx open file");
}

// Writes the deck under a file size limit of `limit` bytes (as a full disk
// would, it cuts every longer card short) and tells whether exactly the cards
// written whole were listed and left on disk.
static bool deck_under_size_limit(dimg::molvo_def* m, const std::string& dir, const std::vector<wml_card>& cards,
                                  std::size_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored so a write past the limit fails with an error instead of killing the
  // process. The soft and hard limits are both set, which cannot be raised again, so this runs
  // only in the child process of EXPECT_EXIT. A card must be listed exactly when its text fits
  // within the limit, and left on disk exactly when it is listed.
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = limit;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  upload_list list;
  std::vector<std::string> log;
  const int n = write_wml_deck(m, "mobile", dir, list, &log);
  bool good = n == static_cast<int>(list.names.size());
  for (const auto& c : cards) {
    const bool listed = std::find(list.names.begin(), list.names.end(), c.file) != list.names.end();
    const bool left = ::access((dir + "/" + c.file).c_str(), F_OK) == 0;
    good = good && listed == (c.text.size() <= limit) && left == listed;
  }
  return good;
}

TEST(WmlDeck, CardsNotWrittenWholeAreNeitherListedNorLeft) {
  image m;
  fill_small(m.get());
  testenv::TempDir tmp("wmltest");
  const std::string dir = tmp.path();
  const auto cards = render_wml(m.get(), "mobile");
  const std::size_t kLimit = 300;
  std::size_t whole = 0;
  // The two asserts make sure 300 bytes splits the deck, so both the kept and the dropped side are
  // checked.
  for (const auto& c : cards) whole += c.text.size() <= kLimit ? 1 : 0;
  ASSERT_GT(whole, 0u);
  ASSERT_LT(whole, cards.size());
  // The child exits 0 only when deck_under_size_limit found every card handled correctly.
  EXPECT_EXIT(std::exit(deck_under_size_limit(m.get(), dir, cards, kLimit) ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
  for (const auto& c : cards) ::unlink((std::string(dir) + "/" + c.file).c_str());
}

TEST(WmlDeck, CardContents) {
  image m;
  fill_small(m.get());
  // Unit 3 has two channels in alarm, unit 4 none.
  m->units[3].in_use = 1;
  dimg::write_text(m->units[3].name, "Three");
  for (int c : {0, 1}) {
    m->units[3].channel[c].in_use = 1;
    m->units[3].channel[c].status = 2;
  }
  m->units[4].in_use = 1;
  dimg::write_text(m->units[4].name, "Four");
  m->units[4].channel[0].in_use = 1;
  // With the prefix "st", every card file name carries "st".
  const auto cards = render_wml(m.get(), "st");
  auto card = [&](const std::string& f) -> std::string {
    for (const auto& c : cards)
      if (c.file == f) return c.text;
    ADD_FAILURE() << "no card " << f;
    return {};
  };
  const std::string sum = card("RM2aswlst.wml");
  EXPECT_NE(sum.find("Three:<a href=\"RM3axwl_st_3.wml\">Alarm</a>"), std::string::npos);
  EXPECT_NE(sum.find("Four:<a href=\"RM3axwl_st_4.wml\">No Alarm</a>"), std::string::npos);
  // The host's double quotes come out as &apos; in WML. Its channel 0 is in status 2, so the host
  // counts as Alarm.
  EXPECT_NE(sum.find("Host &apos;A&apos;:<a href=\"RM3axwl_st_0.wml\">Alarm</a>"), std::string::npos);
  EXPECT_EQ(sum.find("Gone"), std::string::npos);

  const std::string env0 = card("RM3enwl_st_0.wml");
  // WML values keep two decimals and a unit: 12.5 becomes "12.50 amps" and -3.7 becomes "-3.70 C".
  EXPECT_NE(env0.find("Feed current:Normal<br/>\n12.50 amps<br/>"), std::string::npos);
  EXPECT_NE(env0.find("Rack temp:Alarm<br/>\n-3.70 C<br/>"), std::string::npos);

  const std::string env2 = card("RM3enwl_st_2.wml");
  // Unit 2's IP alarms are split across two cards, 1-32 on "b" and 33-64 on "c"; alarm 5 lands on
  // "b".
  EXPECT_NE(env2.find("<a href=\"RM3enwl_st_2b.wml\">IP's 1-32:</a>"), std::string::npos);
  EXPECT_NE(env2.find("<a href=\"RM3enwl_st_2c.wml\">IP's 33-64:</a>"), std::string::npos);
  EXPECT_NE(env2.find("<strong>ZezerEdud</strong><br/><br/>"), std::string::npos);
  EXPECT_NE(env2.find("Server:On<br/>\nVolts= 120<br/>\nAmps=1.5<br/>"), std::string::npos);
  const std::string ipb = card("RM3enwl_st_2b.wml");
  EXPECT_NE(ipb.find("Router<br/>\nIP address:192.168.1.5<br/>\nIP Down<br/>\nLast response:never<br/>"),
            std::string::npos);

  const std::string ax4 = card("RM3axwl_st_4.wml");
  // Unit 4 has no IP alarm in use, so its alarm card says none.
  EXPECT_NE(ax4.find("IP alarms:<br/>\nnone<br/>"), std::string::npos);
  const std::string entry = card("st.wml");
  // The entry card only forwards: a timer of 1 jumps to the RM1 card, and there is no head
  // element.
  EXPECT_NE(entry.find("ontimer=\"RM1mawlst.wml\""), std::string::npos);
  EXPECT_NE(entry.find("<timer value=\"1\"/>"), std::string::npos);
  EXPECT_EQ(entry.find("<head>"), std::string::npos);
}

// Node 2 lost (status 10 declared dead, then 1 not connected): its last
// values are never shown as live. The cards say "Not responding" with the
// last time the publisher saw it connected, every status is "Unknown" and
// every value "Last:"; the HTML data carry that time as U[18].
TEST(WmlDeck, LostNodesNeverShowTheirLastValuesAsLive) {
  // Both lost statuses must give the same output apart from the status number in U[6].
  for (int status : {10, 1}) {
    image m;
    fill_small(m.get());
    dimg::unit_def& n = m->units[2];
    n.node_support_level = 1;
    // Left at status 0 (Normal), so any "Normal" on the lost node's cards would be a stale live
    // word.
    n.ip_alarm[5].status = 0;  // the last state it sent was normal
    unit_contacts contacts;
    // The first note stores 1700000000 for unit 2 while its status is still 0. The second note,
    // after the status change, leaves that time as it is. Unit 1 is never in use and stays at 0.
    contacts.note(m.get(), 1700000000);  // seen connected
    n.status = static_cast<uint8_t>(status);
    contacts.note(m.get(), 1700000600);  // lost: the time stays
    EXPECT_EQ(contacts.last[2], 1700000000u);
    EXPECT_EQ(contacts.last[1], 0u);  // not in use: never seen

    const auto cards = render_wml(m.get(), "st", &contacts);
    auto card = [&](const std::string& f) -> std::string {
      for (const auto& c : cards)
        if (c.file == f) return c.text;
      ADD_FAILURE() << "no card " << f;
      return {};
    };
    // render_wml takes no host_zone, so the expected stamp is built with localtime_r in the
    // process's own zone, as MM/DD/YY HH:MM.
    const std::string when = [] {
      std::time_t t = 1700000000;
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                    tm.tm_hour, tm.tm_min);
      return std::string(buf);
    }();
    const std::string lost = "<strong>Not responding</strong><br/>\nLast contact:" + when + "<br/>\n";
    const std::string sum = card("RM2aswlst.wml");
    EXPECT_NE(sum.find("Node two:<a href=\"RM3axwl_st_2.wml\">Not responding</a>"), std::string::npos) << sum;
    const std::string env = card("RM3enwl_st_2.wml");
    EXPECT_NE(env.find(lost), std::string::npos) << env;
    EXPECT_NE(env.find("Humidity:Unknown<br/>\nLast:45.25 %<br/>"), std::string::npos) << env;
    EXPECT_EQ(env.find("Normal"), std::string::npos) << env;
    const std::string ax = card("RM3axwl_st_2.wml");
    EXPECT_NE(ax.find(lost), std::string::npos) << ax;
    EXPECT_NE(ax.find("Humidity:Unknown<br/>"), std::string::npos) << ax;
    EXPECT_NE(ax.find("Router:Unknown<br/>"), std::string::npos) << ax;
    EXPECT_NE(ax.find("Strip:<br/>\nUnknown:<br/>"), std::string::npos) << ax;
    const std::string ipb = card("RM3enwl_st_2b.wml");
    EXPECT_NE(ipb.find(lost), std::string::npos) << ipb;
    EXPECT_NE(ipb.find("IP address:192.168.1.5<br/>\nUnknown<br/>"), std::string::npos) << ipb;
    // The connected host keeps its live words.
    EXPECT_NE(card("RM3enwl_st_0.wml").find("Feed current:Normal<br/>\n12.50 amps<br/>"), std::string::npos);
    EXPECT_EQ(card("RM3enwl_st_0.wml").find("Not responding"), std::string::npos);

    // A unit never seen connected has an unknown last contact.
    const auto fresh = render_wml(m.get(), "st");
    for (const auto& c : fresh) {
      if (c.file == "RM3enwl_st_2.wml") {
        EXPECT_NE(c.text.find("Last contact:unknown<br/>"), std::string::npos);
      }
    }

    // U[18] holds each unit's last contact. The host is still connected, so the second note
    // updated it to 1700000600, and the arrays now need 19 rows.
    const auto lines = lines_of(render_html(m.get(), 1700000700, zone330(), &contacts));
    EXPECT_TRUE(has_line(lines, "U[18][2]=\"1700000000\";"));
    EXPECT_TRUE(has_line(lines, "U[18][0]=\"1700000600\";"));
    EXPECT_TRUE(has_line(lines, "U[6][2]=\"" + std::to_string(status) + "\";"));
    EXPECT_TRUE(has_line(lines, "for (var i = 0; i < 19; i++) U[i] = new Array(32);"));
  }
}

TEST(WmlDeck, HostileNamesStayWellFormed) {
  // Skipped when xmllint is missing. --nonet keeps it from fetching anything while checking that
  // every card stays well-formed XML.
  if (common::resolve_program("xmllint").empty()) GTEST_SKIP() << "xmllint is not installed";
  image m;
  fill_small(m.get());
  dimg::write_text(m->units[0].name, "<&\"'>\x01\xe9]]>");
  dimg::write_text(m->units[2].channel[1].name, "&amp;<!--x");
  dimg::write_text(m->units[2].pgate_name, "a<b");
  dimg::write_text(m->units[2].ip_alarm[5].name, "\"><card");
  // wml_name keeps 13 characters and turns the double quote into &apos;. From "0123456789\"12345"
  // that leaves "0123456789", the quote and "12".
  EXPECT_EQ(wml_name("0123456789\"12345"), "0123456789&apos;12");
  testenv::TempDir tmp("wmlxml");
  const std::string dir = tmp.path();
  upload_list list;
  write_wml_deck(m.get(), "st", dir, list, nullptr);
  ASSERT_FALSE(list.names.empty());
  std::vector<std::string> argv{"xmllint", "--noout", "--nonet"};
  for (const auto& f : list.names) argv.push_back(std::string(dir) + "/" + f);
  common::RunOptions o;
  o.capture_output = true;
  o.timeout_ms = 30000;
  const common::RunResult r = common::run_command(argv, o);
  EXPECT_TRUE(r.ok()) << r.output;
  for (const auto& f : list.names) ::unlink((std::string(dir) + "/" + f).c_str());
}

// "RM3enwl_" (8) + 14 letters + "_31c" (4) + ".wml" (4) = 30 characters are accepted, and one
// letter more is refused. Names with a path, a space or no characters are refused too.
TEST(UploadList, RefusesWhatDoesNotFit) {
  upload_list l;
  EXPECT_TRUE(l.add("RM3enwl_abcdefghijklmn_31c.wml"));  // 30 characters
  EXPECT_FALSE(l.add("RM3enwl_abcdefghijklmno_31c.wml"));
  EXPECT_FALSE(l.add("../etc/passwd"));
  EXPECT_FALSE(l.add("a b.wml"));
  EXPECT_FALSE(l.add(""));
  upload_list full;
  // Fills the list to kMaxEntries, so the next add must fail.
  for (std::size_t i = 0; i < upload_list::kMaxEntries; ++i) ASSERT_TRUE(full.add("x" + std::to_string(i)));
  EXPECT_FALSE(full.add("one-more"));
}
