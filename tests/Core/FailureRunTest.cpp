// What a run of failures leaves in the event log: each of its first failures, then one
// line a minute with how many came since, and the rest of the count when it ends.
#include "Core.FailureRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "RawDatabaseFile.h"
#include "Support/TempFolder.h"

namespace {

using ::testing::ElementsAre;

class FailureRunTest : public ::testing::Test {
protected:
  // The EVENT rows, oldest first.
  std::vector<std::string> Rows() {
    Logger.Flush();
    return qvtest::TRawFile(FileName).Column("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
  }
  // Count failures with ErrorCode, one every StepMs from FNow on.
  void Fail(uint32_t Count, uint32_t ErrorCode, uint64_t StepMs = 10) {
    for (uint32_t i = 0; i < Count; ++i, FNow += StepMs)
      Run.Failed(ErrorCode, FNow);
  }

  qvtest::TempFolder Folder;
  std::filesystem::path FileName = Folder.Path() / "Quorvane.DB";
  TDatabase Database{FileName};
  TLogger Logger{Database};
  TPublishedComponent<TLogger> Published{GLogger, Logger};
  TFailureRun Run{"Recv() failed with error %u", "Recv() failed %u more times, last with error %u"};
  uint64_t FNow = 1000;
};

std::vector<std::string> Singly(uint32_t Count, const std::string& Line) {
  return std::vector<std::string>(Count, Line);
}

TEST_F(FailureRunTest, AFailureThatGoesOnIsLoggedTenTimesThenOnceAMinute) {
  // A receive that fails at once, with its 10 ms rest: 100 failures a second.
  Fail(10, 5);
  EXPECT_EQ(Rows(), Singly(10, "Recv() failed with error 5"));
  Fail(5998, 5); // up to just before a minute after the tenth
  Fail(1, 7);
  EXPECT_EQ(Rows().size(), 10u) << "nothing more within the minute";
  Fail(1, 7);
  std::vector<std::string> expected = Singly(10, "Recv() failed with error 5");
  expected.push_back("Recv() failed 6000 more times, last with error 7");
  EXPECT_EQ(Rows(), expected);
  Fail(6000, 7);
  expected.push_back("Recv() failed 6000 more times, last with error 7");
  EXPECT_EQ(Rows(), expected);
}

TEST_F(FailureRunTest, ASuccessEndsTheRunAndTellsTheRestOfItsCount) {
  Fail(13, 5);
  Run.Succeeded();
  Run.Succeeded(); // nothing left to tell
  Fail(2, 6);
  Run.Succeeded();
  std::vector<std::string> expected = Singly(10, "Recv() failed with error 5");
  expected.push_back("Recv() failed 3 more times, last with error 5");
  expected.push_back("Recv() failed with error 6");
  expected.push_back("Recv() failed with error 6");
  EXPECT_EQ(Rows(), expected);
}

} // namespace
