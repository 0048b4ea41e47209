// Who may command the service: real clients, run as root or as another local user,
// against the command server on loopback with real settings.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "Support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string FromAnotherUser = "The service has no password, so it takes commands only from root and the "
                                    "group quorvane: set a password as root, or join the group quorvane";

// The user nobody and its own group, which every Debian system has.
constexpr const char* Nobody = "65534";

struct TAnswer {
  int Status = 0;
  std::string Body;
};

// Sends a session setup with Password to Port through curl, run as root or, with User,
// as that user (its own group, no others); the reply's status and body.
TAnswer SessionSetupAs(std::optional<std::string> User, uint16_t Port, const std::string& Password) {
  std::string body;
  TCommandWriter writer(body);
  writer.SetCommand(XmlSessionSetup);
  writer.Save();
  std::vector<std::string> curl{"curl",
                                "-s",
                                "-o",
                                "-",
                                "-w",
                                "\n%{http_code}",
                                "-u",
                                "admin:" + Password,
                                "--data-binary",
                                body,
                                "http://127.0.0.1:" + std::to_string(Port) + "/"};
  std::vector<std::string> arguments;
  if (User) arguments = {"--reuid", *User, "--regid", *User, "--clear-groups"};
  arguments.insert(arguments.end(), User ? curl.begin() : curl.begin() + 1, curl.end());
  qvtest::ChildProcess client(User ? "setpriv" : "curl", arguments, {.Environment = {}, .PipeOutput = true});
  EXPECT_TRUE(client.EndedWell(30s)) << client.Output();
  const std::string& output = client.Output();
  const size_t statusLine = output.rfind('\n');
  if (statusLine == std::string::npos) return {};
  return {std::stoi(output.substr(statusLine + 1)), output.substr(0, statusLine)};
}

class CommandServerAccessTest : public ::testing::Test {
protected:
  void SetPassword(const std::string& Password) {
    FHarness.Settings().SetPassword(Password);
    FHarness.Settings().SaveCommonParams();
  }

  qvtest::TCommandServerHarness FHarness;
};

TEST_F(CommandServerAccessTest, WithoutAPasswordOnlyRootAndTheAdministratorsGroupAreLetIn) {
  const struct {
    const char* Name;
    std::optional<std::string> User;
    std::string Group; // the administrators' group the server is told
    int Status;
  } cases[] = {
      {"root", std::nullopt, "quorvane", 200},
      {"another user", Nobody, "quorvane", 403},
      {"a member of the group", Nobody, "nogroup", 200},
  };
  for (const auto& c : cases) {
    FHarness.Server().SetAdministratorsGroup(c.Group);
    const TAnswer answer = SessionSetupAs(c.User, FHarness.Server().Port(), "");
    EXPECT_EQ(answer.Status, c.Status) << c.Name << ": " << answer.Body;
    if (c.Status == 403) {
      EXPECT_EQ(answer.Body, FromAnotherUser) << c.Name;
    } else {
      EXPECT_NE(answer.Body.find("<command>XmlSessionSetup</command>"), std::string::npos) << c.Name;
    }
  }
}

TEST_F(CommandServerAccessTest, WithAPasswordEveryLocalUserWhoKnowsItIsLetIn) {
  SetPassword("right horse");
  const TAnswer right = SessionSetupAs(Nobody, FHarness.Server().Port(), "right horse");
  EXPECT_EQ(right.Status, 200) << right.Body;
  const TAnswer empty = SessionSetupAs(Nobody, FHarness.Server().Port(), "");
  EXPECT_EQ(empty.Status, 403);
  EXPECT_EQ(empty.Body, "Forbidden");
  // Once the password is gone again, so is the other user's access.
  SetPassword("");
  const TAnswer open = SessionSetupAs(Nobody, FHarness.Server().Port(), "");
  EXPECT_EQ(open.Status, 403);
  EXPECT_EQ(open.Body, FromAnotherUser);
}

TEST_F(CommandServerAccessTest, ARefusedUserCostsRootNothing) {
  // The refusal counts as no failed login of the address both share.
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(SessionSetupAs(Nobody, FHarness.Server().Port(), "").Status, 403);
  EXPECT_EQ(SessionSetupAs(std::nullopt, FHarness.Server().Port(), "").Status, 200);
}

} // namespace
