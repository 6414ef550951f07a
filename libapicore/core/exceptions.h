// Exceptions of the API library.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <utility>

namespace qel {

class GenericException : public std::exception {
 public:
  explicit GenericException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 protected:
  GenericException() = default;
  std::string message_;
};

// A GenericException whose message is composed with operator<<:
//   throw GenericExceptionStream() << "can not close file " << path;
class GenericExceptionStream : public GenericException {
 public:
  GenericExceptionStream() = default;

  template <typename T>
  GenericExceptionStream& operator<<(const T& value) {
    std::ostringstream s;
    s << value;
    message_ += s.str();
    return *this;
  }
};

}  // namespace qel
