// Stand-in for the change echo of the programming server (pcprog) on
// 127.0.0.1:9000, for as long as the real server is not part of the build.
//
// Clients connect without a login (as loopback clients of the real server
// do) and receive what the real server sends to all its clients after a
// change: frames of 0x02, the reply text and the end byte 0x07. What they
// send is read and dropped.
//
// Tests drive it through a control FIFO (default
// <root>/var/tmp/molvosim/pcprog-echo.ctl), one command per line:
//
//   set G S C NAME VALUE   sends the echo of a set: "G S C NAME VALUE\nOK\n"
//   frame TEXT             sends TEXT as one frame; "\n" in TEXT stands for
//                          a line end and "\\" for a backslash
//   close                  closes every client connection (end of stream)
//
// Log lines in <root>/var/log/pcprog-echo.log:
//   connect clients=N | disconnect clients=N | sent bytes=N clients=N |
//   close clients=N | bad-command TEXT
#pragma once

#include <map>
#include <string>

#include "runtime/event_loop.h"

namespace molvosim {

class PcprogEcho {
 public:
  PcprogEcho(runtime::EventLoop& loop, int port, std::string control_path, std::string log_path);
  ~PcprogEcho();
  PcprogEcho(const PcprogEcho&) = delete;
  PcprogEcho& operator=(const PcprogEcho&) = delete;

  // Opens the listening socket and the control FIFO. False when either
  // cannot be opened.
  bool open();

  // Sends one frame (0x02, text, 0x07) to every client.
  void broadcast(const std::string& text);

 private:
  struct Client {
    std::string out;
  };

  void accept_clients();
  void on_client(int fd, short revents);
  void flush(int fd, Client& c);
  void drop(int fd);
  void on_control();
  void command(const std::string& line);
  void log(const std::string& line);

  runtime::EventLoop& loop_;
  int port_;
  std::string control_path_;
  std::string log_path_;
  int listen_fd_ = -1;
  int control_fd_ = -1;
  std::string control_in_;
  std::map<int, Client> clients_;
};

}  // namespace molvosim
