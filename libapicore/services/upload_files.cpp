#include "libapicore/services/upload_files.h"

#include <cstdlib>

#include "common/files.h"
#include "libapicore/services/file_functions.h"

namespace qel {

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
  common::ReplaceOptions o;
  o.mode = mode;
  o.sync = true;
  o.temp_name = ".upload-XXXXXX";
  common::ReplaceFailure failure = common::ReplaceFailure::kNone;
  if (common::replace_file(dir + "/" + name, bytes, o, &failure)) return WriteResult::kOk;
  // A target that cannot be replaced (a directory, a missing directory) is
  // the same failure as a file that cannot be opened.
  return failure == common::ReplaceFailure::kWrite ? WriteResult::kWriteFailed : WriteResult::kOpenFailed;
}

}  // namespace uploads

}  // namespace qel
