/*
 * Checks that a log item keeps its message and event type and takes its time between two Now()
 * calls.
 */
#include "Common.Logger.h"

#include <gtest/gtest.h>

namespace {

TEST(CommonLogItem, CarriesItsMessageTypeAndTheLocalTimeItWasMade) {
  const TDateTime before = Now();
  const TCommonLogItem item("Quorvane engine has started", etInformation);
  const TDateTime after = Now();
  EXPECT_EQ(item.Message(), "Quorvane engine has started");
  EXPECT_EQ(item.EventType(), etInformation);
  EXPECT_LE(before, item.Time());
  EXPECT_LE(item.Time(), after);
  // Pins each event type's numeric value and the enum's one-byte size at compile time.
  static_assert(etError == 0 && etWarning == 1 && etInformation == 2 && etFatal == 3);
  static_assert(sizeof(TEventType) == 1);
}

} // namespace
