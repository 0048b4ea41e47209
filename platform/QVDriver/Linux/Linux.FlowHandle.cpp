#include "Linux.FlowHandle.h"

#include "Linux.Error.h"

TFlowHandle::TFlowHandle(const std::string& Filter, uint64_t Flags) : TDriverHandle(Filter, Flags) {
  throw EDriverError(EOPNOTSUPP, "The flow layer is not available yet");
}

void TFlowHandle::Receive(TReceiveBatch&) { RaiseShutdown(); }
