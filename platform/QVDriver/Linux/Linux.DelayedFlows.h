#pragma once

#include <cstdint>
#include <vector>

// Connections whose packets the caller holds for long, by a hash of their addresses
// and ports: their next outbound packets leave the kernel at once, so that their
// sockets keep their pace. A mark lasts a while from when it was set; long holds
// while it lasts do not extend it, because re-sending every packet of a connection
// is itself slow enough to make the caller's holds long: an extended mark would keep
// a connection the caller does not delay at all in that slow state for good.
class TDelayedFlows {
public:
  // How long a mark lasts (ms).
  static constexpr uint32_t Memory = 1000;

  TDelayedFlows();

  // Hash 0 stands for no connection and is never marked.
  void Mark(uint32_t FlowHash, uint32_t Now);
  bool IsDelayed(uint32_t FlowHash, uint32_t Now) const;

private:
  struct TSlot {
    uint32_t Hash = 0;
    uint32_t Time = 0;
  };
  std::vector<TSlot> FSlots;
};
