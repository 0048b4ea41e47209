#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

// A failure inside the library: the error code that the caller finds in errno and the
// message that explains it. Every exported operation catches it at the boundary.
class EDriverError : public std::runtime_error {
public:
  EDriverError(int Code, const std::string& Message) : std::runtime_error(Message), FCode(Code) {}
  int Code() const { return FCode; }

private:
  int FCode;
};

// Raises EDriverError with errno's current value and the message followed by its text.
[[noreturn]] void RaiseSystemError(const std::string& What);
[[noreturn]] void RaiseSystemError(int Code, const std::string& What);

// The message of the last failure of this thread inside the library ("" when none).
const std::string& LastDriverMessage();
void SetLastDriverMessage(const std::string& Message);
