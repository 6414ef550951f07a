/*
 * Manages firmware files, node flash uploads and custom voice files, each rooted in a directory
 * fixed at construction and normalised to end in '/'. Listings go through list_dir with a name
 * filter. Uploads are decoded with uploads::decode and stored with uploads::write_file, whose
 * outcomes are mapped to GenericException texts for the client. Applying pending firmware only
 * creates a marker directory. The node flash path logs in over a DeviceSocket, answers the
 * node-number and size prompts, then writes the image. get_value and extract_firmware_data move
 * the firmware payload out of a request and leave the text "replaced" behind.
 */
#include "libapicore/services/firmware_handler.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "common/sandbox.h"
#include "common/env_setting.h"
#include "libapicore/core/exceptions.h"
#include "libapicore/core/logger.h"
#include "libapicore/services/file_functions.h"
#include "libapicore/services/upload_files.h"

namespace qel {

using json = nlohmann::json;

namespace {

const char* const kUpgradesDir = "/upgrades/";
const char* const kActiveDir = "current";
const char* const kRestartMarker = "Restart Pending";
const char* const kVoiceDir = "/voice/custom/";

// The trailing '/' lets every path be built as dir_ + name; an empty string becomes "/".
std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The entry names of a directory in directory order that pass `keep`; false
// when the directory cannot be opened.
template <typename Keep>
bool list_dir(const std::string& dir, Keep keep, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // Entries arrive unsorted, in readdir order. "." and ".." also reach keep, and both filters
  // reject them.
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (keep(name)) names->push_back(name);
  }
  ::closedir(d);
  return true;
}

bool not_hidden(const std::string& name) { return !name.empty() && name[0] != '.'; }

// The pending list shows a name whose first ".qel" ends it.
bool pending_firmware_name(const std::string& name) {
  // Only the first ".qel" counts. In "a.qel.qel" it is found at 1, and 1 + 4 != 9, so the name is
  // left out; "a.qel" passes.
  const auto at = name.find(".qel");
  return at != std::string::npos && at + 4 == name.size();
}

// Turns an errno value into client text, for example error code 2 with its strerror message.
std::string delete_error(const std::string& name, int error) {
  return "Error deleting file \"" + name + "\". Failed with error code " + std::to_string(error) + ": " +
         std::strerror(error);
}

}  // namespace

// ---------------------------------------------------------------------------
// Firmware

FirmwareHandler::FirmwareHandler() : FirmwareHandler(common::host_path(kUpgradesDir)) {}

FirmwareHandler::FirmwareHandler(std::string upgrades_dir) : dir_(with_slash(std::move(upgrades_dir))) {}

std::vector<std::string> FirmwareHandler::readActive() {
  std::vector<std::string> names;
  // The active firmware is in the "current" subdirectory, and hidden entries are omitted.
  if (!list_dir(dir_ + kActiveDir, not_hidden, &names)) throw GenericException("Failed to read firmware files.");
  return names;
}

std::vector<std::string> FirmwareHandler::readPending() {
  std::vector<std::string> names;
  if (!list_dir(dir_, pending_firmware_name, &names)) throw GenericException("Failed to read firmware files. Internal error.");
  return names;
}

void FirmwareHandler::addPending(const std::string& name, const std::string& base64) {
  // A slash would place the file outside the upgrades directory. Names that
  // uploads::is_unusable_name rejects are refused as well.
  if (FileFunctions::does_file_name_contain_slashes(name) || uploads::is_unusable_name(name)) {
    throw GenericException("Invalid firmware file name.");
  }
  // A file the pending list would not show could be neither installed nor
  // deleted from the list, and would only fill the disk.
  if (!pending_firmware_name(name)) {
    throw GenericException("\"" + name + "\" is not a firmware file: its name must end in \".qel\" and hold \".qel\" nowhere else");
  }
  std::string bytes;
  if (!uploads::decode(base64, bytes)) throw GenericException(FileFunctions::kInvalidBase64Detail);
  // kOpenFailed and kWriteFailed get different texts. kWriteFailed leaves the switch and reaches
  // the throw after it.
  switch (uploads::write_file(dir_, name, bytes, 0644)) {
    case uploads::WriteResult::kOk:
      return;
    case uploads::WriteResult::kOpenFailed:
      throw GenericException("Failed to add pending firmware file. Internal error.");
    case uploads::WriteResult::kWriteFailed:
      break;
  }
  throw GenericException("An error occurred while saving the firmware file \"" + name + "\"");
}

