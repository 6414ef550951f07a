// Firmware files, node flash and custom voice files.
//
//   /upgrades/                   pending firmware (listed: names ending ".qel")
//   /upgrades/current/           the active firmware
//   /upgrades/Restart Pending    marker directory: install at the next restart
//   /voice/custom/               custom voice files
//
// Uploads are decoded strictly and stored under a hidden temporary name that
// is renamed into place, so a failed upload leaves no listed file. Failures
// are thrown as GenericException with the text for the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/services/device_socket.h"

namespace qel {

class FirmwareHandler {
 public:
  // The system's directories (through the sandbox root).
  FirmwareHandler();
  // Another upgrades directory (ends with "/").
  explicit FirmwareHandler(std::string upgrades_dir);
  virtual ~FirmwareHandler() = default;

  virtual std::vector<std::string> readActive();
  virtual std::vector<std::string> readPending();
  virtual void addPending(const std::string& name, const std::string& base64);
  // True when the marker directory exists afterwards.
  virtual bool applyPending();
  virtual void deletePending(const std::string& name);

  const std::string& upgrades_dir() const { return dir_; }

 private:
  std::string dir_;
};

class NodeFlashUpgrade {
 public:
  static constexpr int kFlashPort = 4003;
  static constexpr int kPromptTimeoutMs = 10000;  // from the login to the size prompt
  static constexpr int kImageDelayMs = 500;       // between the size line and the image
  static constexpr int kPollDelayMs = 100;

  // A socket to 127.0.0.1:4003. APICORE_NODE_FLASH_TIMEOUT_MS replaces the
  // prompt time limit (tests).
  NodeFlashUpgrade();
  explicit NodeFlashUpgrade(std::shared_ptr<DeviceSocket> socket);
  virtual ~NodeFlashUpgrade() = default;

  // Logs in and hands `data` to the service for node `unit`.
  virtual void upgrade(int unit, const std::string& user, const std::string& password, const std::string& data);

  void set_prompt_timeout(int ms) { prompt_timeout_ms_ = ms > 0 ? ms : kPromptTimeoutMs; }
  const std::shared_ptr<DeviceSocket>& socket() const { return socket_; }

 private:
  std::shared_ptr<DeviceSocket> socket_;
  int prompt_timeout_ms_ = kPromptTimeoutMs;
};

class VoiceFileManager {
 public:
  VoiceFileManager();
  explicit VoiceFileManager(std::string voice_dir);
  virtual ~VoiceFileManager() = default;

  virtual std::vector<std::string> getFileNames();
  virtual std::string readFile(const std::string& name);
  virtual void writeFile(const std::string& name, const std::string& base64);
  virtual void deleteFile(const std::string& name);

 private:
  std::string dir_;
};

// Moves the client value of `member` into `out` (its "value" when it is an
// object, the "value" of its first element that has one when it is an array,
// else the member itself) and leaves the text "replaced" in its place.
void get_value(nlohmann::json& member, nlohmann::json& out);

// Takes the firmware content out of a "doUpdateFirmware" request element
// (Data.firmware, or the first element of a Data array that has one) into
// `out`, before the schema checks see the request.
void extract_firmware_data(nlohmann::json& request, nlohmann::json& out);

}  // namespace qel
