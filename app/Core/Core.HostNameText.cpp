/*
 * Cuts host names taken from outside down to a bounded run of plain host-name characters, and
 * turns names that hold ASCII-compatible labels into Unicode through one shared ICU converter.
 * HostNameToUnicode hands a name to the converter only when HasAceLabel finds such a label, and
 * keeps the input unchanged on any failure.
 */
#include "Core.HostNameText.h"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/uidna.h>

namespace {

constexpr std::string_view AcePrefix = "xn--";

bool IsHostNameCharacter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.' || C == '_';
}

// Checks each dot-separated label for the prefix, folding ASCII capitals in the name only, so
// "XN--abc.com" counts; an empty label as in "a..b" is skipped, and a trailing dot ends the loop
// because Start then passes the size.
bool HasAceLabel(std::string_view Name) {
  size_t Start = 0;
  while (Start < Name.size()) {
    const size_t End = std::min(Name.find('.', Start), Name.size());
    const std::string_view Label = Name.substr(Start, End - Start);
    if (Label.size() >= AcePrefix.size() &&
        std::equal(AcePrefix.begin(), AcePrefix.end(), Label.begin(),
                   [](char Prefix, char C) { return Prefix == (C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C); }))
      return true;
    Start = End + 1;
  }
  return false;
}

struct TIdnaCloser {
  void operator()(UIDNA* Idna) const { uidna_close(Idna); }
};

// The converter is immutable once made and may be used by several threads at once.
const UIDNA* Idna() {
  // A function-local static, so the converter is made once, on the first call, even when threads
  // race to it; when opening fails the pointer stays null and every name is returned as given.
  static const std::unique_ptr<UIDNA, TIdnaCloser> Converter = [] {
    UErrorCode Error = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, TIdnaCloser> Made(uidna_openUTS46(
        UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE, &Error));
    if (U_FAILURE(Error)) Made.reset();
    return Made;
  }();
  return Converter.get();
}

} // namespace

// For "example.com:443" the run stops at ':' and 11 bytes are kept; a run of 300 letters is cut to
// 253.
std::string CleanHostName(std::string_view Name) {
  const auto End = std::find_if_not(Name.begin(), Name.end(), IsHostNameCharacter);
  const size_t Length = std::min(static_cast<size_t>(End - Name.begin()), MaxHostNameLength);
  return std::string(Name.substr(0, Length));
}

std::string HostNameToUnicode(std::string_view AsciiName) {
  const UIDNA* Converter = Idna();
  if (Converter == nullptr || AsciiName.size() > MaxHostNameLength || !HasAceLabel(AsciiName))
    return std::string(AsciiName);
  // One byte more than allowed, so that a result that is too long shows as such.
  std::array<char, MaxHostNameLength + 1> Buffer{};
  UIDNAInfo Info = UIDNA_INFO_INITIALIZER;
  UErrorCode Error = U_ZERO_ERROR;
  const int32_t Length = uidna_nameToUnicodeUTF8(Converter, AsciiName.data(), static_cast<int32_t>(AsciiName.size()),
                                                 Buffer.data(), static_cast<int32_t>(Buffer.size()), &Info, &Error);
  // Problems within a label are reported in Info.errors rather than in Error; a 254-byte result
  // fills the buffer and is refused here, as is an empty one.
  if (U_FAILURE(Error) || Info.errors != 0 || Length <= 0 || static_cast<size_t>(Length) > MaxHostNameLength)
    return std::string(AsciiName);
  return std::string(Buffer.data(), static_cast<size_t>(Length));
}