bool FirmwareHandler::applyPending() {
  const std::string marker = dir_ + kRestartMarker;
  // An existing marker counts as success. Any other mkdir failure is only logged, and the result
  // then depends on whether a directory is there.
  if (::mkdir(marker.c_str(), 0700) != 0 && errno != EEXIST) {
    Logger(std::cerr) << "Failed to create " << marker << ": " << std::strerror(errno);
  }
  return FileFunctions::is_directory(marker);
}

void FirmwareHandler::deletePending(const std::string& name) {
  // A NUL byte would cut the path at c_str(). No ".qel" check applies here, unlike in addPending.
  if (FileFunctions::does_file_name_contain_slashes(name) || name.find('\0') != std::string::npos) {
    throw GenericException("Invalid firmware file name.");
  }
  const std::string path = dir_ + name;
  // Naming a directory gets "File does not exist" instead of an errno text from unlink.
  if (FileFunctions::is_directory(path)) throw GenericException("File does not exist");
  if (::unlink(path.c_str()) != 0) throw GenericException(delete_error(name, errno));
}

// ---------------------------------------------------------------------------
// Node flash

NodeFlashUpgrade::NodeFlashUpgrade() : NodeFlashUpgrade(std::make_shared<DeviceSocketBoost>()) {
  // Only the default constructor sets the port; a socket passed in keeps its own setting.
  socket_->set_port(kFlashPort);
}

NodeFlashUpgrade::NodeFlashUpgrade(std::shared_ptr<DeviceSocket> socket)
    : socket_(std::move(socket)),
      prompt_timeout_ms_(common::env_int("APICORE_NODE_FLASH_TIMEOUT_MS", kPromptTimeoutMs, 1, 3600000)) {}

void NodeFlashUpgrade::upgrade(int unit, const std::string& user, const std::string& password,
                               const std::string& data) {
  if (!socket_) throw GenericException("No socket provided for node flash upgrade");
  if (!socket_->open()) throw GenericException("Failed to open socket on local device for node upgrade");
  if (!login(user, password, socket_.get())) {
    throw GenericException("invalid credentials for upgrading node flash");
  }
  const auto start = std::chrono::steady_clock::now();
  std::string buffer;
  std::string chunk;
  // Each pass appends the new chunk to buffer, so a prompt split over several reads is still
  // matched.
  while (socket_->is_open()) {
    bool eof = false;
    socket_->read(chunk, 16, eof, 1000);
    buffer += chunk;
    if (eof) break;
    if (buffer.find("enter node num:") != std::string::npos) {
      // buffer is cleared after the answer so the node prompt does not match again on the next
      // pass.
      socket_->write(std::to_string(unit) + "\n");
      buffer.clear();
      continue;
    }
    if (buffer.find("enter size:") != std::string::npos) {
      // The size line comes before the image, with kImageDelayMs between them. The method returns
      // without waiting for any reply.
      socket_->write(std::to_string(data.size()) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(kImageDelayMs));
      socket_->write(data);
      Logger(std::cout) << "Node flash image of " << data.size() << " bytes sent for unit " << unit;
      return;
    }
    // The time limit runs from the login over the whole prompt exchange, not per read. With the
    // default of 10000 ms, the first pass after 10 s throws.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (waited > prompt_timeout_ms_) throw GenericException("Node flash upgrade timed out waiting for host");
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollDelayMs));
  }
  // Reached when the socket closes or reports end of data before the size prompt appears.
  throw GenericException("The node flash service closed the connection before taking the image");
}

