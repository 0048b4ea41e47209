#include "Common.XmlCharacters.h"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

namespace {

constexpr uint64_t BeyondUnicode = 0x110000;

constexpr bool IsDocumentCharacter(uint64_t Code) {
  return Code != 0 && (Code < 0xD800 || Code > 0xDFFF) && Code < BeyondUnicode;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The code of the character reference at the start of Text ("&#65;", "&#x41;") and its
// length; false for text that is no complete reference (the parser keeps it as text).
bool ReadCharacterReference(std::string_view Text, uint64_t& Code, size_t& Length) {
  if (!Text.starts_with("&#")) return false;
  const bool hex = Text.size() > 2 && Text[2] == 'x';
  const size_t first = hex ? 3 : 2;
  size_t i = first;
  Code = 0;
  for (; i < Text.size() && Text[i] != ';'; ++i) {
    const int digit = hex ? HexDigit(Text[i]) : (Text[i] >= '0' && Text[i] <= '9' ? Text[i] - '0' : -1);
    if (digit < 0) return false;
    // Anything past U+10FFFF is as wrong as any larger number: no need to go on counting.
    Code = std::min<uint64_t>(Code * (hex ? 16 : 10) + static_cast<uint64_t>(digit), BeyondUnicode);
  }
  if (i == first || i == Text.size()) return false;
  Length = i + 1;
  return true;
}

} // namespace

std::optional<TCharacterReference> FindReferenceToNoCharacter(std::string_view Xml) {
  if (Xml.find("&#") == std::string_view::npos) return std::nullopt; // nearly every document
  size_t position = 0;
  while ((position = Xml.find_first_of("<&", position)) != std::string_view::npos) {
    const std::string_view rest = Xml.substr(position);
    std::string_view terminator;
    if (rest.starts_with("<!--"))
      terminator = "-->";
    else if (rest.starts_with("<![CDATA["))
      terminator = "]]>";
    else if (rest.starts_with("<?"))
      terminator = "?>";
    if (!terminator.empty()) {
      const size_t end = Xml.find(terminator, position + 2);
      if (end == std::string_view::npos) return std::nullopt; // unterminated: the parser says so
      position = end + terminator.size();
      continue;
    }
    uint64_t code = 0;
    size_t length = 1;
    if (ReadCharacterReference(rest, code, length) && !IsDocumentCharacter(code))
      return TCharacterReference{rest.substr(0, length), position};
    position += length;
  }
  return std::nullopt;
}

bool IsValidUtf8(std::string_view Text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(Text.data());
  const auto length = static_cast<int32_t>(Text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 character = 0;
    U8_NEXT(bytes, i, length, character);
    if (character < 0) return false;
  }
  return true;
}
