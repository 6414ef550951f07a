#include "libapicore/services/upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "libapicore/services/file_functions.h"

namespace uploads {

bool decode(const std::string& text, std::string& out) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    compact.push_back(c);
  }
  return FileFunctions::base64_decode_strict(compact, out);
}

bool is_unusable_name(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos;
}

WriteResult write_file(const std::string& directory, const std::string& name, const std::string& bytes,
                       mode_t mode) {
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string target = dir + "/" + name;
  std::string pattern = dir + "/.upload-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return WriteResult::kOpenFailed;
  const std::string temp_path(temp.data());
  auto fail = [&](WriteResult r) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return r;
  };
  if (::fchmod(fd, mode) != 0) return fail(WriteResult::kOpenFailed);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(WriteResult::kWriteFailed);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(WriteResult::kWriteFailed);
  if (::close(fd) != 0) {
    ::unlink(temp_path.c_str());
    return WriteResult::kWriteFailed;
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    ::unlink(temp_path.c_str());
    // A target that cannot be replaced (a directory, a missing directory)
    // is the same failure as a file that cannot be opened.
    return WriteResult::kOpenFailed;
  }
  return WriteResult::kOk;
}

}  // namespace uploads