// ---------------------------------------------------------------------------
// Voice files

VoiceFileManager::VoiceFileManager() : VoiceFileManager(common::host_path(kVoiceDir)) {}

VoiceFileManager::VoiceFileManager(std::string voice_dir) : dir_(with_slash(std::move(voice_dir))) {}

std::vector<std::string> VoiceFileManager::getFileNames() {
  std::vector<std::string> names;
  if (!list_dir(dir_, not_hidden, &names)) throw GenericException("Could not read voice files.");
  return names;
}

namespace {
void check_voice_name(const std::string& name) {
  if (FileFunctions::does_file_name_contain_slashes(name) || uploads::is_unusable_name(name)) {
    throw GenericException("Invalid voice file name.");
  }
}
}  // namespace

std::string VoiceFileManager::readFile(const std::string& name) {
  check_voice_name(name);
  const std::string path = dir_ + name;
  std::ifstream in(path, std::ios::binary);
  // A directory name is refused with the same text as a file that cannot be opened.
  if (!in || FileFunctions::is_directory(path)) throw GenericException("Could not open file \"" + name + "\".");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error partway through the file, while reaching the end of the file is
  // expected here.
  if (in.bad()) throw GenericException("Could not open file \"" + name + "\".");
  return FileFunctions::base64_encode(bytes);
}

void VoiceFileManager::writeFile(const std::string& name, const std::string& base64) {
  check_voice_name(name);
  std::string bytes;
  if (!uploads::decode(base64, bytes)) throw GenericException(FileFunctions::kInvalidBase64Detail);
  // The result is mapped as in addPending; only the client texts differ.
  switch (uploads::write_file(dir_, name, bytes, 0644)) {
    case uploads::WriteResult::kOk:
      return;
    case uploads::WriteResult::kOpenFailed:
      throw GenericException("Failed to save the file \"" + name + "\"");
    case uploads::WriteResult::kWriteFailed:
      break;
  }
  throw GenericException("Error occurred while saving the file \"" + name + "\".");
}

void VoiceFileManager::deleteFile(const std::string& name) {
  check_voice_name(name);
  // unlink, not remove: a name must never take a directory with it.
  if (::unlink((dir_ + name).c_str()) != 0) throw GenericException(delete_error(name, errno));
}

// ---------------------------------------------------------------------------
// Taking the firmware out of a request

void get_value(json& member, json& out) {
  // For an array, the first object element holding "value" wins and other elements are skipped.
  // When nothing matches, out keeps its earlier contents, but member is still replaced.
  if (member.is_object()) {
    auto v = member.find("value");
    if (v != member.end()) out = std::move(*v);
  } else if (member.is_array()) {
    for (json& element : member) {
      if (!element.is_object()) continue;
      auto v = element.find("value");
      if (v != element.end()) {
        out = std::move(*v);
        break;
      }
    }
  } else {
    out = std::move(member);
  }
  // The request handed on to the schema checks then no longer carries the payload.
  member = "replaced";
}

void extract_firmware_data(json& request, json& out) {
  // A request that is not an object, has no Data, or whose Data is neither an object nor an array
  // leaves out untouched.
  if (!request.is_object()) return;
  auto data = request.find("Data");
  if (data == request.end()) return;
  if (data->is_object()) {
    auto firmware = data->find("firmware");
    if (firmware != data->end()) get_value(*firmware, out);
    return;
  }
  if (data->is_array()) {
    // Only the first array element with a "firmware" key is used; later ones stay in the request
    // as sent.
    for (json& element : *data) {
      if (!element.is_object()) continue;
      auto firmware = element.find("firmware");
      if (firmware != element.end()) {
        get_value(*firmware, out);
        return;
      }
    }
  }
}

}  // namespace qel
