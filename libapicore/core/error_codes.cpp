/*
 * Maps error codes to their message texts and builds the result objects the pipeline returns.
 */
#include "libapicore/core/error_codes.h"

namespace qel {

const std::map<int, std::string>& error_messages() {
  // Built once on first call. Codes 1 and 10 share the same text.
  static const std::map<int, std::string> table = {
      {kOk, "OK"},
      {kInvalidJson, "Error: Invalid JSON"},
      {kError, "Error"},
      {kAccessDenied, "Access Denied"},
      {kInvalidAuthentication, "Invalid Authentication"},
      {kCommandNotFound, "Command Not Found"},
      {kInvalidValue, "Invalid Value"},
      {kValueDependencyFailure, "Value Dependency Failure"},
      {kInvalidValueType, "Invalid Value Type"},
      {kInvalidValueCount, "Invalid Value Count"},
      {kInvalidJsonRequest, "Error: Invalid JSON"},
  };
  return table;
}

nlohmann::json create_result(int code, const std::string& detail) {
  nlohmann::json r = nlohmann::json::object();
  r["error_code"] = code;
  // at() throws std::out_of_range for a code missing from the table.
  r["message"] = error_messages().at(code);
  r["detail"] = detail;
  return r;
}

}  // namespace qel
