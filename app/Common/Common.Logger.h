#pragma once

#include <cstdint>
#include <string>

#include "Common.DateTime.h"

// The base of one event-log entry of the service.

enum TEventType : uint8_t { etError = 0, etWarning = 1, etInformation = 2, etFatal = 3 };

// One log entry: its text, the local time it was made and its type.
class TCommonLogItem {
public:
  // Stamps the entry with the current local time.
  TCommonLogItem(std::string Message, TEventType EventType);
  virtual ~TCommonLogItem() = default;
  TCommonLogItem(const TCommonLogItem&) = default;
  TCommonLogItem& operator=(const TCommonLogItem&) = default;

  const std::string& Message() const { return FMessage; }
  TDateTime Time() const { return FTime; }
  TEventType EventType() const { return FEventType; }

protected:
  std::string FMessage;
  TDateTime FTime;
  TEventType FEventType;
};
