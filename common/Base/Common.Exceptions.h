#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// The exception classes every unit of both programs builds on. A failure carries
// exactly the message the user (or the console) will see.

// The general exception: a std::runtime_error that carries the message.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
  std::string Message() const { return what(); }
};

// A text that does not convert to the value it should name (numbers, dates, Booleans).
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// An internal consistency check that failed: a programming error, never bad input.
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

// The silent exception: raised to end an operation quietly (a completion whose object
// is gone); whoever runs the operation swallows it and shows nothing.
class EAbort : public Exception {
public:
  EAbort() : Exception("Operation aborted") {}
  // For the silent exceptions that carry a message for whoever catches them by kind.
  explicit EAbort(const std::string& Message) : Exception(Message) {}
};

// The message of a failed consistency check: "Assertion failure (Unit, line N)".
std::string AssertionFailureText(std::string_view Unit, int Line);

// Raises EAssertionFailed for the given unit and line.
[[noreturn]] void RaiseAssertionFailure(std::string_view Unit, int Line);

// For checks where raising is impossible (destructors): writes the assertion failure
// text to standard error and ends the process.
[[noreturn]] void AbortOnAssertionFailure(std::string_view Unit, int Line) noexcept;

// Checks a condition that must hold; raises the unit's assertion failure when it does not.
inline void Assert(bool Condition, std::string_view Unit, int Line) {
  if (!Condition) RaiseAssertionFailure(Unit, Line);
}
