#pragma once

#include <cstdint>

#include "Common.Shaping.h"
#include "Common.Streaming.h"

class TShapingParams;

// The five values of a control of a process or of the whole computer, as the
// commands carry them.
struct TControlValues {
  TCtrlType CtrlType = ctRegular;
  int32_t RecvLimit = 0;
  int32_t SendLimit = 0;
  int32_t RecvDelay = 0;
  int32_t SendDelay = 0;

  static TControlValues Of(const TShapingParams& Params);
  // Sets the control of Params; its tokens stay.
  void ApplyTo(TShapingParams& Params) const;
};

// Reads "recv-limit", "send-limit", "recv-delay", "send-delay" and "ctrl-type" (its
// low byte) of a request. A control type that names no control raises: it would
// have no meaning to the shaping.
TControlValues ReadControlValues(const TXMLReader& Reader);
// The low byte of a request's "priority"; a value that names no priority raises.
TPriority ReadCheckedPriority(const TXMLReader& Reader);

// Replies write "ctrl-type", then the limits and delays; a process's "priority" goes
// between the two.
void WriteCtrlType(TXMLWriter& Writer, const TControlValues& Control);
void WriteLimitsAndDelays(TXMLWriter& Writer, const TControlValues& Control);
