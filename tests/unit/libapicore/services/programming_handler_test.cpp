// The programming channel against a fake programming service on loopback:
// byte-exact download and upload, refused logins, stalled and closing
// services, and the command bodies built on them.
#include "libapicore/services/programming_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "libapicore/core/exceptions.h"
#include "libapicore/services/device_socket.h"
#include "libapicore/services/file_functions.h"
#include "tests/unit/libapicore/services/loopback_listener.h"

using json = nlohmann::json;

namespace {

// How the fake service behaves on its one connection.
enum class Behaviour {
  kNormal,          // the login dialogue, then "d" or "u"
  kRefuseLogin,     // closes after the password without a greeting
  kSilent,          // accepts and never sends anything
  kStallAfterCommand,  // logs in, takes the command, sends nothing more
  kCloseAfterGreeting,  // logs in, then closes at once
  kPromptsTogether,  // sends "login: " and "password: " in one piece
};

// A one-connection server on an ephemeral loopback port. Its thread plays one Behaviour and
// records what the client sent into seen_, guarded by mutex_. The destructor stops the thread and
// joins it. Tests call seen() once the handler call under test has returned.
class FakeProgrammingService {
 public:
  FakeProgrammingService(Behaviour behaviour, std::string file = "")
      : behaviour_(behaviour), file_(std::move(file)) {
    // The socket is bound and listening before the thread starts, so port() is valid as soon as
    // the constructor returns. A client that connects before serve() polls waits in the backlog.
    listen_fd_ = listen_loopback(4, &port_);
    thread_ = std::thread([this] { serve(); });
  }

  // stop_ is set first so every wait_readable loop ends within about one 20 ms poll slice. Without
  // it, join would wait out the 5 s or 20 s timeouts.
  ~FakeProgrammingService() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // What the service received, read after the client finished.
  struct Seen {
    int connections = 0;
    std::string user, password, command, upload;
    bool upload_ended = false;
  };
  // Returns a copy taken under the lock while the service thread may still be writing. The upload
  // tests therefore poll until upload_ended rather than reading once.
  Seen seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // converse accepts only this user and kPassword. Any other pair ends the connection after the
  // password line, before any greeting.
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "s3cret";

 private:
  // Polls in 20 ms slices so a stop request is seen quickly. The deadline is checked only after a
  // slice, so ms=50 means about three polls. Returns false on stop or at the deadline.
  bool wait_readable(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return false;
  }

  // One line without its line end; false on close or timeout.
  bool read_line(int fd, std::string* line) {
    line->clear();
    for (;;) {
      if (!wait_readable(fd, 5000)) return false;
      char c;
      if (::recv(fd, &c, 1, 0) != 1) return false;
      if (c == '\n') {
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      line->push_back(c);
    }
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
  // SIGPIPE in the test process. On error it gives up silently, so the effect shows on the client
  // side.
  void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += std::size_t(n);
    }
  }

