// Fuzz target: the filter parser takes any text and either rejects it with
// EFilterError or gives a tree that evaluates (built and run by scripts/fuzz.sh).

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QVDriver.Filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Bytes), Size);
  try {
    const QVDriver::TDivertFilter Filter = QVDriver::TDivertFilter::Parse(Text);
    if (Filter.Root() < 0 || static_cast<size_t>(Filter.Root()) >= Filter.Nodes().size()) std::abort();
    QVDriver::TFilterFacts Facts;
    uint8_t Seed[17] = {};
    std::memcpy(Seed, Bytes, Size < sizeof(Seed) ? Size : sizeof(Seed));
    Facts.Loopback = Seed[0] & 1;
    Facts.Impostor = Seed[0] & 2;
    Facts.Protocol = Seed[0] & 4 ? 6 : 17;
    std::memcpy(&Facts.RemoteAddr.High, Seed + 1, 8);
    std::memcpy(&Facts.RemoteAddr.Low, Seed + 9, 8);
    (void)Filter.Evaluate(Facts);
  } catch (const QVDriver::EFilterError& Error) {
    if (Error.Position() > Size && Size <= QVDriver::TDivertFilter::MaxLength) std::abort();
  }
  return 0;
}
