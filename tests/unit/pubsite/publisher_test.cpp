// The publishing cycle in a sandbox root, with stand-ins for the ftp client
// (confirms every transfer, or refuses the login) and wget (writes a
// picture, or fails): when publications happen, the camera phase, and what
// a failed upload stops.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/sandbox.h"
#include "pubsite/publish.h"
#include "runtime/log.h"
#include "tests/unit/sandbox_root.h"

namespace fs = std::filesystem;
using namespace pubsite;

namespace {

const char* const kFakeFtp =
    "#!/bin/sh\n"
    "netrc=\"$APPLIANCE_ROOT/root/.netrc\"\n"
    "echo \"NETRC=${NETRC-unset}\" >> \"$APPLIANCE_ROOT/ftp-env.log\"\n"
    "grep -a '^put ' \"$netrc\" | sed 's/^put //' >> \"$APPLIANCE_ROOT/uploads.log\"\n"
    "if [ -e \"$APPLIANCE_ROOT/ftp-refuses\" ]; then echo '530 Login incorrect.'; exit 0; fi\n"
    "echo '230 Login successful.'\n"
    "for f in $(grep -a '^put ' \"$netrc\" | sed 's/^put //'); do echo '226 Transfer complete.'; done\n";

const char* const kFakeWget =
    "#!/bin/sh\n"
    "echo \"$3\" >> \"$APPLIANCE_ROOT/fetches.log\"\n"
    "if [ -e \"$APPLIANCE_ROOT/wget-fails\" ]; then : > \"$2\"; exit 4; fi\n"
    "printf picture > \"$2\"\n";

void write_exec(const std::string& path, const char* text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    write_exec(root_ + "/usr/bin/ftp", kFakeFtp);
    write_exec(root_ + "/bin/wget", kFakeWget);

    img_.reset(new dimg::molvo_def());
    std::memset(img_.get(), 0, sizeof *img_);
    dimg::system_def& s = img_->system;
    dimg::write_text(s.web_ftp_host, "127.0.0.1");
    dimg::write_text(s.web_ftp_username, "u");
    dimg::write_text(s.web_ftp_password, "p");
    dimg::write_text(s.web_ftp_folder, "f");
    dimg::write_text(s.web_ftp_html, "status.html");
    dimg::write_text(s.web_ftp_wml, "m.wml");
    s.web_ftp_enable = 1;
    s.web_ftp_time = 2;
    p_.img = img_.get();
    p_.cfg.minute_ms = 1000;
    p_.cfg.ftp_timeout_ms = 20000;
    p_.cfg.wget_timeout_ms = 20000;
  }
  // The screen and file switches are the process's: each test starts and
  // ends with both off.
  void TearDown() override {
    runtime::set_log_screen(false);
    runtime::set_log_file(false);
  }
  std::vector<std::string> uploads() { return read_lines(root_ + "/uploads.log"); }
  void forget_uploads() { fs::remove(root_ + "/uploads.log"); }
  // What the system log (a file in the sandbox root) got since `*mark`;
  // moves the mark to its end.
  std::string system_log_since(std::size_t* mark) {
    std::ifstream in(root_ + "/var/log/syslog", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string fresh = all.size() > *mark ? all.substr(*mark) : std::string();
    *mark = all.size();
    return fresh;
  }

  testenv::SandboxRoot box_{{"/root", "/cambuffer", "/www/cgi-bin", "/nolt", "/usr/bin", "/bin"}, "pubsitetest"};
  const std::string root_ = box_.root();
  testenv::ScopedEnv path_{"PATH", root_ + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  std::unique_ptr<dimg::molvo_def> img_;
  publisher p_;
};

}  // namespace

TEST_F(Publisher, FirstAfterOneMinuteThenEveryIntervalFromTheLastStart) {
  p_.last_publication_ms = 0;
  idle_tick(p_, 999);
  EXPECT_TRUE(uploads().empty());
  idle_tick(p_, 1000);
  const auto first = uploads();
  ASSERT_FALSE(first.empty());
  // The HTML page with its images, then the cards from the entry card back
  // to the index.
  EXPECT_EQ(first.front(), "ffstatus.html");
  EXPECT_EQ(first[1], "QEL-banner.jpg");
  EXPECT_EQ(first[4], "m.wml");
  EXPECT_EQ(first.back(), "RM1mawlm.wml");
  EXPECT_EQ(p_.interval_min, 2);
  // Local files are gone after their upload; no script is left.
  EXPECT_FALSE(fs::exists(root_ + "/nolt/ffstatus.html"));
  EXPECT_FALSE(fs::exists(root_ + "/www/m.wml"));
  EXPECT_FALSE(fs::exists(root_ + "/root/.netrc"));

  forget_uploads();
  idle_tick(p_, 2999);
  EXPECT_TRUE(uploads().empty());
  idle_tick(p_, 3000);
  EXPECT_FALSE(uploads().empty());

  // Disabled: the interval still restarts, nothing is uploaded.
  forget_uploads();
  img_->system.web_ftp_enable = 0;
  idle_tick(p_, 5000);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(p_.last_publication_ms, 5000);

  // An interval of 0 publishes at every tick.
  img_->system.web_ftp_enable = 1;
  img_->system.web_ftp_time = 0;
  idle_tick(p_, 7000);
  forget_uploads();
  idle_tick(p_, 7001);
  EXPECT_FALSE(uploads().empty());
}

TEST_F(Publisher, OnePicturePerTickInListOrder) {
  img_->cameras[3].type = 2;
  img_->cameras[3].ip = 0x7F000001u;
  img_->cameras[7].type = 1;
  img_->cameras[7].ip = 0x7F000001u;
  img_->cameras[7].port = 8081;
  publish(p_);
  ASSERT_TRUE(p_.camera_phase);
  forget_uploads();
  const std::vector<std::string> order = {"acamera3status.jpg", "bcamera3status.jpg", "ccamera3status.jpg",
                                          "dcamera3status.jpg", "acamera7status.jpg"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The interval has long passed; the camera phase goes first.
    idle_tick(p_, 1000000 + static_cast<long long>(i));
    ASSERT_EQ(uploads().size(), i + 1);
    EXPECT_EQ(uploads().back(), order[i]);
    EXPECT_FALSE(fs::exists(root_ + "/cambuffer/" + order[i]));
  }
  EXPECT_FALSE(p_.camera_phase);
  const auto fetched = read_lines(root_ + "/fetches.log");
  ASSERT_EQ(fetched.size(), 5u);
  EXPECT_EQ(fetched[2], "http://127.0.0.1:80/jpg/3/image.jpg");
  EXPECT_EQ(fetched[4], "http://127.0.0.1:8081/jpg/image.jpg");
  // Next tick: a publication again.
  idle_tick(p_, 2000000);
  EXPECT_EQ(uploads().back(), "RM1mawlm.wml");
}

TEST_F(Publisher, FailedFetchIsNotUploadedAndLeavesNoFile) {
  img_->cameras[0].type = 1;
  img_->cameras[0].ip = 0x7F000001u;
  publish(p_);
  forget_uploads();
  std::ofstream(root_ + "/wget-fails") << "";
  camera_step(p_);
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(fs::exists(root_ + "/cambuffer/acamera0status.jpg"));
  EXPECT_TRUE(p_.upload_ok);
  EXPECT_FALSE(p_.camera_phase);
}

TEST_F(Publisher, FailedHtmlUploadKeepsTheCardsLocalAndUnsent) {
  std::ofstream(root_ + "/ftp-refuses") << "";
  publish(p_);
  EXPECT_FALSE(p_.upload_ok);
  // Only the page's upload was tried; the cards stay in /www.
  const auto tried = uploads();
  ASSERT_FALSE(tried.empty());
  EXPECT_EQ(tried.front(), "ffstatus.html");
  for (const auto& t : tried) EXPECT_EQ(t.find(".wml"), std::string::npos) << t;
  EXPECT_TRUE(fs::exists(root_ + "/www/m.wml"));
  EXPECT_TRUE(fs::exists(root_ + "/www/RM1mawlm.wml"));

  // The next good HTML upload sets the flag again and the cards go out.
  fs::remove(root_ + "/ftp-refuses");
  forget_uploads();
  publish(p_);
  EXPECT_TRUE(p_.upload_ok);
  EXPECT_EQ(uploads().back(), "RM1mawlm.wml");
}

TEST_F(Publisher, NamesThatAreNotPlainAreNotPublished) {
  struct {
    const char* html;
    const char* wml;
    bool page;
    bool cards;
  } cases[] = {
      {"status.html", "m.wml", true, true},
      {"", "m.wml", false, true},
      {"my page.html", "m.wml", false, true},
      {"../x.html", "m.wml", false, true},
      {"status.html", "a b.wml", true, false},
      {"status.html", "m/x.wml", true, false},
      {"status.html", ".wml", true, true},  // keeps the previous base name
      {"status.html", "abcdefghijklmnop.wml", true, false},  // card names would not fit the list
  };
  for (const auto& c : cases) {
    dimg::write_text(img_->system.web_ftp_html, c.html);
    dimg::write_text(img_->system.web_ftp_wml, c.wml);
    p_.upload_ok = true;
    p_.interval_min = 7;
    forget_uploads();
    publish(p_);
    bool page = false, cards = false;
    for (const auto& u : uploads()) {
      page = page || u.rfind("ff", 0) == 0;
      cards = cards || u.find(".wml") != std::string::npos;
    }
    EXPECT_EQ(page, c.page) << c.html << " " << c.wml;
    EXPECT_EQ(cards, c.cards) << c.html << " " << c.wml;
    // Without an HTML publication the interval keeps its value.
    EXPECT_EQ(p_.interval_min, c.page ? 2 : 7) << c.html;
  }
}

TEST_F(Publisher, PageThatCannotBeWrittenIsNotUploaded) {
  // An old local page the writer may not replace (it is not followed).
  std::ofstream(root_ + "/old.html") << "old page";
  fs::create_symlink(root_ + "/old.html", root_ + "/nolt/ffstatus.html");
  publish(p_);
  EXPECT_FALSE(p_.upload_ok);
  for (const auto& u : uploads()) EXPECT_NE(u, "ffstatus.html");
  // As after any failed page upload, the cards stay local and unsent.
  EXPECT_TRUE(fs::exists(root_ + "/www/RM1mawlm.wml"));
}

TEST_F(Publisher, ClientThatCannotBeRunIsAFailedChild) {
  fs::remove(root_ + "/usr/bin/ftp");
  runtime::set_log_file(true);
  runtime::set_log_screen(false);
  std::size_t mark = 0;
  system_log_since(&mark);
  ::testing::internal::CaptureStdout();
  publish(p_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = system_log_since(&mark);
  EXPECT_FALSE(p_.upload_ok);
  EXPECT_NE(err.find("FTP - child failed.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("forking"), std::string::npos) << err;
  EXPECT_EQ(out.find("forking"), std::string::npos) << out;
}

TEST_F(Publisher, WmlNameBeginningWithAPointIsReportedWithoutScreenDebug) {
  dimg::write_text(img_->system.web_ftp_wml, ".wml");
  p_.wml_base = "m";
  runtime::set_log_screen(false);
  ::testing::internal::CaptureStdout();
  publish(p_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no string\n");
  EXPECT_EQ(p_.wml_base, "m");
  // The cards go out under the previous base name.
  ASSERT_FALSE(uploads().empty());
  EXPECT_EQ(uploads().back(), "RM1mawlm.wml");
}

TEST_F(Publisher, FetchOutcomesGoToTheSystemLog) {
  img_->cameras[0].type = 1;
  img_->cameras[0].ip = 0x7F000001u;
  const camera_file f{0, 1, "acamera0status.jpg"};
  struct {
    bool fails;
    bool screen;
    int result;
    const char* logged;      // expected in the system log
    const char* not_logged;  // expected nowhere
  } cases[] = {
      {false, true, 1, "FTP - wget returned ok\n", nullptr},
      {false, false, 1, nullptr, "wget returned ok"},
      {true, false, 3, "FTP - wget failed =4\n", "wget returned ok"},
  };
  std::size_t mark = 0;
  for (const auto& c : cases) {
    fs::remove(root_ + "/wget-fails");
    if (c.fails) std::ofstream(root_ + "/wget-fails") << "";
    runtime::set_log_screen(c.screen);
    system_log_since(&mark);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fetch_picture(p_, f), c.result);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string log = system_log_since(&mark);
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (c.not_logged) {
      EXPECT_EQ((log + out).find(c.not_logged), std::string::npos) << log << out;
    }
  }
}

TEST_F(Publisher, ClientReadsTheScriptFromHomeWhateverNetrcSays) {
  // NETRC in the publisher's environment would point the client at another
  // file than the script just written.
  testenv::ScopedEnv netrc{"NETRC", root_ + "/other-netrc"};
  publish(p_);
  EXPECT_TRUE(p_.upload_ok);
  const auto env = read_lines(root_ + "/ftp-env.log");
  ASSERT_FALSE(env.empty());
  for (const auto& e : env) EXPECT_EQ(e, "NETRC=unset");
}

TEST_F(Publisher, RefusedSettingsFetchNoPicture) {
  img_->cameras[3].type = 2;
  img_->cameras[3].ip = 0x7F000001u;
  struct {
    const char* field;
    const char* value;
  } cases[] = {{"host", "-oevil"}, {"user", ""}, {"password", "a b"}};
  for (const auto& c : cases) {
    dimg::system_def& s = img_->system;
    auto set = [&](const char* v) {
      const std::string f = c.field;
      if (f == "host") dimg::write_text(s.web_ftp_host, v);
      if (f == "user") dimg::write_text(s.web_ftp_username, v);
      if (f == "password") dimg::write_text(s.web_ftp_password, v);
    };
    set(c.value);
    std::size_t mark = 0;
    system_log_since(&mark);
    publish(p_);
    for (int i = 0; i < 5; ++i) idle_tick(p_, 1000000 + i);
    EXPECT_NE(system_log_since(&mark).find("FTP - publishing refused"), std::string::npos) << c.field;
    EXPECT_FALSE(p_.upload_ok) << c.field;
    EXPECT_FALSE(fs::exists(root_ + "/fetches.log")) << c.field;
    EXPECT_TRUE(uploads().empty()) << c.field;

    // Settings refused in the middle of the camera phase end it unfetched.
    set(c.field == std::string("host") ? "127.0.0.1" : c.field == std::string("user") ? "u" : "p");
    publish(p_);
    ASSERT_TRUE(p_.camera_phase) << c.field;
    camera_step(p_);
    ASSERT_EQ(read_lines(root_ + "/fetches.log").size(), 1u) << c.field;
    set(c.value);
    camera_step(p_);
    EXPECT_FALSE(p_.camera_phase) << c.field;
    EXPECT_FALSE(p_.upload_ok) << c.field;
    EXPECT_EQ(read_lines(root_ + "/fetches.log").size(), 1u) << c.field;
    set(c.field == std::string("host") ? "127.0.0.1" : c.field == std::string("user") ? "u" : "p");
    fs::remove(root_ + "/fetches.log");
    forget_uploads();
  }
}

TEST_F(Publisher, UploadOutsideASandboxEndsNoOtherClient) {
  // Outside a sandbox root nothing may end another program's ftp client
  // ("killall ftp"): the publisher ends only its own child. The upload runs
  // in a child process with a private mount namespace, so its /root/.netrc
  // lands on a private tmpfs; killall is a stand-in that only logs.
  const std::string log = root_ + "/killall.log";
  write_exec(root_ + "/bin/killall", ("#!/bin/sh\necho \"$*\" >> " + log + "\n").c_str());
  // A bound port that does not listen: the real client is refused at once.
  const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
  p_.cfg.ftp_port = std::to_string(ntohs(a.sin_port));
  p_.cfg.ftp_timeout_ms = 20000;

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("none", "/root", "tmpfs", 0, "mode=0700") != 0) ::_exit(77);
    ::unsetenv("APPLIANCE_ROOT");
    common::reload_sandbox_root();
    upload(p_, script_kind::wml, "m.wml");
    ::_exit(std::ifstream("/root/.netrc") ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(quiet);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the upload script was left behind";
  EXPECT_TRUE(read_lines(log).empty()) << read_lines(log).front();
}
