#pragma once

// Tests that drive the simulator build of the packet-diversion library: the
// service's binding is pointed at the simulator, and the simulator's control
// interface is bound from the same loaded library.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <stdexcept>

#include "Core.WinDivert.h"
#include "QVDriverSim.h"

namespace qvtest {

struct TSimulatorControl {
  decltype(&::QVSimReset) Reset = nullptr;
  decltype(&::QVSimInjectPackets) InjectPackets = nullptr;
  decltype(&::QVSimInjectFlowEvent) InjectFlowEvent = nullptr;
  decltype(&::QVSimSentCount) SentCount = nullptr;
  decltype(&::QVSimWaitSent) WaitSent = nullptr;
  decltype(&::QVSimTakeSent) TakeSent = nullptr;
  decltype(&::QVSimWaitDrained) WaitDrained = nullptr;
  decltype(&::QVSimSetSendMode) SetSendMode = nullptr;
  decltype(&::QVSimFailNextOpen) FailNextOpen = nullptr;
  decltype(&::QVSimHandleCount) HandleCount = nullptr;
  decltype(&::QVSimGetHandleInfo) GetHandleInfo = nullptr;
  decltype(&::QVSimGetStats) GetStats = nullptr;

  explicit TSimulatorControl(const TWinDivertLibrary& Library) {
    BindTo(Library, "QVSimReset", Reset);
    BindTo(Library, "QVSimInjectPackets", InjectPackets);
    BindTo(Library, "QVSimInjectFlowEvent", InjectFlowEvent);
    BindTo(Library, "QVSimSentCount", SentCount);
    BindTo(Library, "QVSimWaitSent", WaitSent);
    BindTo(Library, "QVSimTakeSent", TakeSent);
    BindTo(Library, "QVSimWaitDrained", WaitDrained);
    BindTo(Library, "QVSimSetSendMode", SetSendMode);
    BindTo(Library, "QVSimFailNextOpen", FailNextOpen);
    BindTo(Library, "QVSimHandleCount", HandleCount);
    BindTo(Library, "QVSimGetHandleInfo", GetHandleInfo);
    BindTo(Library, "QVSimGetStats", GetStats);
  }

  QVSimStats Stats() const {
    QVSimStats Result{};
    GetStats(&Result);
    return Result;
  }

private:
  template <typename TFunction>
  static void BindTo(const TWinDivertLibrary& Library, const char* Name, TFunction& Target) {
    Target = reinterpret_cast<TFunction>(Library.Symbol(Name));
    if (Target == nullptr) throw std::runtime_error(std::string("the simulator lacks ") + Name);
  }
};

// Points the service's binding at the simulator (before its first use) and resets
// the simulator for each test.
class TSimulatorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setenv(DriverLibraryVariable, QV_DRIVER_SIM_PATH, 1); }

  void SetUp() override {
    Sim.Reset();
    ASSERT_EQ(Sim.HandleCount(), 0u) << "a previous test left a handle open";
  }

  TWinDivertLibrary& Driver = WinDivert();
  TSimulatorControl Sim{Driver};
};

// Closes a handle when the test ends.
class THandleGuard {
public:
  THandleGuard(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle) : FDriver(Driver), FHandle(Handle) {}
  ~THandleGuard() {
    if (FHandle != WINDIVERT_INVALID_HANDLE) FDriver.Close(FHandle);
  }
  THandleGuard(const THandleGuard&) = delete;
  THandleGuard& operator=(const THandleGuard&) = delete;
  WINDIVERT_HANDLE Get() const { return FHandle; }
  operator WINDIVERT_HANDLE() const { return FHandle; }

private:
  TWinDivertLibrary& FDriver;
  WINDIVERT_HANDLE FHandle;
};

} // namespace qvtest
