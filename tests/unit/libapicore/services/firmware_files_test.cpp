// Firmware files, voice files and node flash: the pending-list name rule,
// refused names and contents that leave nothing behind, the delete texts,
// the marker directory, taking the firmware out of a request, and the node
// flash dialogue against a fake service on loopback (bytes exact, a service
// that never prompts, one that closes early).
#include "libapicore/services/firmware_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libapicore/core/exceptions.h"
#include "libapicore/services/file_functions.h"
#include "tests/unit/libapicore/services/loopback_listener.h"
#include "tests/unit/sandbox_root.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads a whole file in binary mode through rdbuf. If the file cannot be opened, nothing is
// inserted and the result is "".
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// directory_iterator gives no fixed order, so names are sorted before comparison. Hidden names are
// included, which lets before/after snapshots catch any stray temporary file.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return sorted(names);
}

// The text of the exception `f` throws ("" when it throws none).
template <typename F>
std::string thrown(F f) {
  // Only std::exception descendants are caught; any other thrown type escapes the helper and fails
  // the test.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// dir_ ends in "/". Paths here are built as dir_ + name, and the handlers receive the same string.
class FilesTest : public ::testing::Test {
 protected:
  testenv::TempDir tmp_{"fw-files"};
  const std::string dir_ = tmp_.path() + "/";
};

TEST_F(FilesTest, PendingFirmwareNamesAndUploads) {
  qel::FirmwareHandler fw(dir_);
  // The 12 decoded bytes hold a NUL and 0xff. The explicit length is needed because the literal
  // would otherwise end at its first NUL.
  const std::string content = qel::FileFunctions::base64_encode(std::string("\0\1firmware\xff", 12));
  // "g.tar.qel" is accepted: ".tar" is not ".qel", and ".qel" appears only at the end.
  for (const char* name : {"a.qel", "g.tar.qel"}) fw.addPending(name, content);
  // Names the pending list would not show are refused: stored, they could
  // be neither installed nor deleted from the list.
  for (const char* name : {"b.txt", "c.qel.bak", "d.QEL", "e.qelqel", "f.qel.qel", "readme.txt"}) {
    // The rule is case-sensitive ("d.QEL") and refuses a second ".qel" anywhere ("c.qel.bak",
    // "f.qel.qel", "e.qelqel"). The quoted name is part of the message.
    EXPECT_EQ(thrown([&] { fw.addPending(name, content); }),
              std::string("\"") + name +
                  "\" is not a firmware file: its name must end in \".qel\" and hold \".qel\" nowhere else")
        << name;
  }
  ::mkdir((dir_ + "dir.qel").c_str(), 0755);
  // Entries placed without addPending are still listed by name: the directory "dir.qel" shows,
  // while "other.bin" does not.
  std::ofstream(dir_ + "other.bin") << "put there by hand";
  // Listed: names whose first ".qel" is at their end (directories too).
  EXPECT_EQ(sorted(fw.readPending()), (std::vector<std::string>{"a.qel", "dir.qel", "g.tar.qel"}));
  // The stored file holds the decoded bytes, not the base64 text.
  EXPECT_EQ(read_all(dir_ + "a.qel"), std::string("\0\1firmware\xff", 12));
  EXPECT_FALSE(fs::exists(dir_ + "b.txt"));

  // Refused before anything is written.
  const auto before = entries(dir_);
  // Slash-holding names and ".." fail the name check with a generic message, before the content is
  // decoded.
  EXPECT_EQ(thrown([&] { fw.addPending("x/y.qel", content); }), "Invalid firmware file name.");
  EXPECT_EQ(thrown([&] { fw.addPending("..", content); }), "Invalid firmware file name.");
  // Bad base64 is reported with the shared kInvalidBase64Detail text, and the before/after
  // snapshot shows nothing was created.
  EXPECT_EQ(thrown([&] { fw.addPending("z.qel", "@@@"); }), qel::FileFunctions::kInvalidBase64Detail);
  EXPECT_EQ(entries(dir_), before);

  // A file that cannot be written leaves nothing behind.
  EXPECT_EQ(thrown([&] { fw.addPending("dir.qel", content); }), "Failed to add pending firmware file. Internal error.");
  EXPECT_EQ(entries(dir_), before);

  // Deleting a directory is refused as "does not exist", while a missing regular file reports
  // errno 2 with its system text.
  EXPECT_EQ(thrown([&] { fw.deletePending("dir.qel"); }), "File does not exist");
  EXPECT_EQ(thrown([&] { fw.deletePending("missing.qel"); }),
            "Error deleting file \"missing.qel\". Failed with error code 2: No such file or directory");
  EXPECT_EQ(thrown([&] { fw.deletePending("../x"); }), "Invalid firmware file name.");
  fw.deletePending("a.qel");
  EXPECT_FALSE(fs::exists(dir_ + "a.qel"));

  // readActive throws until "current" exists. Afterwards it lists regular files in it, skipping
  // hidden ones.
  EXPECT_EQ(thrown([&] { fw.readActive(); }), "Failed to read firmware files.");
  ::mkdir((dir_ + "current").c_str(), 0755);
  // deletePending refuses the "current" directory in the same way it refuses "dir.qel".
  EXPECT_EQ(thrown([&] { fw.deletePending("current"); }), "File does not exist");
  std::ofstream(dir_ + "current/image-2.0.bin") << "x";
  std::ofstream(dir_ + "current/.hidden") << "x";
  EXPECT_EQ(fw.readActive(), std::vector<std::string>{"image-2.0.bin"});

  // applyPending creates a "Restart Pending" directory with mode 0700. A second call with the
  // marker already present still returns true.
  EXPECT_TRUE(fw.applyPending());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "Restart Pending").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fw.applyPending());  // already marked

  // With a missing directory, applyPending returns false, and readPending throws a text that
  // differs from readActive's by " Internal error.".
  qel::FirmwareHandler missing(dir_ + "nowhere/");
  EXPECT_FALSE(missing.applyPending());
  EXPECT_EQ(thrown([&] { missing.readPending(); }), "Failed to read firmware files. Internal error.");
}