  // Holds the connection open until the client goes away or the test ends.
  void hold(int fd) {
    char buf[256];
    while (!stop_) {
      if (!wait_readable(fd, 50)) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Waits up to 20 s for the single connection and accepts only one. If the client never connects,
  // connections stays 0, as in the rejected-base64 update case.
  void serve() {
    if (!wait_readable(listen_fd_, 20000)) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++seen_.connections;
    }
    converse(fd);
    ::close(fd);
  }

  void converse(int fd) {
    if (behaviour_ == Behaviour::kSilent) return hold(fd);
    std::string user, password, command;
    // Both prompts go out in one send, so the client sees them in a single read. The service reads
    // only the user line and then holds the connection.
    if (behaviour_ == Behaviour::kPromptsTogether) {
      send_all(fd, "login: password: ");
      if (!read_line(fd, &user)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.user = user;
      }
      return hold(fd);  // waits for a password that must not come
    }
    send_all(fd, "login: ");
    if (!read_line(fd, &user)) return;
    send_all(fd, "password: ");
    if (!read_line(fd, &password)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.user = user;
      seen_.password = password;
    }
    // The user and password are recorded before this check, so the refused-login test can still
    // assert which password arrived.
    if (behaviour_ == Behaviour::kRefuseLogin || user != kUser || password != kPassword) return;
    // The greeting has no line end; the socket read test expects exactly these 6 bytes.
    send_all(fd, "  3 63");
    if (behaviour_ == Behaviour::kCloseAfterGreeting) return;
    if (!read_line(fd, &command)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.command = command;
    }
    if (behaviour_ == Behaviour::kStallAfterCommand) return hold(fd);
    // The file is sent with no length, and returning closes the socket. End of stream is therefore
    // the only end marker of a download.
    if (command == "d") {
      send_all(fd, file_);
      return;
    }
    // Collects bytes until the client closes, which sets upload_ended through n == 0. A recv error
    // or 5 s of silence stops the loop with upload_ended left false.
    if (command == "u") {
      std::string upload;
      char buf[4096];
      for (;;) {
        if (!wait_readable(fd, 5000)) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.upload_ended = n == 0;
          break;
        }
        upload.append(buf, std::size_t(n));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.upload = upload;
    }
  }

  Behaviour behaviour_;
  std::string file_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the service thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards seen_ only.
  std::mutex mutex_;
  Seen seen_;
};

// Binary content with NUL bytes, many reads long.
std::string binary_file(std::size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? 0 : (x >> 16));
  }
  return s;
}

// The socket only has its port set here; the handler opens it inside its own calls. The shared_ptr
// lets tests check handler.socket()->is_open() afterwards.
qel::ProgrammingHandler handler_for(const FakeProgrammingService& service) {
  auto socket = std::make_shared<qel::DeviceSocketBoost>();
  socket->set_port(service.port());
  return qel::ProgrammingHandler(socket);
}

// Turns the outcome into a string so EXPECT_EQ prints the actual message. GenericException text
// comes back bare, other std::exception texts get a prefix, and a call that does not throw gives
// "no exception".
std::string failure_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const qel::GenericException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// The same text is expected for a refused login, a silent service and both prompts in one read,
// and as the read command's failure detail.
const char* const kLoginFailed =
    "Failed to login to the programming socket on the host for accessing the programming file";

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

TEST(ProgrammingHandler, DownloadIsByteExact) {
  // 70000 bytes are far more than one 4096-byte read, so the download has to be collected over
  // many reads.
  const std::string file = binary_file(70000);
  FakeProgrammingService service(Behaviour::kNormal, file);
  qel::ProgrammingHandler handler = handler_for(service);
  EXPECT_EQ(handler.get_programming(FakeProgrammingService::kUser, FakeProgrammingService::kPassword), file);
  EXPECT_FALSE(handler.socket()->is_open());

  // The service records the command before it sends the file, so it is already set once
  // get_programming returns.
  const auto seen = service.seen();
  EXPECT_EQ(seen.connections, 1);
  EXPECT_EQ(seen.user, "admin");
  EXPECT_EQ(seen.password, "s3cret");
  EXPECT_EQ(seen.command, "d");
}

TEST(ProgrammingHandler, UploadIsByteExact) {
  // An odd size of 50001 bytes, so the upload cannot end on an even block boundary.
  const std::string file = binary_file(50001);
  FakeProgrammingService service(Behaviour::kNormal);
  qel::ProgrammingHandler handler = handler_for(service);
  EXPECT_TRUE(handler.set_programming(FakeProgrammingService::kUser, FakeProgrammingService::kPassword, file));
  EXPECT_FALSE(handler.socket()->is_open());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FakeProgrammingService::Seen seen;
  // Polls for up to 1500 × 10 ms = 15 s until the service has seen the client close. seen is
  // assigned each round, so the last snapshot is checked even after a timeout.
  for (int i = 0; i < 1500 && !(seen = service.seen()).upload_ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen.command, "u");
  EXPECT_TRUE(seen.upload_ended);
  EXPECT_EQ(seen.upload.size(), file.size());
  EXPECT_TRUE(seen.upload == file);
}

