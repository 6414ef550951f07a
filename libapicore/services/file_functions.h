// Small stateless helpers for file names, directories, whole-file reads and
// Base64, shared by the log readers, the certificate, firmware and voice file
// handlers, the network service settings and the programming commands.
//
// Paths are used as given: callers that name fixed system locations pass
// them through common::host_path first.
#pragma once

#include <cstdio>
#include <string>

namespace qel {

class FileFunctions {
 public:
  // Base64 of the bytes: standard alphabet with "+" and "/", padded with "=".
  static std::string base64_encode(const unsigned char* bytes, unsigned int count);
  static std::string base64_encode(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<unsigned int>(bytes.size()));
  }

  // Lenient decoder: decodes 4-character groups and stops at the first "=" or
  // at the first character outside the alphabet; a final partial group
  // yields its whole bytes.
  static std::string base64_decode(const std::string& text);

  // Strict decoder for uploads: every character must belong to the alphabet;
  // "=" may only pad the last group to four characters. False (and `out`
  // cleared) for anything else.
  static bool base64_decode_strict(const std::string& text, std::string& out);

  // Detail text of the result object that refuses an upload whose Base64 is
  // not valid.
  static const char* const kInvalidBase64Detail;

  static bool does_file_name_contain_slashes(const std::string& name);
  static bool is_directory(const std::string& path);
  static bool does_file_exist(const std::string& path);

  // Makes `link` a symbolic link to `target`, replacing whatever link or
  // file was there in one step (a temporary link renamed over it). True
  // when the link could NOT be made.
  static bool force_symlink(const std::string& target, const std::string& link);

  // Name of the first entry of the directory, in directory order, that is a
  // regular file and does not begin with "."; empty when there is none.
  static std::string read_first_file_name_in_dir(const std::string& dir);

  // Removes every entry of the directory whose name does not begin with "."
  // and that is not a directory (links are removed, not followed).
  static void delete_all_files_in_dir(const std::string& dir);

  // Size in bytes; 0 when the file cannot be opened.
  static unsigned int get_file_size(const std::string& path);
  // 0 for no file; otherwise seeks to the end and returns the position.
  static long get_file_size(std::FILE* file);

  // The whole file in Base64 / as text; empty when it cannot be opened.
  static std::string read_file_as_base64(const std::string& path);
  static std::string read_file_to_string(const std::string& path);
};

}  // namespace qel
