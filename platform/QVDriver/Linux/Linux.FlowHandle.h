#pragma once

#include "Linux.Handle.h"

// A handle of the flow layer: connections established and deleted, with the
// process that owns them.
class TFlowHandle final : public TDriverHandle {
public:
  TFlowHandle(const std::string& Filter, uint64_t Flags);
  void Receive(TReceiveBatch& Batch) override;
};