// ---------------------------------------------------------------------------
// Failures: each one raises, none passes for a file
// ---------------------------------------------------------------------------

TEST(ProgrammingHandler, RefusedLoginFails) {
  {
    FakeProgrammingService service(Behaviour::kRefuseLogin, "never sent");
    qel::ProgrammingHandler handler = handler_for(service);
    EXPECT_EQ(failure_text([&] { handler.get_programming("admin", "s3cret"); }), kLoginFailed);
    EXPECT_FALSE(handler.socket()->is_open());
  }
  {
    // A normal service with a wrong password: converse returns before the greeting. The empty
    // command shows that set_programming sent nothing after the failed login.
    FakeProgrammingService service(Behaviour::kNormal, "never sent");
    qel::ProgrammingHandler handler = handler_for(service);
    EXPECT_EQ(failure_text([&] { handler.set_programming("admin", "wrong", "data"); }), kLoginFailed);
    EXPECT_EQ(service.seen().password, "wrong");
    EXPECT_EQ(service.seen().command, "");
  }
}

// The service never sends a prompt, so the handler's own wait ends the login. hold keeps the
// connection open until the destructor sets stop_.
TEST(ProgrammingHandler, SilentServiceFailsTheLogin) {
  FakeProgrammingService service(Behaviour::kSilent);
  qel::ProgrammingHandler handler = handler_for(service);
  EXPECT_EQ(failure_text([&] { handler.get_programming("admin", "s3cret"); }), kLoginFailed);
}

// Both prompts inside one read: only the user name is sent, and the login
// then fails for want of a further prompt.
TEST(ProgrammingHandler, PromptsInOneReadFailTheLogin) {
  FakeProgrammingService service(Behaviour::kPromptsTogether);
  qel::ProgrammingHandler handler = handler_for(service);
  EXPECT_EQ(failure_text([&] { handler.get_programming("admin", "s3cret"); }), kLoginFailed);
  // Only the user name reached the service; the password was never sent.
  EXPECT_EQ(service.seen().user, "admin");
}

TEST(ProgrammingHandler, StalledDownloadTimesOut) {
  // The service records "d" and then holds without sending anything, so only the handler's
  // transfer timeout can end the read.
  FakeProgrammingService service(Behaviour::kStallAfterCommand, "never sent");
  qel::ProgrammingHandler handler = handler_for(service);
  handler.set_transfer_timeout(300);
  EXPECT_EQ(failure_text([&] { handler.get_programming("admin", "s3cret"); }),
            "Timed out waiting for the programming file from the host");
  EXPECT_FALSE(handler.socket()->is_open());
  EXPECT_EQ(service.seen().command, "d");
}

TEST(ProgrammingHandler, ServiceClosingBeforeTheDownloadFails) {
  FakeProgrammingService service(Behaviour::kCloseAfterGreeting);
  qel::ProgrammingHandler handler = handler_for(service);
  // Stderr is captured only around the call, so the log line checked comes from this download.
  testing::internal::CaptureStderr();
  const std::string text = failure_text([&] { handler.get_programming("admin", "s3cret"); });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "The programming socket on the host closed before sending the programming file");
  EXPECT_NE(log.find("Socket was closed while preparing to send programming?"), std::string::npos) << log;
}

