/*
 * Builds the thrown driver errors and keeps each thread's last failure message.
 */
#include "Linux.Error.h"

#include <cstring>

namespace {
// thread_local, so concurrent callers each read their own message.
thread_local std::string LastMessage;
}

void RaiseSystemError(int Code, const std::string& What) {
  throw EDriverError(Code, What + ": " + std::strerror(Code));
}

void RaiseSystemError(const std::string& What) { RaiseSystemError(errno, What); }

const std::string& LastDriverMessage() { return LastMessage; }

void SetLastDriverMessage(const std::string& Message) { LastMessage = Message; }
