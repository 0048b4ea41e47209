// The namespace helper's failures name the command and keep the tool's own reason,
// which is what a reader needs when a machine (or a container) cannot run these tests.
#include <gtest/gtest.h>

#include "Support/NetworkNamespaces.h"

namespace {

using namespace qvtest;

TEST(NetworkNamespacesHelper, FailedCommandKeepsItsCommandLineAndErrorText) {
  if (!RunQuietly({"ip", "-V"})) GTEST_SKIP() << "needs the ip program (iproute2)";
  try {
    RunOrRaise({"ip", "netns", "exec", "qvt-no-such-namespace", "true"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("\"ip netns exec qvt-no-such-namespace true\" failed with exit code"), std::string::npos)
        << text;
    // ip's own words, e.g. Cannot open network namespace "qvt-no-such-namespace": No such file or directory
    EXPECT_NE(text.find("namespace \"qvt-no-such-namespace\""), std::string::npos) << text;
  }
  EXPECT_EQ(RunCapturing({"echo", "out"}), "out\n");
  EXPECT_THROW(RunOrRaise({"qvt-no-such-program"}), std::runtime_error);
}

} // namespace
