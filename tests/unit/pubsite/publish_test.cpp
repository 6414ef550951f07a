// Publishing pieces: upload scripts, account checks, reading the ftp
// client's transcript, camera file lists and URLs, WML base names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/pipe_packet.h"
#include "pubsite/publish.h"
#include "tests/unit/sandbox_root.h"

using namespace pubsite;

namespace {

// Shared account whose fields all pass check_account; its host, user and password make up the
// machine line at the head of every script below.
const ftp_account kAcct{"ftp.example.net", "web", "s3cret", "site/pub"};

using testenv::read_file;

}  // namespace

TEST(UploadScript, GoldenBytes) {
  const std::string head =
      "machine ftp.example.net login web password s3cret\n"
      "macdef init \n"
      "passive \n"
      "bin \n";
  // Built with an explicit length of two so the NUL byte survives; a plain literal would end at
  // the NUL and the expected text would lose both bytes.
  const std::string end("\0\n", 2);
  // The camera script changes the remote directory before the local one, and a slash is added
  // after the folder name.
  EXPECT_EQ(netrc_text(script_kind::camera, kAcct, "acamera3status.jpg", ""),
            head +
                "cd site/pub/ \n"
                "lcd /cambuffer \n"
                "put acamera3status.jpg\n"
                "chmod 744 acamera3status.jpg \n"
                "bye \n" +
                end);
  // The page goes up under an ff-prefixed name, the live name is deleted, and the upload is
  // renamed over it. Three fixed images then follow from /www/cgi-bin.
  EXPECT_EQ(netrc_text(script_kind::html, kAcct, "status.html", ""),
            head +
                "lcd /nolt \n"
                "cd site/pub/ \n"
                "put ffstatus.html\n"
                "delete status.html \n"
                "rename ffstatus.html status.html \n"
                "chmod 744 status.html \n"
                "lcd /www/cgi-bin \n"
                "put QEL-banner.jpg\n"
                "chmod 744 QEL-banner.jpg \n"
                "put dash_box-red.gif\n"
                "chmod 744 dash_box-red.gif \n"
                "put plus_box-blue.gif\n"
                "chmod 744 plus_box-blue.gif \n"
                "bye \n" +
                end);
  EXPECT_EQ(netrc_text(script_kind::wml, kAcct, "RM1mawlst.wml", "/sandbox"),
            head +
                "lcd /sandbox/www \n"
                "cd site/pub/ \n"
                "put RM1mawlst.wml\n"
                "chmod 744 RM1mawlst.wml \n"
                "bye \n" +
                end);
  // Four transfers for the page script: the page itself plus its three images.
  EXPECT_EQ(script_transfers(script_kind::html), 4);
  EXPECT_EQ(script_transfers(script_kind::camera), 1);
}

TEST(UploadScript, WrittenPrivatelyAndNeverThroughALink) {
  testenv::TempDir tmp("netrctest");
  const std::string dir = tmp.path();
  const std::string path = dir + "/.netrc";
  // An older file with wide rights is narrowed.
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0644);
  const std::string text = netrc_text(script_kind::wml, kAcct, "x.wml", "");
  // write_netrc returns 0 on success and -1 on each refusal checked in this test.
  ASSERT_EQ(write_netrc(path, text), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The existing 0644 file is narrowed to owner read and write, with no special bits left.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), text);
  ::unlink(path.c_str());

  const std::string target = dir + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // A link standing where the script goes is refused, so the file it points to still holds "keep".
  EXPECT_EQ(write_netrc(path, text), -1);
  EXPECT_EQ(read_file(target), "keep");
  ::unlink(path.c_str());
  ::unlink(target.c_str());
  // A parent directory that does not exist also gives -1.
  EXPECT_EQ(write_netrc(dir + "/no/such/dir/.netrc", text), -1);
}