// Covers three cases: no socket at all, a socket without a port (reported on stderr by the
// socket), and a port where connecting is refused.
TEST(ProgrammingHandler, NoSocketOrNoService) {
  qel::ProgrammingHandler without(nullptr);
  EXPECT_EQ(failure_text([&] { without.get_programming("a", "b"); }),
            "No socket provided for accessing the programming file");

  auto unset = std::make_shared<qel::DeviceSocketBoost>();
  qel::ProgrammingHandler no_port(unset);
  testing::internal::CaptureStderr();
  EXPECT_EQ(failure_text([&] { no_port.open(); }),
            "Failed to open programming socket on the host for accessing the programming file");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Port not set for device socket boost"), std::string::npos);

  // A port nobody listens on.
  int port = 0;
  {
    FakeProgrammingService service(Behaviour::kSilent);
    port = service.port();
    auto s = std::make_shared<qel::DeviceSocketBoost>();
    s->set_port(port);
    // Proves the port accepted connections while the service listened. Leaving the block destroys
    // the service and closes its listening socket, so the later open is refused.
    ASSERT_TRUE(s->open());
  }
  auto closed = std::make_shared<qel::DeviceSocketBoost>();
  closed->set_port(port);
  qel::ProgrammingHandler refused(closed);
  EXPECT_EQ(failure_text([&] { refused.set_programming("a", "b", "c"); }),
            "Failed to open programming socket on the host for accessing the programming file");
}

// ---------------------------------------------------------------------------
// The socket's reads
// ---------------------------------------------------------------------------

TEST(DeviceSocketBoost, ReadsEndAtMinBytesDeadlineOrEndOfStream) {
  FakeProgrammingService service(Behaviour::kCloseAfterGreeting);
  qel::DeviceSocketBoost socket;
  socket.set_port(service.port());
  EXPECT_EQ(socket.get_port(), service.port());
  ASSERT_TRUE(socket.open());

  std::string out;
  bool eof = false;
  // "login: " is 7 bytes: a read wanting 16 returns them at its deadline.
  EXPECT_EQ(socket.read(out, 16, eof, 200), 7u);
  EXPECT_EQ(out, "login: ");
  EXPECT_TRUE(socket.last_read_timed_out());
  EXPECT_FALSE(eof);
  socket.write("admin\n");
  // A read takes everything that has arrived and may return more than min_bytes: 10 here against a
  // minimum of 4.
  EXPECT_EQ(socket.read(out, 4, eof, 2000), 10u);  // "password: " arrives at once
  EXPECT_EQ(out, "password: ");
  socket.write("s3cret\n");
  // The greeting is exactly 6 bytes with no line end, meeting min_bytes without any wait.
  EXPECT_EQ(socket.read(out, 6, eof, 2000), 6u);
  EXPECT_EQ(out, "  3 63");
  // Then the service closes: end of stream, and the socket is closed.
  EXPECT_EQ(socket.read(out, 16, eof, 2000), 0u);
  EXPECT_TRUE(eof);
  EXPECT_FALSE(socket.is_open());
  // A read on a closed socket returns nothing and reports no end of stream.
  EXPECT_EQ(socket.read(out, 16, eof, 100), 0u);
  EXPECT_FALSE(eof);
  // Writing on a closed socket throws boost's system_error instead of returning a count.
  EXPECT_THROW(socket.write("x"), boost::system::system_error);
}

// ---------------------------------------------------------------------------
// Command bodies
// ---------------------------------------------------------------------------

class ProgrammingCommands : public ::testing::Test {
 protected:
  // The image is heap-allocated and zeroed. Profile 63 gets the fake service's credentials,
  // matching the profile_id 63 that request() sends.
  void SetUp() override {
    image_ = std::make_unique<dimg::molvo_def>();
    std::memset(image_.get(), 0, sizeof(dimg::molvo_def));
    dimg::profile_def& p = image_->profiles[63];
    dimg::write_text(p.username, FakeProgrammingService::kUser);
    dimg::write_text(p.data_password, FakeProgrammingService::kPassword);
  }
  // Auth.profile_id selects the image profile whose username and data_password the commands log in
  // with.
  json request(json data = json::object()) const {
    return json{{"Auth", {{"profile_id", 63}}}, {"Data", std::move(data)}};
  }
  std::unique_ptr<dimg::molvo_def> image_;
};

