#pragma once

#include <cstdint>
#include <vector>

// Connections whose packets the caller holds for long, by a hash of their addresses
// and ports: their next outbound packets leave the kernel at once, so that their
// sockets keep their pace. A connection counts as delayed once its packets were held
// long over a stretch of time (Confirm), not at one moment: on a busy machine the
// caller stalls now and then, and one stall holds a run of packets long at once.
// A mark lasts a while from when it was set; long holds while it lasts do not extend
// it, because re-sending every packet of a connection is itself slow enough to make
// the caller's holds long, which would keep a connection in that slow state for good.
class TDelayedFlows {
public:
  // How long a mark lasts, and the stretch over which long holds make one (ms).
  static constexpr uint32_t Memory = 1000;
  static constexpr uint32_t Confirm = 50;

  TDelayedFlows();

  // A packet of the connection was held long. Hash 0 stands for no connection.
  void HeldLong(uint32_t FlowHash, uint32_t Now);
  bool IsDelayed(uint32_t FlowHash, uint32_t Now) const;

private:
  struct TSlot {
    uint32_t Hash = 0;
    uint32_t FirstLongHold = 0; // of the current stretch
    uint32_t LastLongHold = 0;
    uint32_t Marked = 0; // when marked
    bool IsMarked = false;
  };
  std::vector<TSlot> FSlots;
};