// Accepted cases include an empty folder and punctuation such as !#$% in the password. Refused
// cases include an empty host or password, a host beginning with '-', and spaces, tabs, newlines,
// commas, backslashes, quotes or DEL in the fields shown.
TEST(UploadScript, AccountChecks) {
  struct {
    ftp_account a;
    bool ok;
  } cases[] = {
      {{"ftp.example.net", "web", "s3cret", "site/pub"}, true},
      {{"127.0.0.1", "u", "p!#$%", ""}, true},
      {{"", "web", "pw", "f"}, false},
      {{"-oProxy", "web", "pw", "f"}, false},
      {{"host\nmachine evil", "web", "pw", "f"}, false},
      {{"host", "we b", "pw", "f"}, false},
      {{"host", "web", "pw default", "f"}, false},
      {{"host", "web", "", "f"}, false},
      {{"host", "web", "a,b", "f"}, false},
      {{"host", "web", "a\\b", "f"}, false},
      {{"host", "web", "\"pw", "f"}, false},
      {{"host", "web", "pw\t", "f"}, false},
      {{"host", "web", "pw", "my dir"}, false},
      {{"host", "web", "pw", "dir\n!sh"}, false},
      {{"host", "web", "pw\x7f", "f"}, false},
  };
  for (const auto& c : cases) {
    // check_account returns an empty result when it accepts, so empty() is compared with ok.
    EXPECT_EQ(check_account(c.a).empty(), c.ok) << c.a.host << "|" << c.a.user << "|" << c.a.password << "|"
                                                << c.a.folder;
  }
}

