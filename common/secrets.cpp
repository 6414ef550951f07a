#include "common/secrets.h"

#include <strings.h>

#include <cstdlib>

#include "common/device_image/layout.h"
#include "common/pclink_framing.h"

namespace common {

// The secret fields are the rows of the field table marked secret; the
// registry and the API library's location map know each by the same name.

bool is_secret_field(int section, std::string_view name) {
  for (std::size_t i = 0; i < dimg::secret_field_count(); ++i) {
    const dimg::FieldDef& f = dimg::secret_field(i);
    if (f.section == section && name == f.registry) return true;
  }
  return false;
}

bool is_secret_name(std::string_view name) {
  for (std::size_t i = 0; i < dimg::secret_field_count(); ++i) {
    if (name == dimg::secret_field(i).registry) return true;
  }
  return false;
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_number(std::string_view t) {
  std::size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

bool is_line_end(char c) { return c == '\n' || c == '\r' || c == pclink::kEtx || c == pclink::kStx || c == '\0'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_word_stop(char c) { return is_blank(c) || is_line_end(c) || c == '=' || c == '\'' || c == '"'; }

// A secret field of `section` whatever the case of `name`.
bool is_secret_field_nocase(int section, std::string_view name) {
  for (std::size_t i = 0; i < dimg::secret_field_count(); ++i) {
    const dimg::FieldDef& f = dimg::secret_field(i);
    const std::string_view secret(f.registry);
    if (f.section == section && secret.size() == name.size() &&
        ::strncasecmp(secret.data(), name.data(), name.size()) == 0)
      return true;
  }
  return false;
}

// Whether `word` names a secret field; `key` holds the three numbers
// before it when it follows a variable key.
bool names_secret_field(std::string_view word, const std::string_view* key) {
  if (is_secret_name(word)) return true;
  return key != nullptr && is_secret_field_nocase(std::atoi(std::string(key[0]).c_str()), word);
}

}  // namespace

bool names_secret(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && name_char(text[j])) ++j;
    if (is_secret_name(text.substr(i, j - i))) return true;
    i = j;
  }
  return false;
}

std::string mask_secret_values(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // The last three words of the current line (to spot a variable key) and
  // how many words the line has had.
  std::string_view prev[3];
  int words = 0;
  auto new_line = [&] {
    prev[0] = prev[1] = prev[2] = std::string_view();
    words = 0;
  };
  while (i < text.size()) {
    if (is_word_stop(text[i])) {
      if (is_line_end(text[i])) new_line();
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_word_stop(text[j])) ++j;
    const std::string_view word(text.data() + i, j - i);
    out.append(word);
    const bool keyed = is_number(prev[0]) && is_number(prev[1]) && is_number(prev[2]);
    std::size_t after = j;
    while (after < text.size() && is_blank(text[after])) ++after;
    const bool assigned = after < text.size() && text[after] == '=';
    if ((keyed || assigned) && names_secret_field(word, keyed ? prev : nullptr)) {
      const bool record_line = keyed && words == 3;
      // Keep the separators after the name, mask the rest of the line.
      while (j < text.size() && (is_blank(text[j]) || text[j] == '=')) out.push_back(text[j++]);
      std::size_t k = j;
      while (k < text.size() && !is_line_end(text[k])) ++k;
      if (k > j || record_line) {
        if (out.back() != ' ' && out.back() != '\t' && out.back() != '=') out.push_back(' ');
        out.append(kSecretMask);
      }
      i = k;
      new_line();
      words = -1;  // the rest of this line is the mask
      continue;
    }
    prev[0] = prev[1];
    prev[1] = prev[2];
    prev[2] = word;
    ++words;
    i = j;
  }
  return out;
}

}  // namespace common
