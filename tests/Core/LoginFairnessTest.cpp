// Right logins while guessers from many addresses keep the key derivations busy, from
// the command server's start on: real sockets, real settings, real key derivations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandServerHarness.h"
#include "Core.Password.h"
#include "Support/HostilePeers.h"
#include "Support/Sanitizers.h"

namespace {

using namespace std::chrono_literals;
using qvtest::THttpConnection;

const std::string RightPassword = "right horse battery";
constexpr int Guessers = 40;

// How long one key derivation of Iterations rounds takes here now.
std::chrono::steady_clock::duration DerivationTime(uint32_t Iterations) {
  const auto start = std::chrono::steady_clock::now();
  (void)HashPassword("probe", Iterations);
  return std::chrono::steady_clock::now() - start;
}

// The iteration count that makes one key derivation take about Wanted here.
uint32_t IterationsFor(std::chrono::milliseconds Wanted) {
  constexpr uint32_t Probe = 50000;
  const std::chrono::duration<double> took = DerivationTime(Probe);
  return static_cast<uint32_t>(std::clamp<double>(Probe * (Wanted / took), 1000, 10000000));
}

// A login on a connection of its own from From; its status ("none" without reply) and
// how long its answer took.
std::pair<std::string, std::chrono::steady_clock::duration> LogIn(uint16_t Port, const std::string& From,
                                                                  const std::string& Password) {
  const auto start = std::chrono::steady_clock::now();
  THttpConnection connection("127.0.0.1", Port, From);
  const std::optional<std::string> reply =
      connection.Send(qvtest::LoginRequest(Password)) ? connection.ReadReply(30s) : std::nullopt;
  return {reply ? reply->substr(9, 3) : "none", std::chrono::steady_clock::now() - start};
}

TEST(LoginFairnessTest, ARightLoginIsCheckedAtOnceWhileGuessersFillTheDerivationsFromTheStartOrAChange) {
  qvtest::TCommandServerHarness harness;
  const auto derivation = qvtest::Widened(100ms);
  const uint32_t iterations = IterationsFor(derivation);
  harness.Settings().SetPasswordHashIterations(iterations);
  harness.Settings().SetPassword(RightPassword);
  harness.Settings().SaveCommonParams();
  const uint16_t port = harness.Server().Port();

  // Guessers from 40 addresses of this computer, from the moment the server listens.
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, throttled{0};
  std::vector<std::thread> guessers;
  for (int peer = 0; peer < Guessers; ++peer)
    guessers.emplace_back([&, peer] {
      while (!stop)
        try {
          qvtest::GuessPasswords("127.0.0.1", port, stop, checked, throttled, 5ms,
                                 "127.0.0." + std::to_string(2 + peer));
        } catch (const std::runtime_error&) {
        }
    });
  std::this_thread::sleep_for(derivation * 10);
  // The guessers (and whatever else runs here) slow every derivation alike: the bound
  // below counts derivations as long as one takes now.
  const auto loadedDerivation = std::max<std::chrono::steady_clock::duration>(derivation, DerivationTime(iterations));

  // A console that has just started, on this computer and on an address nobody else
  // uses: each right login is the first the server sees of it, and needs a derivation.
  const auto [local, localTook] = LogIn(port, "127.0.0.1", RightPassword);
  // A user who mistypes once, then types it right.
  const auto [mistyped, mistypedTook] = LogIn(port, "127.0.0.200", "right horse batery");
  const auto [retyped, retypedTook] = LogIn(port, "127.0.0.200", RightPassword);
  // A new password, whose first login needs a derivation again.
  harness.Settings().SetPassword("new " + RightPassword);
  const auto [changed, changedTook] = LogIn(port, "127.0.0.1", "new " + RightPassword);
  stop = true;
  for (auto& guesser : guessers)
    guesser.join();

  EXPECT_GT(throttled.load(), 0) << "the guessers never filled the derivations";
  EXPECT_EQ(local, "200");
  EXPECT_EQ(mistyped, "403");
  EXPECT_EQ(retyped, "200");
  EXPECT_EQ(changed, "200");
  // It goes before every guesser: at most one derivation runs before its own. A slot's
  // derivation shares the cores with the guessers' and other programs', so the bound
  // leaves room for that; waiting behind the guessers would take many rounds of them.
  for (const auto took : {localTook, mistypedTook, retypedTook, changedTook})
    EXPECT_LT(took, 8 * loadedDerivation) << std::chrono::duration<double>(took).count() << " s";
}

} // namespace