// logged_in comes from a 230 reply and completed counts 226 replies; other codes such as 125 and
// 200 add nothing.
TEST(FtpTranscript, LoginAndTransfers) {
  const char* good =
      "Connected to 127.0.0.1.\n"
      "220 pyftpdlib 1.5.7 ready.\n"
      "331 Username ok, send password.\n"
      "230 Login successful.\n"
      "Remote system type is UNIX.\n"
      "passive \n"
      "200 Type set to: Binary.\n"
      "local: page.html remote: page.html\n"
      "200 Active data connection established.\n"
      "125 Data connection already open. Transfer starting.\n"
      "226 Transfer complete.\n"
      "6 bytes sent in 00:00 (28.30 KiB/s)\n"
      "200 SITE CHMOD successful.\n"
      "221 Goodbye.\n";
  struct {
    const char* text;
    bool logged_in;
    int completed;
  } cases[] = {
      {good, true, 1},
      {"Connected to h.\n220 hi\n331 pw\n530 Authentication failed.\nLogin failed.\n221 bye\n", false, 0},
      {"ftp: Can't connect to `127.0.0.1:21': Connection refused\nftp: Can't connect to `127.0.0.1:21'\n", false, 0},
      {"230-Welcome\n230-more\n230 Login ok\n226-Transfer\n226 Transfer complete\n226 Transfer complete", true, 2},
      {"local: x remote: x\n230 ok\n553 Could not create file.\n", true, 0},
      {"2300 no\n 226 indented\n226\n226-\nxyz 226 \n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const ftp_transcript t = parse_ftp_output(c.text);
    EXPECT_EQ(t.logged_in, c.logged_in) << c.text;
    EXPECT_EQ(t.completed, c.completed) << c.text;
  }
}

TEST(Cameras, FileListAndUrls) {
  std::unique_ptr<dimg::molvo_def> m(new dimg::molvo_def());
  // Zeroing leaves every other camera at type 0 and address 0, so only the cameras set below can
  // appear.
  std::memset(m.get(), 0, sizeof *m);
  m->cameras[3].type = 2;
  m->cameras[3].ip = 0x7F000001u;
  m->cameras[7].type = 1;
  m->cameras[7].ip = 0x0A000002u;
  m->cameras[7].port = 8081;
  m->cameras[9].type = 1;  // no address: never listed
  m->cameras[11].type = 5;  // unknown type: no pictures
  m->cameras[11].ip = 1;
  m->cameras[12].type = 18;
  m->cameras[12].ip = 0xC0A80001u;
  m->cameras[12].port = 81;

  // Types 2 and 18 give four pictures each, lettered a to d, and type 1 gives one. Cameras with no
  // address or of type 5 give none. Each name is letter, "camera", index, page stem and ".jpg", in
  // camera order.
  const auto files = camera_files(m.get(), "status.html");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  const std::vector<std::string> expected = {
      "acamera3status.jpg",  "bcamera3status.jpg",  "ccamera3status.jpg",  "dcamera3status.jpg",
      "acamera7status.jpg",  "acamera12status.jpg", "bcamera12status.jpg", "ccamera12status.jpg",
      "dcamera12status.jpg",
  };
  EXPECT_EQ(names, expected);

  struct {
    int cam;
    const char* file;
    const char* url;
  } urls[] = {
      {3, "ccamera3status.jpg", "http://127.0.0.1:80/jpg/3/image.jpg"},
      {3, "Acamera3status.jpg", "http://127.0.0.1:80/jpg/1/image.jpg"},
      {7, "acamera7status.jpg", "http://10.0.0.2:8081/jpg/image.jpg"},
      {12, "dcamera12status.jpg", "http://192.168.0.1:81/cgi-bin/hugesize.jpg?camera=4"},
      {3, "ecamera3status.jpg", ""},
      {3, "", ""},
  };
  // The letter picks the channel: c on camera 3 maps to /jpg/3/ and an uppercase A falls back to
  // /jpg/1/. On type 18, d gives camera=4. A letter past d, or an empty name, gives an empty URL.
  // A port of 0 is written as 80.
  for (const auto& u : urls) {
    EXPECT_EQ(camera_url(m->cameras[u.cam], m->cameras[u.cam].type, u.file), u.url) << u.file;
  }

  // The stem is the name before ".html"; any other ending gives an empty stem, so "a.htm" yields
  // pictures such as "acamera3.jpg".
  EXPECT_EQ(page_stem("status.html"), "status");
  EXPECT_EQ(page_stem("x.htm"), "");
  EXPECT_EQ(camera_files(m.get(), "a.htm").front().name, "acamera3.jpg");
}

// wml_base_name cuts at the first dot ("a.b.c" gives "a") and keeps a name that has no dot. When
// nothing comes before the dot, the previous base is returned and *kept is set.
TEST(WmlBase, Names) {
  struct {
    const char* name;
    const char* previous;
    const char* base;
    bool kept;
  } cases[] = {
      {"mobile.wml", "", "mobile", false},
      {"mobile", "", "mobile", false},
      {"a.b.c", "", "a", false},
      {".wml", "old", "old", true},
  };
  for (const auto& c : cases) {
    // Reset for each case so that a true left over from an earlier case cannot hide a missing
    // write.
    bool kept = false;
    EXPECT_EQ(wml_base_name(c.name, c.previous, &kept), c.base) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(Watchdog, AnswerCarriesByteFourOfThePoll) {
  const uint8_t poll[] = {0x05, 0xFF, 0x01, 0x02, 0x03, 0xA5};
  uint8_t answer[common::kPipeBufSize] = {};
  ASSERT_TRUE(watchdog_answer(poll, answer));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // write_packet sends the answer through a real pipe, so the bytes it actually emits can be read
  // back and compared.
  ASSERT_TRUE(common::write_packet(p[1], answer));
  uint8_t sent[8] = {};
  // Six bytes arrive, as many as the poll holds. They keep the poll's first two bytes, its byte 4
  // and its last byte, with 0xFF in places 2 and 3.
  ASSERT_EQ(::read(p[0], sent, sizeof sent), 6);
  const uint8_t expected[] = {0x05, 0xFF, 0xFF, 0xFF, 0x03, 0xA5};
  EXPECT_EQ(std::memcmp(sent, expected, 6), 0);
  ::close(p[0]);
  ::close(p[1]);
  // A poll too short to have a byte 4.
  const uint8_t short_poll[] = {0x02, 0xFF, 0xA5};
  watchdog_answer(short_poll, answer);
  // The first call left 0x03 here, so this shows the short poll overwrites byte 4 with 0 rather
  // than keeping the old value.
  EXPECT_EQ(answer[4], 0);
}
