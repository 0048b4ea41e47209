// libFuzzer target for the host-name sniffers: any bytes as the payload of a client's
// first packet on port 80 and on port 443, and as a whole IP packet whose TCP payload
// the packet parser finds. Whatever name they find must come out of
// cleaning and Unicode conversion as a short host name that cannot change a document
// it is written into. Built and run by scripts/fuzz-sniffers.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "Core.HostNameText.h"
#include "Core.HostSniffer.h"

namespace {

// Bytes that a host text may hold: host-name characters, and UTF-8 sequences of
// letters that the Unicode conversion gives.
bool IsSafeText(const std::string& Text) {
  for (const char C : Text) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x80 && !((Byte >= 'a' && Byte <= 'z') || (Byte >= 'A' && Byte <= 'Z') || (Byte >= '0' && Byte <= '9') ||
                         Byte == '-' || Byte == '.' || Byte == '_'))
      return false;
  }
  return true;
}

void Check(const std::optional<std::string>& Name) {
  if (!Name) return;
  const std::string Clean = CleanHostName(*Name);
  const std::string Unicode = HostNameToUnicode(Clean);
  if (Clean.size() > MaxHostNameLength || Unicode.size() > MaxHostNameLength || !IsSafeText(Clean) ||
      !IsSafeText(Unicode))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::span<const uint8_t> Payload(Data, Size);
  Check(SniffHostName(HttpPort, Payload));
  Check(SniffHostName(HttpsPort, Payload));
  if (Size > 0) Check(ParseTlsExtensions(Payload.subspan(1)));
  const std::span<const uint8_t> TcpPayload = TcpPayloadOf(&WinDivertHelperParsePacket, Payload);
  Check(SniffHostName(HttpPort, TcpPayload));
  Check(SniffHostName(HttpsPort, TcpPayload));
  return 0;
}
