/*
 * Converts bytes to Base64 text and back. Encoding sizes the output once with EncodedSize and
 * fills it through AppendBase64, with or without CR LF breaks. Decoding looks each character up in
 * a table built at compile time and drops anything outside the alphabet. The public functions only
 * choose the line length, or convert between text and byte spans, around these two paths.
 */
#include "Common.Base64.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

namespace {

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char Padding = '=';
constexpr std::uint8_t NotInAlphabet = 0xFF;

// The sextet of every character, or NotInAlphabet.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  // Every entry starts as NotInAlphabet, so '=', CR, LF and every other byte outside the alphabet
  // map to the marker that DecodeBase64 skips.
  std::array<std::uint8_t, 256> Table{};
  for (auto& Entry : Table)
    Entry = NotInAlphabet;
  for (std::size_t i = 0; i < Alphabet.size(); ++i)
    Table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::uint8_t>(i);
  return Table;
}
constexpr std::array<std::uint8_t, 256> DecodeTable = MakeDecodeTable();

std::size_t EncodedSize(std::size_t Size, std::size_t LineLength) {
  const std::size_t Characters = Base64EncodedLength(Size);
  if (LineLength == 0 || Characters == 0) return Characters;
  // A break goes before each line but the first: 100 bytes give 136 characters, and (136 - 1) / 76
  // = 1 break of two characters, 138 in all.
  return Characters + (Characters - 1) / LineLength * Base64LineBreak.size();
}

// Appends the Base64 characters of Bytes to Out; with a non-zero LineLength (a whole
// number of four-character groups) a line break goes before every group that starts a
// new line. Writes into space made once, a group at a time: histories are encoded for
// every process of every console's poll.
void AppendBase64(std::span<const std::uint8_t> Bytes, std::size_t LineLength, std::string& Out) {
  assert(LineLength % 4 == 0);
  const std::size_t Start = Out.size();
  Out.resize(Start + EncodedSize(Bytes.size(), LineLength));
  char* Next = Out.data() + Start;
  // With no line length the group count never reaches the maximum, so no break is ever written; a
  // line length of 76 gives 19 groups per line.
  const std::size_t GroupsPerLine = LineLength == 0 ? std::numeric_limits<std::size_t>::max() : LineLength / 4;
  std::size_t GroupsOnLine = 0;
  auto PutGroup = [&](char A, char B, char C, char D) {
    if (GroupsOnLine == GroupsPerLine) {
      Next = std::copy(Base64LineBreak.begin(), Base64LineBreak.end(), Next);
      GroupsOnLine = 0;
    }
    Next[0] = A, Next[1] = B, Next[2] = C, Next[3] = D;
    Next += 4;
    ++GroupsOnLine;
  };
  std::size_t i = 0;
  for (; i + 3 <= Bytes.size(); i += 3) {
    const std::uint32_t Group = (std::uint32_t{Bytes[i]} << 16) | (std::uint32_t{Bytes[i + 1]} << 8) | Bytes[i + 2];
    PutGroup(Alphabet[(Group >> 18) & 0x3F], Alphabet[(Group >> 12) & 0x3F], Alphabet[(Group >> 6) & 0x3F],
             Alphabet[Group & 0x3F]);
  }
  // One or two bytes remain when the size is not a multiple of three: one byte gives two
  // characters and "==", two bytes give three characters and "=".
  const std::size_t Rest = Bytes.size() - i;
  if (Rest == 0) return;
  std::uint32_t Group = std::uint32_t{Bytes[i]} << 16;
  if (Rest == 2) Group |= std::uint32_t{Bytes[i + 1]} << 8;
  PutGroup(Alphabet[(Group >> 18) & 0x3F], Alphabet[(Group >> 12) & 0x3F],
           Rest == 2 ? Alphabet[(Group >> 6) & 0x3F] : Padding, Padding);
}

std::string Encode(std::span<const std::uint8_t> Bytes, std::size_t LineLength) {
  std::string Out;
  AppendBase64(Bytes, LineLength, Out);
  return Out;
}

std::span<const std::uint8_t> AsBytes(std::string_view Text) {
  return {reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size()};
}

} // namespace

std::string EncodeBase64(std::span<const std::uint8_t> Bytes) { return Encode(Bytes, Base64LineLength); }

std::string EncodeBase64Line(std::span<const std::uint8_t> Bytes) { return Encode(Bytes, 0); }

std::string EncodeBase64Line(std::string_view Bytes) { return Encode(AsBytes(Bytes), 0); }

std::vector<std::uint8_t> DecodeBase64(std::string_view Text) {
  std::vector<std::uint8_t> Out;
  // Every four characters give at most three bytes; the extra three cover a last short group.
  Out.reserve(Text.size() / 4 * 3 + 3);
  std::uint32_t Bits = 0;
  int BitCount = 0;
  for (const char C : Text) {
    const std::uint8_t Sextet = DecodeTable[static_cast<unsigned char>(C)];
    if (Sextet == NotInAlphabet) continue;
    Bits = (Bits << 6) | Sextet;
    BitCount += 6;
    // A byte is emitted as soon as eight bits are held. Four sextets give three bytes; two sextets
    // give one byte and leave four bits, which are dropped unless more characters follow.
    if (BitCount >= 8) {
      BitCount -= 8;
      Out.push_back(static_cast<std::uint8_t>(Bits >> BitCount));
      Bits &= (1u << BitCount) - 1;
    }
  }
  return Out;
}

std::string DecodeBase64ToString(std::string_view Text) {
  const std::vector<std::uint8_t> Bytes = DecodeBase64(Text);
  return std::string(Bytes.begin(), Bytes.end());
}
