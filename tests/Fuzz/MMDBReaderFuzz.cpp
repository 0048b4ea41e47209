// libFuzzer target for the country database reader: any bytes as a database file,
// looked up at fixed addresses of both families and at a text cut from the input.
// Built and run by scripts/fuzz-mmdb.sh.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "General.MaxMind.h"

namespace {

const char* const kAddresses[] = {"0.0.0.0",         "1.2.3.4", "8.8.8.8", "10.0.0.1",    "127.0.0.1",
                                  "255.255.255.255", "::",      "::1",     "2001:db8::1", "2a00:1450::200e",
                                  "ffff:ffff::ffff"};

void LookUp(TMMDBReader& Reader, const std::string& Address) {
  try {
    TMMDBValue info;
    Reader.Get(Address, info);
  } catch (const Exception&) {
    // Bad data and bad address texts are reported, not fatal.
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string bytes(reinterpret_cast<const char*>(Data), Size);
  std::istringstream stream(bytes);
  try {
    TMMDBReader reader(stream);
    for (const char* address : kAddresses)
      LookUp(reader, address);
    LookUp(reader, bytes.substr(Size > 40 ? Size - 40 : 0));
  } catch (const Exception&) {
    // A file the reader rejects.
  }
  return 0;
}