// A hidden voice file can be written and read by name, but getFileNames leaves it out.
TEST_F(FilesTest, VoiceFiles) {
  qel::VoiceFileManager voice(dir_);
  const std::string bytes("RIFF\0\0WAVE", 10);
  voice.writeFile("alarm.wav", qel::FileFunctions::base64_encode(bytes));
  voice.writeFile(".hidden.wav", qel::FileFunctions::base64_encode("h"));
  EXPECT_EQ(voice.getFileNames(), std::vector<std::string>{"alarm.wav"});
  EXPECT_EQ(voice.readFile("alarm.wav"), qel::FileFunctions::base64_encode(bytes));
  EXPECT_EQ(voice.readFile(".hidden.wav"), qel::FileFunctions::base64_encode("h"));

  // The empty name, ".." and slash-holding names are refused by all three operations before any
  // file access.
  for (const char* name : {"a/b", "", ".."}) {
    EXPECT_EQ(thrown([&] { voice.writeFile(name, "AAAA"); }), "Invalid voice file name.") << name;
    EXPECT_EQ(thrown([&] { voice.readFile(name); }), "Invalid voice file name.") << name;
    EXPECT_EQ(thrown([&] { voice.deleteFile(name); }), "Invalid voice file name.") << name;
  }
  // A single character cannot form a byte, and the test expects the same detail text as addPending
  // uses.
  EXPECT_EQ(thrown([&] { voice.writeFile("x.wav", "A"); }), qel::FileFunctions::kInvalidBase64Detail);
  EXPECT_EQ(thrown([&] { voice.readFile("none.wav"); }), "Could not open file \"none.wav\".");
  EXPECT_EQ(thrown([&] { voice.deleteFile("none.wav"); }),
            "Error deleting file \"none.wav\". Failed with error code 2: No such file or directory");
  voice.deleteFile("alarm.wav");
  EXPECT_TRUE(voice.getFileNames().empty());
  // Only the hidden file remains; deleting "alarm.wav" removed nothing else.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{".hidden.wav"});

  // A missing directory makes listing fail, and makes writing fail with a message naming the file.
  qel::VoiceFileManager missing(dir_ + "nowhere");
  EXPECT_EQ(thrown([&] { missing.getFileNames(); }), "Could not read voice files.");
  EXPECT_EQ(thrown([&] { missing.writeFile("a.wav", "AAAA"); }), "Failed to save the file \"a.wav\"");
}

