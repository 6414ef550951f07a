/*
 * Publishes the device image to an FTP server on a timer. idle_tick notes unit contacts on every
 * tick and, once the interval has passed and publishing is enabled, calls publish. publish checks
 * the account, writes and uploads the HTML page, and lists camera pictures for a camera phase; it
 * then writes the WML deck and uploads its cards. During the camera phase, camera_step fetches and
 * uploads one picture per tick. Each upload writes a .netrc script, runs the ftp client with a
 * timeout, deletes the script and judges the run by its 230 and 226 replies; the publisher struct
 * holds the shared state (camera list and position, phase flag, upload_ok, WML base, upload list,
 * contacts).
 */
#include "pubsite/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/env_setting.h"
#include "common/text_format.h"
#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/runner.h"
#include "common/sandbox.h"
#include "runtime/log.h"

namespace pubsite {
namespace {

// Every path here goes through common::host_path before use; the script holds the password and is
// removed after each client run.
const char* const kNetrc = "/root/.netrc";
const char* const kCamBuffer = "/cambuffer/";
// The HTML script puts these from www/cgi-bin after the page, which makes the four transfers that
// script_transfers expects for html.
const char* const kPageImages[] = {"QEL-banner.jpg", "dash_box-red.gif", "plus_box-blue.gif"};

using common::env_number;

// Bytes below 0x20 and DEL count; reading as unsigned char keeps bytes above 0x7F from counting as
// control characters.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool has_space(const std::string& s) { return s.find_first_of(" \t\r\n\v\f") != std::string::npos; }

// Host-local wall time as HH:MM:SS for the launch log lines; the 8 characters and the terminator
// fit the 16-byte buffer.
std::string local_clock() {
  const std::time_t now = static_cast<std::time_t>(common::clock().now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------

void log_screen(const std::string& line) {
  // Screen and file lines are dropped when their log is off; file lines go to the system log, and
  // log_system writes unconditionally.
  if (runtime::log_screen_on()) runtime::log_screen_line(line);
}

void log_file(const std::string& line) {
  if (runtime::log_file_on()) runtime::log_system_line(line);
}

void log_system(const std::string& line) { runtime::log_system_line(line); }

// Fills five answer bytes and always returns true; the fifth echoes poll[4] only when poll[0] is
// at least 4 and is 0 otherwise.
bool watchdog_answer(const uint8_t* poll, uint8_t* answer) {
  answer[0] = 0x05;
  answer[1] = answer[2] = answer[3] = 0xFF;
  answer[4] = poll[0] >= 4 ? poll[4] : 0;
  return true;
}

// ---------------------------------------------------------------------------

ftp_account read_account(const dimg::molvo_def* img) {
  const dimg::system_def& s = img->system;
  return {dimg::read_text(s.web_ftp_host), dimg::read_text(s.web_ftp_username),
          dimg::read_text(s.web_ftp_password), dimg::read_text(s.web_ftp_folder)};
}

// Returns the first problem found, checking host, user, password and then folder, or an empty
// string when the account is accepted. The values are joined into the .netrc text with blanks and
// newlines, so a blank, newline or control character would split a token or add a script line. The
// folder may be empty.
std::string check_account(const ftp_account& a) {
  auto token = [](const std::string& v, const char* what) -> std::string {
    if (v.empty()) return std::string("empty ") + what;
    if (has_control(v)) return std::string(what) + " holds control characters";
    if (has_space(v)) return std::string(what) + " holds whitespace";
    if (v.find_first_of(",\\\"") != std::string::npos) return std::string(what) + " holds , \\ or \"";
    return {};
  };
  std::string e = token(a.host, "host");
  // host is non-empty here because token passed it; the host is an ftp argument, so a leading '-'
  // would be read as an option.
  if (e.empty() && a.host.front() == '-') e = "host starts with '-'";
  if (e.empty()) e = token(a.user, "user");
  if (e.empty()) e = token(a.password, "password");
  if (e.empty() && has_control(a.folder)) e = "folder holds control characters";
  if (e.empty() && has_space(a.folder)) e = "folder holds whitespace";
  return e;
}

std::string netrc_text(script_kind kind, const ftp_account& a, const std::string& file, const std::string& root) {
  std::string t;
  t += "machine " + a.host + " login " + a.user + " password " + a.password + "\n";
  t += "macdef init \n";
  t += "passive \n";
  t += "bin \n";
  switch (kind) {
    case script_kind::camera:
      t += "cd " + a.folder + "/ \n";
      t += "lcd " + root + "/cambuffer \n";
      t += "put " + file + "\n";
      t += "chmod 744 " + file + " \n";
      t += "bye \n";
      break;
    case script_kind::html:
      t += "lcd " + root + "/nolt \n";
      t += "cd " + a.folder + "/ \n";
      t += "put ff" + file + "\n";
      t += "delete " + file + " \n";
      t += "rename ff" + file + " " + file + " \n";
      t += "chmod 744 " + file + " \n";
      t += "lcd " + root + "/www/cgi-bin \n";
      for (const char* img : kPageImages) {
        t += std::string("put ") + img + "\n";
        t += std::string("chmod 744 ") + img + " \n";
      }
      t += "bye \n";
      break;
    case script_kind::wml:
      t += "lcd " + root + "/www \n";
      t += "cd " + a.folder + "/ \n";
      t += "put " + file + "\n";
      t += "chmod 744 " + file + " \n";
      t += "bye \n";
      break;
  }
  // The explicit length of 2 is needed: a plain literal would end at the NUL and add nothing.
  t += std::string("\0\n", 2);
  return t;
}

// Camera and WML scripts put one file each; html puts the page plus three images. upload compares
// this count with the 226 replies.
int script_transfers(script_kind kind) { return kind == script_kind::html ? 4 : 1; }

// Returns -1 when the file cannot be opened or restricted (the restricted case removes it), -2
// when a write or close fails, and 0 otherwise. O_NOFOLLOW refuses a symlink at the path. Short
// writes are continued, EINTR is retried, and a zero-byte write stops the loop.
int write_netrc(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // An older file may have had wider rights.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 || done != text.size()) return -2;
  return 0;
}

// Example: "230 Logged in" counts as a reply and sets logged_in; "226-Note" is skipped; "226
// Transfer complete" adds one to completed. A last line without a newline is still read.
ftp_transcript parse_ftp_output(std::string_view out) {
  ftp_transcript t;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(pos, nl - pos);
    pos = nl + 1;
    // A final reply line: three digits and a blank (continuation lines of
    // multi-line replies have a '-' there).
    if (line.size() < 4 || line[3] != ' ') continue;
    if (line[0] < '1' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' || line[2] > '9') continue;
    ++t.replies;
    if (line.substr(0, 3) == "230") t.logged_in = true;
    if (line.substr(0, 3) == "226") ++t.completed;
  }
  return t;
}

// ---------------------------------------------------------------------------

std::string page_stem(const std::string& page) { return page.size() > 5 ? page.substr(0, page.size() - 5) : ""; }

// A camera with ip 0 is skipped. Type 1 gives one file, types 2 and 18 give four, and other types
// give none; the whole list is capped at kMaxCameraFiles. Example: page "status.html" (stem
// "status") and camera 3 of type 2 give acamera3status.jpg through dcamera3status.jpg.
std::vector<camera_file> camera_files(const dimg::molvo_def* img, const std::string& page) {
  std::vector<camera_file> out;
  const std::string stem = page_stem(page);
  for (int m = 0; m < dimg::kNumCameras; ++m) {
    const dimg::camera_def& cam = img->cameras[m];
    if (cam.ip == 0) continue;
    const int letters = cam.type == 1 ? 1 : (cam.type == 2 || cam.type == 18) ? 4 : 0;
    for (int l = 0; l < letters && out.size() < kMaxCameraFiles; ++l) {
      out.push_back({m, cam.type, std::string(1, static_cast<char>('a' + l)) + "camera" + std::to_string(m) + stem + ".jpg"});
    }
  }
  return out;
}

// The name's first letter picks input n (a=1 to d=4), with uppercase folded to lowercase. Example:
// type 18 with "ccamera0s.jpg" gives "/cgi-bin/hugesize.jpg?camera=3"; type 1 ignores n. Other
// letters or types give an empty URL, and port 0 means 80.
std::string camera_url(const dimg::camera_def& cam, int type, const std::string& file) {
  if (file.empty()) return {};
  char letter = file[0];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'd') return {};
  const int n = letter - 'a' + 1;
  std::string path;
  if (type == 1) {
    path = "/jpg/image.jpg";
  } else if (type == 2) {
    path = "/jpg/" + std::to_string(n) + "/image.jpg";
  } else if (type == 18) {
    path = "/cgi-bin/hugesize.jpg?camera=" + std::to_string(n);
  } else {
    return {};
  }
  const int port = cam.port == 0 ? 80 : cam.port;
  return "http://" + common::dotted_ipv4(cam.ip) + ":" + std::to_string(port) + path;
}

// "site.wml" and "site" both give "site". A name starting with '.' keeps the previous base and
// sets *kept.
std::string wml_base_name(const std::string& name, const std::string& previous, bool* kept) {
  if (kept) *kept = false;
  if (!name.empty() && name[0] == '.') {
    if (kept) *kept = true;
    return previous;
  }
  return name.substr(0, name.find('.'));
}

// ---------------------------------------------------------------------------

publisher_settings settings_from_env() {
  // Starts from the publisher_settings defaults and takes overrides from the environment through
  // env_number.
  publisher_settings s;
  s.tick_ms = static_cast<int>(env_number("PUBSITE_TICK_MS", s.tick_ms, 1));
  s.minute_ms = env_number("PUBSITE_MINUTE_MS", s.minute_ms, 1);
  s.wget_timeout_ms = static_cast<int>(env_number("PUBSITE_WGET_TIMEOUT_MS", s.wget_timeout_ms, 1));
  s.ftp_timeout_ms = static_cast<int>(env_number("PUBSITE_FTP_TIMEOUT_MS", s.ftp_timeout_ms, 1));
  // The port is used only when the variable is set and parses to 1..65535; it stays text because
  // it is passed to ftp as an argument.
  if (const char* port = std::getenv("PUBSITE_FTP_PORT")) {
    const long long n = env_number("PUBSITE_FTP_PORT", 0, 1);
    if (n > 0 && n < 65536 && *port != '\0') s.ftp_port = std::to_string(n);
  }
  return s;
}

// Returns 1 when the picture was fetched, 0 when the child could not be made, 2 when it timed out
// or was abandoned, and 3 when wget could not be run or failed. The picture lands in the camera
// buffer under f.name.
int fetch_picture(publisher& p, const camera_file& f) {
  const std::string url = camera_url(p.img->cameras[f.camera], f.type, f.name);
  if (url.empty()) {
    log_system("FTP - improper jpg filename " + f.name);
    return 0;
  }
  common::RunOptions o = p.child_wait;
  o.discard_output = true;
  o.timeout_ms = p.cfg.wget_timeout_ms;
  common::RunResult r = common::run_command({"wget", "-O", common::host_path(kCamBuffer) + f.name, url}, o);
  if (!r.started) {
    switch (r.error) {
      case EAGAIN:
        log_system("FTP - GetCameraImage(1): max child processes reached when forking");
        return 0;
      case ENOMEM:
        log_system("FTP - GetCameraImage(2): no memory available when forking");
        return 0;
      case ENOENT: case EACCES: case ENOEXEC: case ENOTDIR:
        log_system("FTP - GetCameraImage(): failed execving " + std::to_string(r.error));
        return 3;
      default:
        log_system("FTP - GetCameraImage(3): failed forking");
        return 0;
    }
  }
  if (r.timed_out) {
    log_system("FTP - wget timed out, killing");
    return 2;
  }
  if (r.abandoned) return 2;
  if (r.term_signal != 0 || r.status != 0) {
    // A death by signal is reported as 128 plus the signal number; otherwise the exit status is
    // reported.
    log_system("FTP - wget failed =" + std::to_string(r.term_signal != 0 ? 128 + r.term_signal : r.status));
    return 3;
  }
  if (runtime::log_screen_on()) log_system("FTP - wget returned ok");
  return 1;
}

namespace {

// True (logged) when the upload settings are refused. Checked before
// anything is fetched, written or run for an upload.
bool account_refused(const publisher& p) {
  // The account is read from the image at each check, so changed settings apply from the next
  // check on.
  const std::string problem = check_account(read_account(p.img));
  if (problem.empty()) return false;
  log_system("FTP - publishing refused: " + problem);
  return true;
}

}  // namespace

// The script is removed once the client ends, whatever the outcome. Success needs exit status 0,
// no signal, a 230 reply and at least script_transfers(kind) 226 replies.
bool upload(publisher& p, script_kind kind, const std::string& file) {
  if (account_refused(p)) return false;
  const ftp_account acct = read_account(p.img);
  const std::string netrc = common::host_path(kNetrc);
  const int w = write_netrc(netrc, netrc_text(kind, acct, file, common::sandbox_root()));
  if (w == -1) {
    log_screen("FTP - can not open net file");
    return false;
  }
  if (w == -2) {
    log_screen("FTP - can not close net file");
    ::unlink(netrc.c_str());
    return false;
  }
  // The client reads its script from $HOME/.netrc; NETRC would name another
  // file in its place. No other client is ended here: the one started below
  // is the publisher's own and the runner ends it by its pid when it
  // overstays.
  ::unsetenv("NETRC");

  std::vector<std::string> argv{"/usr/bin/ftp", "-v", acct.host};
  // A configured port follows the host as the client's second argument.
  if (!p.cfg.ftp_port.empty()) argv.push_back(p.cfg.ftp_port);
  common::RunOptions o = p.child_wait;
  o.capture_output = true;
  o.timeout_ms = p.cfg.ftp_timeout_ms;
  common::RunResult r = common::run_command(argv, o);
  ::unlink(netrc.c_str());

  if (!r.started) {
    switch (r.error) {
      case ENOENT: case EACCES: case ENOEXEC: case ENOTDIR:
        // The child was made but the client could not be run: it failed.
        log_file("FTP - child failed.");
        break;
      case EAGAIN:
        log_screen("FTP - max child processes reached when forking");
        break;
      default:
        log_screen("FTP - failed forking");
        break;
    }
    return false;
  }
  // The runner has already ended the child; its pid is logged.
  if (r.timed_out || r.abandoned) {
    log_file("FTP - killing " + std::to_string(r.pid));
    return false;
  }
  const ftp_transcript t = parse_ftp_output(r.output);
  if (r.term_signal != 0 || r.status != 0 || !t.logged_in || t.completed < script_transfers(kind)) {
    log_file("FTP - child failed.");
    if (!t.logged_in) {
      log_file("FTP - login not accepted");
    } else if (t.completed < script_transfers(kind)) {
      log_file("FTP - " + std::to_string(t.completed) + " of " + std::to_string(script_transfers(kind)) +
                            " transfers completed");
    }
    return false;
  }
  return true;
}

// Handles one picture per tick, so each tick stays short. The picture file is removed after every
// attempt, whether or not it was uploaded.
void camera_step(publisher& p) {
  if (p.camera_pos >= p.cameras.size()) {
    p.camera_phase = false;
    p.camera_pos = 0;
    return;
  }
  if (account_refused(p)) {
    // Settings changed during the camera phase: no picture of it can go out,
    // so none is fetched.
    p.upload_ok = false;
    log_screen("FTP bad");
    p.camera_phase = false;
    p.camera_pos = 0;
    return;
  }
  // The entry is copied before fetch_picture and upload run.
  const camera_file f = p.cameras[p.camera_pos];
  const int got = fetch_picture(p, f);
  if (got != 1) {
    // Nothing worth uploading: the failed fetch is logged and skipped.
    log_system("FTP - wget error." + std::to_string(got));
  } else if (!upload(p, script_kind::camera, f.name)) {
    p.upload_ok = false;
    log_screen("FTP bad");
  }
  if (!f.name.empty()) ::unlink((common::host_path(kCamBuffer) + f.name).c_str());
  if (++p.camera_pos >= p.cameras.size()) {
    p.camera_phase = false;
    p.camera_pos = 0;
  }
}

// The HTML part runs only for a non-empty name without whitespace that is a plain file name. It
// sets interval_min from the image, so the next wait follows the current setting. The local page
// copy is removed unless screen logging is on.
void publish(publisher& p) {
  p.contacts.note(p.img, static_cast<std::time_t>(common::clock().now()));
  // Settings the upload would refuse stop the publication before pictures
  // are listed or pages written.
  if (account_refused(p)) {
    p.upload_ok = false;
    log_screen("FTP bad");
    return;
  }
  dimg::system_def& sys = p.img->system;
  const std::string html = dimg::read_text(sys.web_ftp_html);
  const std::string wml = dimg::read_text(sys.web_ftp_wml);

  if (!html.empty() && !has_space(html)) {
    if (!plain_file_name(html)) {
      log_system("FTP - refusing page name " + html);
    } else {
      log_screen("FTP - launching html ftp " + local_clock());
      p.cameras = camera_files(p.img, html);
      p.camera_pos = 0;
      p.camera_phase = !p.cameras.empty();
      p.interval_min = sys.web_ftp_time;
      const std::string page = common::host_path("/nolt/ff" + html);
      std::string err;
      if (write_html_page(p.img, page, static_cast<std::time_t>(common::clock().now()), &err, &p.contacts) != 0) {
        // A page that could not be written whole is not sent: the upload
        // would replace the good page on the server with a cut one (or an
        // old local copy) and still count as a success.
        log_screen(err);
        p.upload_ok = false;
      } else {
        p.upload_ok = upload(p, script_kind::html, html);
      }
      if (!p.upload_ok) log_screen("FTP bad");
      if (!runtime::log_screen_on()) ::unlink(page.c_str());
    }
  }

  if (!wml.empty() && !has_space(wml)) {
    bool kept = false;
    const std::string base = wml_base_name(wml, p.wml_base, &kept);
    if (kept) {
      std::fputs("no string\n", stdout);
      std::fflush(stdout);
    }
    // The longest card name (RM3enwl_<base>_31c.wml) must fit the upload list.
    if (base.empty() || !plain_file_name(base + ".wml") || base.size() + 16 > upload_list::kMaxName) {
      if (!base.empty()) log_system("FTP - refusing WML name " + wml);
      return;
    }
    p.wml_base = base;
    log_screen("launching wml ftp " + local_clock());
    p.uploads.names.clear();
    std::vector<std::string> msgs;
    const std::string dir = common::host_path("/www");
    write_wml_deck(p.img, base, dir, p.uploads, &msgs, &p.contacts);
    for (const auto& m : msgs) {
      // Refusals go to the system log; other deck messages go to the screen log.
      if (m.rfind("FTP - refusing", 0) == 0) {
        log_system(m);
      } else {
        log_screen(m);
      }
    }
    // Cards are uploaded in reverse writing order. The loop stops at the first failure and does
    // not start when upload_ok is already false, for example after a failed HTML upload in this
    // same call. Each card is removed after its attempt unless screen logging is on.
    for (auto it = p.uploads.names.rbegin(); it != p.uploads.names.rend() && p.upload_ok; ++it) {
      if (!upload(p, script_kind::wml, *it)) {
        log_screen("FTP bad");
        p.upload_ok = false;
      }
      if (!runtime::log_screen_on()) ::unlink((dir + "/" + *it).c_str());
    }
  }
}

// A running camera phase takes every tick, so no publication starts until it ends.
void idle_tick(publisher& p, long long now_ms) {
  p.contacts.note(p.img, static_cast<std::time_t>(common::clock().now()));
  if (p.camera_phase) {
    camera_step(p);
    return;
  }
  // Example: interval_min 5 with minute_ms 60000 waits 300000 ms; an interval of 0 publishes on
  // every tick outside a camera phase. The time is renewed even when publishing is disabled, so
  // enabling it waits for the next full interval.
  if (now_ms - p.last_publication_ms >= static_cast<long long>(p.interval_min) * p.cfg.minute_ms) {
    p.last_publication_ms = now_ms;
    if (p.img->system.web_ftp_enable != 0) publish(p);
  }
}

}  // namespace pubsite
