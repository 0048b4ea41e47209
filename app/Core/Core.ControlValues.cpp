/*
 * Converts a control's five values between TShapingParams and the XML of requests and replies. Of
 * copies them out of the params and ApplyTo writes them back. ReadControlValues and
 * ReadCheckedPriority read a request and raise on a type or priority outside its enum.
 * WriteCtrlType and WriteLimitsAndDelays write a reply in two calls, so a caller can put the
 * priority between them.
 */
#include "Core.ControlValues.h"

#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Core.ProcessTable.h"

namespace {

constexpr const char* UnknownCtrlTypeText = "Unknown control type: %d (0 to 3 expected)";
constexpr const char* UnknownPriorityText = "Unknown priority: %d (0 to 2 expected)";

} // namespace

TControlValues TControlValues::Of(const TShapingParams& Params) {
  return {Params.CtrlType(), Params.RecvLimit(), Params.SendLimit(), Params.RecvDelay(), Params.SendDelay()};
}

void TControlValues::ApplyTo(TShapingParams& Params) const {
  Params.SetCtrlType(CtrlType);
  Params.SetRecvLimit(RecvLimit);
  Params.SetSendLimit(SendLimit);
  Params.SetRecvDelay(RecvDelay);
  Params.SetSendDelay(SendDelay);
}

TControlValues ReadControlValues(const TXMLReader& Reader) {
  TControlValues values;
  values.RecvLimit = Reader.ReadInteger(NodeRecvLimit);
  values.SendLimit = Reader.ReadInteger(NodeSendLimit);
  values.RecvDelay = Reader.ReadInteger(NodeRecvDelay);
  values.SendDelay = Reader.ReadInteger(NodeSendDelay);
  // Only the low byte is kept, so a stored 258 arrives as 2. The range check then runs before the
  // cast, so TCtrlType never holds a value it has no name for.
  const uint8_t ctrlType = ReadLowByte(Reader, NodeCtrlType);
  if (ctrlType > ctBlocked) throw Exception(Format(UnknownCtrlTypeText, ctrlType));
  values.CtrlType = static_cast<TCtrlType>(ctrlType);
  return values;
}

TPriority ReadCheckedPriority(const TXMLReader& Reader) {
  const uint8_t priority = ReadLowByte(Reader, NodePriority);
  // The same rule as the control type: anything above prLow raises before the cast.
  if (priority > prLow) throw Exception(Format(UnknownPriorityText, priority));
  return static_cast<TPriority>(priority);
}

void WriteCtrlType(TXMLWriter& Writer, const TControlValues& Control) {
  Writer.WriteInteger(NodeCtrlType, Control.CtrlType);
}

void WriteLimitsAndDelays(TXMLWriter& Writer, const TControlValues& Control) {
  Writer.WriteInteger(NodeRecvLimit, Control.RecvLimit);
  Writer.WriteInteger(NodeSendLimit, Control.SendLimit);
  Writer.WriteInteger(NodeRecvDelay, Control.RecvDelay);
  Writer.WriteInteger(NodeSendDelay, Control.SendDelay);
}