// extract_firmware_data moves the content out of "Data" and leaves the string "replaced" where
// "firmware" was, even when no content was found. An object yields its "value"; a plain string is
// taken itself. In an array, the first element carrying "value" wins. For an array "Data", only
// the first element with a "firmware" key is touched.
TEST(FirmwareExtractTest, ContentLeavesTheRequest) {
  struct Case {
    const char* request;
    // null here means nothing was extracted; json::parse("null") gives a null json to compare with
    // out.
    const char* content;  // JSON of what is taken out
    const char* left;     // JSON of "Data" afterwards
  } cases[] = {
      {R"({"Data":{"name":"a.qel","firmware":{"value":"QUJD"}}})", R"("QUJD")",
       R"({"name":"a.qel","firmware":"replaced"})"},
      {R"({"Data":{"firmware":"QUJD"}})", R"("QUJD")", R"({"firmware":"replaced"})"},
      {R"({"Data":{"firmware":[{"x":1},{"value":"AA"},{"value":"BB"}]}})", R"("AA")", R"({"firmware":"replaced"})"},
      {R"({"Data":[{"name":"a"},{"firmware":{"value":"CC"}},{"firmware":"DD"}]})", R"("CC")",
       R"([{"name":"a"},{"firmware":"replaced"},{"firmware":"DD"}])"},
      {R"({"Data":{"firmware":{"other":1}}})", "null", R"({"firmware":"replaced"})"},
      {R"({"Data":{"name":"a"}})", "null", R"({"name":"a"})"},
      {R"({"Data":"text"})", "null", R"("text")"},
  };
  for (const Case& c : cases) {
    json request = json::parse(c.request);
    json out;
    qel::extract_firmware_data(request, out);
    EXPECT_EQ(out, json::parse(c.content)) << c.request;
    EXPECT_EQ(request["Data"], json::parse(c.left)) << c.request;
  }
}

// A node flash service on an ephemeral loopback port for one connection.
class FakeFlashService {
 public:
  // kNormal runs the whole dialogue. Each other value stops it at a different step: after the
  // password, while silently draining input, or after the node number.
  enum class Behaviour { kNormal, kNeverPrompts, kCloseAfterNodeNum, kRefuseLogin };

