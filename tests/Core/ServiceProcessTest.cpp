// The service as the tests run it: a sanitizer's report in the program's output reaches
// the test's own error output, where it fails the test, however the test ended it.
#include "Support/ServiceProcess.h"
#include "Support/Eventually.h"
#include "Support/NetworkNamespaces.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Each case runs a one-line shell script that prints Output. After the service object is gone,
// only the three sanitizer-style lines may appear in the captured error output, and the plain line
// may not.
TEST(ServiceProcessTest, PassesOnTheSanitizerReportsOfItsProgramsOutput) {
  const std::string reason = qvtest::NamespacesUnavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  struct TCase {
    const char* Output;
    bool PassedOn;
  };
  const TCase cases[] = {
      {"QVCore answers on port 8702", false},
      {"==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010", true},
      {"==7==ERROR: LeakSanitizer: detected memory leaks", true},
      {"Core.Main.cpp:12:3: runtime error: signed integer overflow", true},
  };
  qvtest::TNamespace space;
  for (const TCase& Case : cases) {
    qvtest::TempFolder folder;
    const std::filesystem::path program = folder.Path() / "program";
    // The script echoes the text between single quotes, so an Output must not contain a single
    // quote.
    std::ofstream(program) << "#!/bin/sh\necho '" << Case.Output << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Capture starts before the service is built, so anything passed on while it runs or when it
    // is destroyed is caught.
    testing::internal::CaptureStderr();
    {
      qvtest::TServiceProcess service(program.string(), space.Name(), folder.Path());
      EXPECT_TRUE(qvtest::Eventually([&] { return service.Output().find(Case.Output) != std::string::npos; },
                                     std::chrono::seconds(20)));
    }
    // This is read only after the inner scope has closed, so whatever the service's destructor
    // passed on is included.
    const std::string passedOn = testing::internal::GetCapturedStderr();
    EXPECT_EQ(passedOn.find(Case.Output) != std::string::npos, Case.PassedOn) << passedOn;
  }
}

} // namespace
