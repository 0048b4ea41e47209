// libFuzzer target for the command envelope reader alone: any bytes as a request body,
// loaded and read the way the command server and its handlers read it.
// Built and run by scripts/fuzz-server.sh.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common.Streaming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TCommandReader reader(std::string(reinterpret_cast<const char*>(Data), Size));
  try {
    reader.Load();
    reader.SelectRoot();
    (void)reader.Command();
    (void)reader.ReadString("name");
    (void)reader.ReadInt64("pid");
    (void)reader.ReadUInt64("bytes");
    (void)reader.ReadBool("value");
    (void)reader.ReadDate("date");
    reader.SelectNode("process");
    for (size_t child = 0; child < reader.ChildCount() && child < 16; ++child) {
      TXMLBaseIO::TPushedNode pushed(reader);
      reader.SelectChild(static_cast<int64_t>(child));
      (void)reader.ReadInteger("pid");
      (void)reader.ReadString("name");
    }
    reader.Finish();
  } catch (const std::exception&) {
    // Unreadable envelopes and values are reported, never fatal.
  }
  return 0;
}
