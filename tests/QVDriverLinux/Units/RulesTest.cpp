/*
 * Checks the iptables scripts that TRuleInstaller writes for a parsed divert filter. PlanRules
 * turns the filter into protocols and exempt remote ranges. InstallScript and RemoveScript render
 * these for IPv4 or IPv6 under a tag. Queue targets send packets to NFQUEUE and log targets copy
 * them to NFLOG. The tests pin each rule's text and its order within a chain.
 */
#include "Linux.RulePlan.h"
#include "Linux.Rules.h"

#include <gtest/gtest.h>

namespace {

// Holds two exempt remote ranges, one per family, so each family's script carries only its own.
const char* const ServiceFilter =
    "!impostor && !loopback && (tcp || udp) && (remoteAddr < 10.0.0.0 || remoteAddr > 10.255.255.255)"
    " && (remoteAddr < fe80:: || remoteAddr > febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff)";

// Number 42 shows up in the chain names, the queue number and the log group.
TDiversionRules Plan(const char* Filter) {
  TDiversionRules rules;
  PlanRules(QVDriver::TDivertFilter::Parse(Filter), rules);
  rules.Number = 42;
  return rules;
}

TEST(RulesTest, ServiceFilterBecomesProtocolRulesAndExemptRangesPerFamily) {
  TDiversionRules rules = Plan(ServiceFilter);
  EXPECT_EQ(rules.Protocols, (std::vector<uint8_t>{6, 17}));
  ASSERT_EQ(rules.ExemptRemote.size(), 2u);
  std::string v4 = TRuleInstaller::InstallScript(rules, false, "qvdriver:1:2");
  std::string v6 = TRuleInstaller::InstallScript(rules, true, "qvdriver:1:2");
  // Outbound chains match the remote end as destination; inbound chains match it as source.
  EXPECT_NE(v4.find("-A QVDQ42O -m iprange --dst-range 10.0.0.0-10.255.255.255 -j RETURN"), std::string::npos);
  EXPECT_NE(v4.find("-A QVDQ42I -m iprange --src-range 10.0.0.0-10.255.255.255 -j RETURN"), std::string::npos);
  EXPECT_EQ(v4.find("fe80"), std::string::npos);
  EXPECT_NE(v6.find("--dst-range fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), std::string::npos);
  EXPECT_EQ(v6.find("10.0.0.0"), std::string::npos);
}

TEST(RulesTest, QueueRulesSkipLoopbackAndOwnPacketsAndLetTrafficPassWithoutAReader) {
  std::string script = TRuleInstaller::InstallScript(Plan("tcp"), false, "qvdriver:1:2");
  // Outbound packets are queued from the raw table and inbound ones from security, and loopback
  // returns first in each chain. --queue-bypass lets packets pass when no program reads the queue.
  EXPECT_NE(script.find("*raw\n:QVDQ42O - [0:0]\n-A QVDQ42O -o lo -j RETURN\n"), std::string::npos);
  EXPECT_NE(script.find("*security\n:QVDQ42I - [0:0]\n-A QVDQ42I -i lo -j RETURN\n"), std::string::npos);
  // Packets whose mark has this value in its upper 16 bits return without being queued.
  EXPECT_NE(script.find("-A QVDQ42O -m mark --mark 0x51560000/0xffff0000 -j RETURN"), std::string::npos);
  EXPECT_NE(script.find("-A QVDQ42O -p 6 -j NFQUEUE --queue-num 42 --queue-bypass"), std::string::npos);
  // The hooks are inserted at the top of OUTPUT and INPUT and carry the tag, which removal
  // matches.
  EXPECT_NE(script.find("-I OUTPUT -m comment --comment qvdriver:1:2 -j QVDQ42O"), std::string::npos);
  EXPECT_NE(script.find("-I INPUT -m comment --comment qvdriver:1:2 -j QVDQ42I"), std::string::npos);
}

TEST(RulesTest, RemovalUndoesExactlyWhatInstallationAdded) {
  TDiversionRules rules = Plan("udp");
  rules.Target = TDiversionRules::dtLog;
  std::string install = TRuleInstaller::InstallScript(rules, false, "qvdriver:1:2");
  std::string remove = TRuleInstaller::RemoveScript(rules, false, "qvdriver:1:2");
  // Log hooks are appended, not inserted.
  EXPECT_NE(install.find("-A OUTPUT -m comment --comment qvdriver:1:2 -j QVDL42O"), std::string::npos);
  // Removal unhooks the chain before flushing and deleting it, since iptables refuses to delete a
  // chain that is still referenced.
  EXPECT_NE(remove.find("-D OUTPUT -m comment --comment qvdriver:1:2 -j QVDL42O\n-F QVDL42O\n-X QVDL42O"),
            std::string::npos);
  EXPECT_NE(remove.find("-D INPUT -m comment --comment qvdriver:1:2 -j QVDL42I\n-F QVDL42I\n-X QVDL42I"),
            std::string::npos);
}

TEST(RulesTest, InboundCopiesCanBeCutToTheirHeadersWhileOutboundOnesKeepTheGroupsRange) {
  TDiversionRules rules = Plan("tcp");
  rules.Target = TDiversionRules::dtLog;
  rules.InboundCopySize = 256;
  std::string script = TRuleInstaller::InstallScript(rules, false, "qvdriver:1:2");
  EXPECT_NE(script.find("-A QVDL42I -p 6 -j NFLOG --nflog-group 42 --nflog-size 256\n"), std::string::npos) << script;
  // The newline straight after the group shows the outbound rule has no --nflog-size.
  EXPECT_NE(script.find("-A QVDL42O -p 6 -j NFLOG --nflog-group 42\n"), std::string::npos) << script;
}

TEST(RulesTest, PacketsThePinnedProgramPicksGoToTheShortQueueAfterTheExemptionsAndBeforeTheWholeQueue) {
  TDiversionRules rules = Plan(ServiceFilter);
  rules.HeadersOnlyProgram = "/proc/9/fd/5/copy_headers_only";
  rules.HeadersOnlyQueue = 43;
  for (bool ipv6 : {false, true}) {
    const std::string script = TRuleInstaller::InstallScript(rules, ipv6, "qvdriver:1:2");
    for (const char* chain : {"QVDQ42O", "QVDQ42I"}) {
      const std::string add = std::string("-A ") + chain + " ";
      // find returns the first match, so these positions are the first such rules of the chain.
      const size_t exempt = script.find(add + "-m iprange");
      const size_t own = script.find(add + "-m mark");
      const size_t picked =
          script.find(add + "-m bpf --object-pinned /proc/9/fd/5/copy_headers_only -j NFQUEUE --queue-num 43 "
                            "--queue-bypass\n");
      const size_t whole = script.find(add + "-p 6 -j NFQUEUE --queue-num 42 --queue-bypass");
      ASSERT_NE(picked, std::string::npos) << script;
      EXPECT_LT(exempt, picked) << script;
      EXPECT_LT(own, picked) << script;
      EXPECT_LT(picked, whole) << script;
    }
  }
  // Copies (a log) never pick.
  rules.Target = TDiversionRules::dtLog;
  EXPECT_EQ(TRuleInstaller::InstallScript(rules, false, "qvdriver:1:2").find("bpf"), std::string::npos);
}

TEST(RulesTest, FiltersBeyondWhatRulesExpressDivertEverythingForTheFilterToDecide) {
  TDiversionRules rules = Plan("tcp || remoteAddr == 1.2.3.4");
  // An or of a protocol and an address cannot be split into these rules, so no protocol rule and
  // no exemption are made.
  EXPECT_TRUE(rules.Protocols.empty());
  EXPECT_TRUE(rules.ExemptRemote.empty());
}

TEST(RulesTest, OwnTagNamesThisProcessAndItsStartTime) {
  std::string tag = TRuleInstaller::OwnTag();
  // rfind at position 0 checks the prefix; the larger size shows that text follows the last colon.
  EXPECT_EQ(tag.rfind("qvdriver:" + std::to_string(getpid()) + ":", 0), 0u);
  EXPECT_GT(tag.size(), std::string("qvdriver:" + std::to_string(getpid()) + ":").size());
}

} // namespace
