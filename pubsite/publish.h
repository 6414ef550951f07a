// Publishing: when the pages are generated, camera pictures fetched with
// wget and everything uploaded with the ftp client driven by ~/.netrc.
//
// One publisher runs in one thread. Children (wget, ftp) run one at a time
// under time limits; while one runs, the caller's watchdog keeps being
// served (publisher::child_wait).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/runner.h"
#include "pubsite/pages.h"

namespace dimg {
struct molvo_def;
struct camera_def;
}

namespace pubsite {

// ---------------------------------------------------------------------------
// Logging (runtime/log.h, set up by main): lines start with "FTP - ". Screen
// lines go to standard output while the screen switch (SIGUSR1) is on; file
// lines to the system log while the file switch (SIGUSR2) is on; system
// lines always to the system log (in a sandbox root <root>/var/log/syslog).
void log_screen(const std::string& line);
void log_file(const std::string& line);
void log_system(const std::string& line);

// The answer to the controller's watchdog poll: 0x05, 0xFF, 0xFF, 0xFF,
// byte 4 of the poll (0 when the poll is shorter); the trailer 0xA5 is set
// when it is sent. `answer` has room for a pipe packet.
bool watchdog_answer(const uint8_t* poll, uint8_t* answer);

// ---------------------------------------------------------------------------
// Upload scripts (~/.netrc).

enum class script_kind { camera, html, wml };

struct ftp_account {
  std::string host, user, password, folder;
};
ftp_account read_account(const dimg::molvo_def* img);

// Empty when the account can be written into a .netrc, else why not: host,
// user and password must be single non-empty tokens (no whitespace, no
// control characters, none of , \ " which the client's tokenizer treats
// specially), the host must not start with '-', the folder must hold no
// whitespace or control characters.
std::string check_account(const ftp_account& a);

// The script text. `root` is put in front of the local directories
// (/nolt, /www, /www/cgi-bin, /cambuffer); `file` is the camera file, the
// page name or the card file.
std::string netrc_text(script_kind kind, const ftp_account& a, const std::string& file, const std::string& root);

// Number of transfers a script of this kind makes.
int script_transfers(script_kind kind);

// Writes the script to `path` (mode 0600, not through a symbolic link).
// Returns 0, or -1 when it cannot be opened (-2 when it cannot be closed).
int write_netrc(const std::string& path, const std::string& text);

// ---------------------------------------------------------------------------
// What the ftp client said (its -v output): the server's final reply lines.
struct ftp_transcript {
  bool logged_in = false;  // a 230 reply
  int completed = 0;       // 226 replies (transfers complete)
  int replies = 0;         // final reply lines seen
};
ftp_transcript parse_ftp_output(std::string_view output);

// ---------------------------------------------------------------------------
// Cameras.

struct camera_file {
  int camera = 0;   // 0..127
  int type = 0;     // 1, 2 or 18
  std::string name; // e.g. acamera3status.jpg
};
constexpr std::size_t kMaxCameraFiles = 512;

// web_ftp_html without its last five characters ("" when it has five or
// fewer).
std::string page_stem(const std::string& page_name);
// The pictures of every camera whose ip is not 0, in camera order.
std::vector<camera_file> camera_files(const dimg::molvo_def* img, const std::string& page_name);
// The URL of a picture; empty when the file name's first letter is not
// a-d (either case).
std::string camera_url(const dimg::camera_def& cam, int type, const std::string& file_name);

// Base name of the WML entry card: the text before the first '.'. A name
// beginning with '.' keeps `previous`.
std::string wml_base_name(const std::string& wml_name, const std::string& previous, bool* kept = nullptr);

// ---------------------------------------------------------------------------
// The publisher.

struct publisher_settings {
  int tick_ms = 1000;             // PUBSITE_TICK_MS
  long long minute_ms = 60000;    // PUBSITE_MINUTE_MS: one minute of web_ftp_time
  int wget_timeout_ms = 60000;    // PUBSITE_WGET_TIMEOUT_MS
  int ftp_timeout_ms = 300000;    // PUBSITE_FTP_TIMEOUT_MS
  std::string ftp_port;           // PUBSITE_FTP_PORT: port argument for the client (development servers)
};
publisher_settings settings_from_env();

struct publisher {
  dimg::molvo_def* img = nullptr;
  publisher_settings cfg;
  int interval_min = 1;
  long long last_publication_ms = 0;
  bool upload_ok = true;
  std::vector<camera_file> cameras;
  bool camera_phase = false;
  std::size_t camera_pos = 0;
  upload_list uploads;
  std::string wml_base;
  unit_contacts contacts;  // noted every tick and before every publication
  // The run options every child starts from: what is served while it runs
  // (watch_fd and on_wait, runtime::SupervisorPipes::wait_options; on_wait
  // returns false to give the child up). Empty: nothing is served.
  common::RunOptions child_wait;
};

// One idle tick at monotonic time now_ms: a camera step during the camera
// phase, else a publication when the interval has passed.
void idle_tick(publisher& p, long long now_ms);

// A publication (what the interval triggers when publishing is enabled).
void publish(publisher& p);

// One camera step at the camera position.
void camera_step(publisher& p);

// Fetches one picture into /cambuffer/: 1 ok, 0 not started, 2 timed out,
// 3 wget failed.
int fetch_picture(publisher& p, const camera_file& f);

// Writes the script and runs one upload; true when the server confirmed the
// login and every transfer.
bool upload(publisher& p, script_kind kind, const std::string& file);

}  // namespace pubsite
