/*
 * Implements the FileFunctions helpers: a Base64 encoder, a lenient and a strict decoder, and thin
 * wrappers over stat, lstat, readdir, unlink, symlink, rename and whole-file reads. The encoder
 * packs three bytes into a 24-bit value and cuts it into four alphabet indexes. Both decoders
 * collect sextets through sextet() and pass each full group, or a trailing group of two or three,
 * to emit_group. The directory helpers skip names beginning with '.' and use lstat when the entry
 * type must be checked. The only state is force_symlink's process-wide counter for temporary
 * names.
 */
#include "libapicore/services/file_functions.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/files.h"

namespace qel {

namespace {

// Index i holds the character for sextet value i, and sextet() below is its inverse, so the two
// must change together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, -1 outside the alphabet.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of a group of 2 to 4 sextets.
void emit_group(const int* s, int n, std::string& out) {
  // Two sextets carry 12 bits, enough for one byte; three give two bytes and four give three, and
  // leftover low bits are dropped. Example: 19, 22, 5, 46 give 0x4D, 0x61, 0x6E.
  out.push_back(static_cast<char>((s[0] << 2) | (s[1] >> 4)));
  if (n > 2) out.push_back(static_cast<char>(((s[1] & 0x0F) << 4) | (s[2] >> 2)));
  if (n > 3) out.push_back(static_cast<char>(((s[2] & 0x03) << 6) | s[3]));
}

// lstat describes a symbolic link itself rather than its target, so links are never taken for the
// files or directories they point to.
bool lstat_ok(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

}  // namespace

const char* const FileFunctions::kInvalidBase64Detail = "The value is not valid Base64";

std::string FileFunctions::base64_encode(const unsigned char* bytes, unsigned int count) {
  std::string out;
  // Every started group of three bytes becomes four characters: 5 bytes reserve (5 + 2) / 3 * 4 =
  // 8.
  out.reserve((static_cast<std::size_t>(count) + 2) / 3 * 4);
  unsigned int i = 0;
  // Testing i + 3 <= count avoids the unsigned wrap that count - 3 would give for fewer than three
  // bytes.
  for (; i + 3 <= count; i += 3) {
    const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const unsigned rest = count - i;
  if (rest > 0) {
    // One leftover byte fills two characters plus two '='; two bytes fill three plus one '='.
    // Example: the byte 0x4D gives v = 0x4D0000 and indexes 19 and 16, which yields "TQ==".
    const unsigned v = (unsigned(bytes[i]) << 16) | (rest > 1 ? unsigned(bytes[i + 1]) << 8 : 0u);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(rest > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string FileFunctions::base64_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int group[4];
  int n = 0;
  for (unsigned char c : text) {
    const int v = sextet(c);
    if (v < 0) break;  // "=" and every character outside the alphabet end the data
    group[n++] = v;
    if (n == 4) {
      emit_group(group, 4, out);
      n = 0;
    }
  }
  // A single trailing sextet holds only six bits, less than a byte, so it is dropped; two or three
  // sextets emit one or two bytes.
  if (n >= 2) emit_group(group, n, out);
  return out;
}

bool FileFunctions::base64_decode_strict(const std::string& text, std::string& out) {
  out.clear();
  std::size_t data_len = text.size();
  std::size_t pad = 0;
  // At most two '=' are stripped. A third one stays in the data and fails the alphabet check
  // below.
  while (pad < 2 && data_len > 0 && text[data_len - 1] == '=') {
    --data_len;
    ++pad;
  }
  // Padding, when present, completes the last group to four characters.
  if (pad > 0 && text.size() % 4 != 0) return false;
  // One character alone in the last group cannot form a byte. For example, 5 data characters fail,
  // while 6 give 3 + 1 = 4 bytes. Input without padding is accepted.
  if (data_len % 4 == 1) return false;
  out.reserve(data_len / 4 * 3 + 2);
  int group[4];
  int n = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = sextet(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      // Clearing out here means a caller never sees a partly decoded prefix.
      out.clear();
      return false;
    }
    group[n++] = v;
    if (n == 4) {
      emit_group(group, 4, out);
      n = 0;
    }
  }
  if (n >= 2) emit_group(group, n, out);
  return true;
}

bool FileFunctions::does_file_name_contain_slashes(const std::string& name) {
  return name.find('/') != std::string::npos;
}

bool FileFunctions::is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileFunctions::does_file_exist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool FileFunctions::force_symlink(const std::string& target, const std::string& link) {
  // The temporary name combines the process id with a per-process counter, so concurrent calls
  // never pick the same name. rename then swaps the new link over any existing link or file in one
  // step.
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      link + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  ::unlink(temporary.c_str());
  // The return value follows the header's convention: true means failure.
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return true;
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  return false;
}

std::string FileFunctions::read_first_file_name_in_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool regular = false;
    // When the filesystem reports DT_UNKNOWN, lstat decides the type. A symbolic link is never
    // counted as a regular file.
    if (e->d_type == DT_REG) {
      regular = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = lstat_ok(dir + "/" + name, &st) && S_ISREG(st.st_mode);
    }
    if (regular) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void FileFunctions::delete_all_files_in_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // Entries that vanish before lstat, and directories, are skipped. Failures of unlink are
    // ignored.
    if (!lstat_ok(path, &st) || S_ISDIR(st.st_mode)) continue;
    ::unlink(path.c_str());
  }
  ::closedir(d);
}

unsigned int FileFunctions::get_file_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  const long size = get_file_size(f);
  std::fclose(f);
  // A negative ftell result is mapped to 0, the same value as for a file that cannot be opened.
  return size < 0 ? 0u : static_cast<unsigned int>(size);
}

long FileFunctions::get_file_size(std::FILE* file) {
  if (file == nullptr) return 0;
  // The stream is left at its end, so a caller that reads afterwards must seek back first.
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  return std::ftell(file);
}

std::string FileFunctions::read_file_as_base64(const std::string& path) {
  return base64_encode(read_file_to_string(path));
}

std::string FileFunctions::read_file_to_string(const std::string& path) {
  std::string bytes;
  // A failed read gives an empty string, which looks the same as an empty file.
  if (!common::read_whole_file(path, &bytes)) bytes.clear();
  return bytes;
}

}  // namespace qel
