// Stand-ins for the local device services on 127.0.0.1:
//
//   4002  programming file: "login: " / "password: " dialogue against the
//         profiles of the image, the greeting "%3d%3d" (level, profile), then
//         "d\r\n" sends the stored programming file and closes, "u\r\n"
//         takes every following byte up to the end of the connection as the
//         new file (stored byte for byte).
//   4003  node flash: the same login, then "enter node num:" (a line with
//         the unit number), "enter size:" (a line with the byte count), then
//         that many bytes of image, stored per unit.
//
// Each finished exchange is logged as one line in the services log:
//   login service=prog|flash user=NAME result=ok|failed
//   download bytes=N
//   upload bytes=N
//   flash unit=U bytes=N file=PATH
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/device_image/molvo_def.h"
#include "runtime/event_loop.h"

namespace molvosim {

struct ServiceSettings {
  int prog_port = 4002;
  int flash_port = 4003;
  std::string programming_file;  // the stored programming file
  std::string flash_dir;         // where node images are stored
  std::string log_path;
  std::size_t max_flash_bytes = 64u << 20;
};

class LocalServices {
 public:
  LocalServices(runtime::EventLoop& loop, dimg::molvo_def* image, ServiceSettings settings);
  ~LocalServices();

  // Opens the two listening sockets. False when one cannot be opened.
  bool open();

 private:
  enum class Kind { kProg, kFlash };
  enum class State { kUser, kPassword, kCommand, kUpload, kNodeNum, kSize, kImage, kClosing };
  struct Conn {
    int fd = -1;
    Kind kind = Kind::kProg;
    State state = State::kUser;
    std::string in;
    std::string out;
    std::string user;
    std::string upload;
    int unit = -1;
    std::size_t size = 0;
    int64_t deadline_ms = 0;
  };

  int listen_on(int port);
  void accept_on(int lfd, Kind kind);
  void on_event(int fd, short revents);
  void handle_input(Conn& c);
  bool take_line(Conn& c, std::string* line);
  bool check_login(const std::string& user, const std::string& password, int* level, int* profile) const;
  void send(Conn& c, const std::string& text);
  void finish(Conn& c);
  void close_conn(int fd);
  void expire();
  void log(const std::string& line);

  runtime::EventLoop& loop_;
  dimg::molvo_def* image_;
  ServiceSettings settings_;
  int prog_fd_ = -1;
  int flash_fd_ = -1;
  std::map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace molvosim
