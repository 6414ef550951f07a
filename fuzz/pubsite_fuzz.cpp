// libFuzzer target: outside input of the page publisher.
//
// Byte 0 chooses the part, the rest is its input:
//   0  the ftp client's transcript (parse_ftp_output)
//   1  upload account fields separated by NUL (check_account, netrc_text),
//      the script kind taken from byte 0: an account that passes the check
//      gives a script whose first line holds exactly six tokens
//   2  a name from the image, escaped for a page script string and for a
//      WML card: no byte of the result can end the string or the element
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pubsite/pages.h"
#include "pubsite/publish.h"

namespace {

std::vector<std::string> split_nul(const std::string& s, std::size_t n) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (out.size() + 1 < n) {
    std::size_t z = s.find('\0', pos);
    if (z == std::string::npos) break;
    out.push_back(s.substr(pos, z - pos));
    pos = z + 1;
  }
  out.push_back(s.substr(pos < s.size() ? pos : s.size()));
  while (out.size() < n) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const pubsite::ftp_transcript t = pubsite::parse_ftp_output(in);
      if (t.completed > t.replies || t.completed < 0) std::abort();
      break;
    }
    case 1: {
      const auto f = split_nul(in, 5);
      const pubsite::ftp_account a{f[0], f[1], f[2], f[3]};
      if (!pubsite::check_account(a).empty()) break;
      const pubsite::script_kind kinds[] = {pubsite::script_kind::camera, pubsite::script_kind::html,
                                            pubsite::script_kind::wml};
      const std::string text = pubsite::netrc_text(kinds[(data[0] / 3) % 3], a, f[4], "");
      const std::string first = text.substr(0, text.find('\n'));
      int tokens = 0;
      bool in_token = false;
      for (char c : first) {
        const bool sep = c == ' ' || c == '\t' || c == ',';
        if (!sep && !in_token) ++tokens;
        in_token = !sep;
      }
      if (tokens != 6) std::abort();
      break;
    }
    case 2: {
      for (unsigned char c : pubsite::script_text(in)) {
        if (c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7F) std::abort();
      }
      const std::string w = pubsite::wml_name(in);
      for (unsigned char c : w) {
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c < 0x20 || c >= 0x7F) std::abort();
      }
      break;
    }
  }
  return 0;
}
