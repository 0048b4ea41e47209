// The per-packet work of the packet-diversion library: walking a received batch
// with the packet parser, and deciding with the service's filter (eight exempt
// ranges) whether a packet is diverted.

#include <benchmark/benchmark.h>

#include "QVDriver.Filter.h"
#include "QVDriver.Packet.h"
#include "QVDriver/Support/PacketBuilder.h"

using namespace qvtest;

namespace {

// A packet is diverted only when it is neither impostor nor loopback, is TCP or UDP, and its
// remote address lies outside each of the eight exempt ranges, so evaluation reaches every range
// test for a remote address in none of them.
const char* const ServiceFilter = "!impostor && !loopback && (tcp || udp)"
                                  " && (remoteAddr < 224.0.0.0 || remoteAddr > 224.0.0.255)"
                                  " && (remoteAddr < 10.0.0.0 || remoteAddr > 10.255.255.255)"
                                  " && (remoteAddr < 172.16.0.0 || remoteAddr > 172.31.255.255)"
                                  " && (remoteAddr < 192.168.0.0 || remoteAddr > 192.168.255.255)"
                                  " && (remoteAddr < 169.254.0.0 || remoteAddr > 169.254.255.255)"
                                  " && (remoteAddr < ff02:: || remoteAddr > ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff)"
                                  " && (remoteAddr < fe80:: || remoteAddr > febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff)"
                                  " && (remoteAddr < fc00:: || remoteAddr > fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff)";

// A full batch: 254 packets, IPv4 and IPv6, TCP and UDP, 1400 bytes each.
TBytes FullBatch() {
  TBytes Batch;
  // Packets cycle by i % 4 through IPv4 TCP, IPv4 UDP, IPv6 TCP and IPv6 UDP, so 254 packets give
  // 64, 64, 63 and 63 of each.
  for (int i = 0; i < 254; ++i) {
    const TBytes Data(1400 - 60 - 20, 'x');
    // Source ports run from 40000 to 40253, which fits uint16_t and gives each packet its own
    // flow.
    const uint16_t Port = static_cast<uint16_t>(40000 + i);
    switch (i % 4) {
    case 0:
      // Batch is rebuilt by each Concat, but only once per benchmark, before timing starts.
      Batch = Concat(Batch, IPv4("192.168.1.20", "203.0.113.9", ProtoTcp, Tcp(Port, 443, TBytes(1400 - 40, 'x'))));
      break;
    case 1:
      Batch = Concat(Batch, IPv4("203.0.113.9", "192.168.1.20", ProtoUdp, Udp(443, Port, TBytes(1400 - 28, 'x'))));
      break;
    case 2:
      Batch = Concat(Batch, IPv6("2001:db8::5", "2606:4700::1111", ProtoTcp, Tcp(Port, 443, Data)));
      break;
    default:
      Batch = Concat(Batch, IPv6("2606:4700::1111", "2001:db8::5", ProtoUdp, Udp(443, Port, TBytes(1400 - 48, 'x'))));
      break;
    }
  }
  return Batch;
}

void BM_WalkBatch(benchmark::State& State) {
  const TBytes Batch = FullBatch();
  for (auto _ : State) {
    const uint8_t* Position = Batch.data();
    uint32_t Left = static_cast<uint32_t>(Batch.size());
    uint32_t Ports = 0;
    QVDriver::TParsedPacket Parsed;
    // ParsePacket hands back the rest of the batch in Next and NextLength, so the walk ends when
    // no bytes are left or a packet fails to parse.
    while (Left > 0 && QVDriver::ParsePacket(Position, Left, Parsed)) {
      Ports += QVDriver::PortsOf(Parsed).Source;
      Position = Parsed.Next;
      Left = Parsed.NextLength;
    }
    // Summing the source ports keeps the parse results in use so the loop is not optimised away.
    benchmark::DoNotOptimize(Ports);
  }
  // Counts 254 packets per pass, which holds only if every packet in the batch parsed.
  State.SetItemsProcessed(State.iterations() * 254);
}
BENCHMARK(BM_WalkBatch);

void BM_FilterPacket(benchmark::State& State) {
  // Parsed once outside the loop, so only fact extraction and evaluation are timed.
  const QVDriver::TDivertFilter Filter = QVDriver::TDivertFilter::Parse(ServiceFilter);
  const TBytes Packet = IPv6("2001:db8::5", "2606:4700::1111", ProtoTcp, Tcp(40000, 443, TBytes(1000, 'x')));
  // A zeroed address with only the outbound flag set.
  WINDIVERT_ADDRESS Addr{};
  Addr.SetFlag(WINDIVERT_ADDRESS_OUTBOUND, true);
  for (auto _ : State) {
    QVDriver::TFilterFacts Facts;
    QVDriver::FactsOfPacket(Packet.data(), static_cast<uint32_t>(Packet.size()), Addr, Facts);
    benchmark::DoNotOptimize(Filter.Evaluate(Facts));
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_FilterPacket);

void BM_ParseServiceFilter(benchmark::State& State) {
  // Each iteration parses the whole filter text, including all eight range tests.
  for (auto _ : State)
    benchmark::DoNotOptimize(QVDriver::TDivertFilter::Parse(ServiceFilter));
}
BENCHMARK(BM_ParseServiceFilter);

} // namespace

BENCHMARK_MAIN();
