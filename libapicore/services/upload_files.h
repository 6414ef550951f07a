// Storing files that clients upload (certificates, keys, firmware, voice
// files): the Base64 text is decoded strictly and the bytes land in the
// directory under a hidden temporary name that is flushed to disk and then
// renamed, so a failed or interrupted upload never leaves a listed file
// behind and an existing file of that name is replaced in one step.
#pragma once

#include <sys/types.h>

#include <string>

namespace qel {

namespace uploads {

// Strict Base64 of an upload: spaces, tabs and line ends are skipped, every
// other character must belong to the alphabet and "=" may only pad the last
// group. False (and `out` cleared) for anything else.
bool decode(const std::string& text, std::string& out);

enum class WriteResult { kOk, kOpenFailed, kWriteFailed };

// Writes `bytes` as directory + "/" + name with the given mode (the umask
// does not apply). The name is used as given: callers check it first.
WriteResult write_file(const std::string& directory, const std::string& name, const std::string& bytes,
                       mode_t mode);

// True for names that are not a plain file name: empty, "." or "..", or
// holding a NUL byte (which would cut the path short).
bool is_unusable_name(const std::string& name);

}  // namespace uploads

}  // namespace qel