  // The listening socket is made before the thread starts, so serve() never polls an unset
  // descriptor.
  explicit FakeFlashService(Behaviour b) : behaviour_(b) {
    listen_fd_ = listen_loopback(2, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends every readable() wait within one 20 ms poll. The join comes before closing
  // listen_fd_, so the thread never polls a closed descriptor.
  ~FakeFlashService() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

  // Each field is one received line without its '\n', while image holds raw bytes. Whatever
  // arrived before a failure is still recorded.
  struct Seen {
    std::string user, password, unit, size, image;
  };
  // serve() writes seen_ from its own thread once the connection ends, so reads take the same
  // mutex.
  Seen seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // Polls in 20 ms slices with no overall limit. It returns false only once stop_ is set, so an
  // idle server waits until destruction.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Reads one byte at a time so nothing past the newline is consumed before the image. A '\r'
  // would be kept in the line.
  bool line(int fd, std::string* out) {
    out->clear();
    for (;;) {
      char c;
      if (!readable(fd) || ::recv(fd, &c, 1, 0) != 1) return false;
      if (c == '\n') return true;
      out->push_back(c);
    }
  }
  // MSG_NOSIGNAL keeps a send to a peer that has already closed from raising SIGPIPE in the test
  // process. The result is ignored.
  void say(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  // Serves one connection: it prompts for login and password, sends a "  3  0" line before the
  // node-number prompt, asks for the size, then reads exactly that many raw bytes. seen_ is stored
  // only at the end.
  void serve() {
    if (!readable(listen_fd_)) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    Seen s;
    say(fd, "login: ");
    bool ok = line(fd, &s.user);
    say(fd, "password: ");
    ok = ok && line(fd, &s.password);
    if (ok && behaviour_ == Behaviour::kRefuseLogin) ok = false;
    // The server sends no further prompt and reads until the client gives up or the fixture stops,
    // so only the client's timeout can end the dialogue.
    if (ok && behaviour_ == Behaviour::kNeverPrompts) {
      char c;
      while (readable(fd) && ::recv(fd, &c, 1, 0) > 0) {
      }
      ok = false;
    }
    if (ok) {
      say(fd, "  3  0\nenter node num:");
      ok = line(fd, &s.unit);
    }
    // Closing after the node number means the size prompt never comes and no image is taken.
    if (ok && behaviour_ == Behaviour::kCloseAfterNodeNum) ok = false;
    if (ok) {
      say(fd, "enter size:");
      ok = line(fd, &s.size);
    }
    if (ok) {
      const std::size_t want = std::stoul(s.size);
      char buf[4096];
      while (s.image.size() < want && readable(fd)) {
        // Each recv is capped at the bytes still owed, so data past the declared size is never
        // read into image.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - s.image.size()), 0);
        if (n <= 0) break;
        s.image.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_ = s;
    }
    ::close(fd);
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while serve() reads it on another thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
};

// Only the port is set on the socket here.
std::shared_ptr<qel::DeviceSocket> socket_to(int port) {
  auto socket = std::make_shared<qel::DeviceSocketBoost>();
  socket->set_port(port);
  return socket;
}

TEST(NodeFlashTest, ImageArrivesByteExact) {
  FakeFlashService service(FakeFlashService::Behaviour::kNormal);
  qel::NodeFlashUpgrade flash(socket_to(service.port()));
  std::string image;
  // 70000 bytes, far larger than the server's 4096-byte buffer, with a pattern (i*7 cast to char)
  // that repeats every 256 bytes and includes NULs.
  for (int i = 0; i < 70000; ++i) image.push_back(static_cast<char>(i * 7));
  flash.upgrade(17, "admin", "pw", image);
  // seen_ is stored only after the whole image is read, so the test polls up to 1500 * 20 ms = 30
  // s instead of reading at once.
  for (int i = 0; i < 1500 && service.seen().image.size() < image.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto seen = service.seen();
  EXPECT_EQ(seen.user, "admin");
  EXPECT_EQ(seen.password, "pw");
  // The node number and size cross the connection as decimal text lines: 17 becomes "17" and the
  // image length becomes "70000".
  EXPECT_EQ(seen.unit, "17");
  EXPECT_EQ(seen.size, "70000");
  // EXPECT_TRUE on == keeps a failure from printing two 70000-byte strings.
  EXPECT_TRUE(seen.image == image);
}

TEST(NodeFlashTest, FailuresAnswerWithTheirText) {
  {
    // The time limit counts from the login.
    FakeFlashService service(FakeFlashService::Behaviour::kNeverPrompts);
    qel::NodeFlashUpgrade flash(socket_to(service.port()));
    // The test expects at least 400 ms to pass before the timeout text. The server never prompts,
    // so no node number is recorded.
    flash.set_prompt_timeout(400);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown([&] { flash.upgrade(1, "admin", "pw", "x"); }), "Node flash upgrade timed out waiting for host");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(service.seen().unit, "");
  }
  {
    FakeFlashService service(FakeFlashService::Behaviour::kCloseAfterNodeNum);
    qel::NodeFlashUpgrade flash(socket_to(service.port()));
    EXPECT_EQ(thrown([&] { flash.upgrade(2, "admin", "pw", "x"); }),
              "The node flash service closed the connection before taking the image");
  }
  {
    FakeFlashService service(FakeFlashService::Behaviour::kRefuseLogin);
    qel::NodeFlashUpgrade flash(socket_to(service.port()));
    // Only a non-empty message is required when the login is refused; its wording is not pinned.
    EXPECT_FALSE(thrown([&] { flash.upgrade(2, "admin", "pw", "x"); }).empty());
  }
  // Nobody listening.
  int port = 0;
  {
    // The service is destroyed at the end of this block, so its port has no listener when the
    // connection is attempted.
    FakeFlashService gone(FakeFlashService::Behaviour::kRefuseLogin);
    port = gone.port();
  }
  qel::NodeFlashUpgrade flash(socket_to(port));
  EXPECT_EQ(thrown([&] { flash.upgrade(1, "a", "b", "x"); }), "Failed to open socket on local device for node upgrade");
  // A null socket is reported with its own message instead of dereferencing nullptr.
  qel::NodeFlashUpgrade none(nullptr);
  EXPECT_EQ(thrown([&] { none.upgrade(1, "a", "b", "x"); }), "No socket provided for node flash upgrade");
}

}  // namespace
