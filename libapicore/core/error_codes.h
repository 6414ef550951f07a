// Error codes of the API and the result object built from them.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

enum error_code_t : int {
  kOk = 0,
  kInvalidJson = 1,
  kError = 2,
  kAccessDenied = 3,
  kInvalidAuthentication = 4,
  kCommandNotFound = 5,
  kInvalidValue = 6,
  kValueDependencyFailure = 7,
  kInvalidValueType = 8,
  kInvalidValueCount = 9,
  kInvalidJsonRequest = 10,
};

// Code -> message ("OK", "Error: Invalid JSON", ...), codes 0 to 10.
const std::map<int, std::string>& error_messages();

// {"detail": detail, "error_code": code, "message": message of code}.
// A code outside 0..10 is a programming error and throws std::out_of_range.
nlohmann::json create_result(int code, const std::string& detail);

}  // namespace qel