TEST_F(ProgrammingCommands, ReadAnswersTheFileInBase64) {
  const std::string file = binary_file(1000);
  FakeProgrammingService service(Behaviour::kNormal, file);
  qel::ProgrammingHandler handler = handler_for(service);
  json reply = qel::programming_commands::read(handler, image_.get(), request());
  EXPECT_EQ(reply["Result"]["error_code"], 0);
  std::string decoded;
  // Strict decoding of the reply's value must give back every byte, NULs included.
  ASSERT_TRUE(qel::FileFunctions::base64_decode_strict(reply["Data"]["programming"]["value"].get<std::string>(), decoded));
  EXPECT_TRUE(decoded == file);
}

TEST_F(ProgrammingCommands, ReadAnswersFailuresWithCode2) {
  FakeProgrammingService service(Behaviour::kRefuseLogin);
  qel::ProgrammingHandler handler = handler_for(service);
  json reply = qel::programming_commands::read(handler, image_.get(), request());
  // read answers a login failure as an error_code 2 reply whose detail is the exception text,
  // rather than throwing.
  EXPECT_EQ(reply, (json{{"Result", {{"error_code", 2}, {"message", "Error"}, {"detail", kLoginFailed}}}}));
}

// Both fields are filled completely with no zero byte. The copied credentials stop at the field
// size, 32 characters each.
TEST_F(ProgrammingCommands, CredentialsStopAtTheFieldEnd) {
  dimg::profile_def& p = image_->profiles[5];
  std::memset(p.username, 'u', sizeof p.username);  // no terminating zero
  std::memset(p.data_password, 'p', sizeof p.data_password);
  std::string user, password;
  qel::programming_commands::profile_credentials(image_.get(), 5, &user, &password);
  EXPECT_EQ(user, std::string(32, 'u'));
  EXPECT_EQ(password, std::string(32, 'p'));
  // Profile index 64 is rejected with GenericException.
  EXPECT_THROW(qel::programming_commands::profile_credentials(image_.get(), 64, &user, &password), qel::GenericException);
}

TEST_F(ProgrammingCommands, UpdateUploadsStrictBase64Only) {
  const std::string file = binary_file(3000);
  {
    FakeProgrammingService service(Behaviour::kNormal);
    qel::ProgrammingHandler handler = handler_for(service);
    json data{{"programming", {{"value", qel::FileFunctions::base64_encode(file)}}}};
    json reply = qel::programming_commands::update(handler, image_.get(), request(data));
    EXPECT_EQ(reply, (json{{"Result", {{"error_code", 0}, {"message", "OK"}, {"detail", ""}}}}));
    FakeProgrammingService::Seen seen;
    for (int i = 0; i < 1500 && !(seen = service.seen()).upload_ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen.upload == file);
  }
  {
    FakeProgrammingService service(Behaviour::kNormal);
    qel::ProgrammingHandler handler = handler_for(service);
    std::string text = qel::FileFunctions::base64_encode(file);
    // A newline at offset 8 makes strict decoding fail. The reply carries kInvalidBase64Detail,
    // and connections stays 0 because decoding happens before any connection is opened.
    text.insert(8, "\n");
    json reply = qel::programming_commands::update(handler, image_.get(),
                                              request(json{{"programming", {{"value", text}}}}));
    EXPECT_EQ(reply, (json{{"Result",
                            {{"error_code", 2}, {"message", "Error"}, {"detail", qel::FileFunctions::kInvalidBase64Detail}}}}));
    EXPECT_EQ(service.seen().connections, 0);
  }
  {
    FakeProgrammingService service(Behaviour::kRefuseLogin);
    qel::ProgrammingHandler handler = handler_for(service);
    // A short valid base64 value, so decoding passes and the refused login is what fails.
    json data{{"programming", {{"value", "Zm9v"}}}};
    // Unlike read, update lets the login failure escape as GenericException.
    EXPECT_THROW(qel::programming_commands::update(handler, image_.get(), request(data)), qel::GenericException);
  }
}

}  // namespace
