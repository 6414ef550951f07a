/*
 * Writes replies as compact JSON, with invalid UTF-8 replaced by U+FFFD, and splices in the bytes
 * of json_text members held in a reply object or in the objects of a reply array. Values with no
 * such member go straight to the serialiser. The rest are rebuilt member by member, so each
 * spliced text lands where the value would be.
 */
#include "libapicore/core/reply_text.h"

namespace qel {

using json = nlohmann::json;

namespace {

// No indentation, non-ASCII kept as UTF-8, and the replace handler instead of an exception on
// invalid bytes.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Looks only at the object's direct members, so a json_text nested deeper is not found here.
bool has_json_text_member(const json& element) {
  if (!element.is_object()) return false;
  for (const json& member : element) {
    if (is_json_text(member)) return true;
  }
  return false;
}

// The element as the serialiser writes an object ('{', "key":value pairs
// in the object's order separated by ',', '}'), the members written
// beforehand put in as they are.
void append_element(std::string& out, const json& element) {
  if (!has_json_text_member(element)) {
    out += dump(element);
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = element.begin(); it != element.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // The key goes through the serialiser so that quotes and control characters in it are escaped.
    out += dump(json(it.key()));
    out += ':';
    if (is_json_text(*it)) {
      const json::binary_t& text = it->get_binary();
      out.append(reinterpret_cast<const char*>(text.data()), text.size());
    } else {
      out += dump(*it);
    }
  }
  out += '}';
}

std::size_t json_text_size(const json& element) {
  std::size_t size = 0;
  if (!element.is_object()) return size;
  for (const json& member : element) {
    if (is_json_text(member)) size += member.get_binary().size();
  }
  return size;
}

}  // namespace

std::string reply_text(const json& reply) {
  if (reply.is_object()) {
    if (!has_json_text_member(reply)) return dump(reply);
    std::string out;
    out.reserve(json_text_size(reply) + 256);
    append_element(out, reply);
    return out;
  }
  if (reply.is_array()) {
    bool any = false;
    std::size_t size = 0;
    for (const json& element : reply) {
      any = any || has_json_text_member(element);
      size += json_text_size(element);
    }
    if (!any) return dump(reply);
    std::string out;
    // 256 bytes per element is only a guess for the members that are not spliced; the string still
    // grows when more is needed.
    out.reserve(size + 256 * reply.size());
    out += '[';
    bool first = true;
    for (const json& element : reply) {
      if (!first) out += ',';
      first = false;
      append_element(out, element);
    }
    out += ']';
    return out;
  }
  return dump(reply);
}

}  // namespace qel
