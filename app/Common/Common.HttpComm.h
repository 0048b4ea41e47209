#pragma once

#include "Common.Exceptions.h"

// What the service's command server and the console's command client have in common.

// The common base of the service's HTTP server and the console's HTTP client.
class TCommonHttpComm {
public:
  virtual ~TCommonHttpComm() = default;

protected:
  TCommonHttpComm() = default;
  TCommonHttpComm(const TCommonHttpComm&) = default;
  TCommonHttpComm& operator=(const TCommonHttpComm&) = default;
};

// A command that failed on the link: refused login, a reply with failure status, or
// a command the service does not serve.
class EHttpException : public Exception {
public:
  using Exception::Exception;
};
