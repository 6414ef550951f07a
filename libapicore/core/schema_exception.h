// The exception raised when the command schema cannot be used (missing,
// empty or unreadable "schema.json"). The schema layer refers to it as
// APIProcessing::SchemaException (a member alias of this type).
#pragma once

#include <exception>

namespace qel {

class SchemaException : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Critical error occured while reading the API schema. The schema may be invalid or the file "
           "may not exist.";
  }
};

}  // namespace qel
