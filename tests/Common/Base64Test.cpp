/*
 * Tests the Base64 functions: encoding with and without line breaks, decoding that skips foreign
 * characters and tolerates malformed input, and round trips over many lengths.
 */
#include "Common.Base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support/TextLines.h"

namespace {

std::vector<std::uint8_t> Bytes(std::string_view Text) { return {Text.begin(), Text.end()}; }

// Fills bytes with i*37+11 modulo 256 so that neighbouring bytes differ; for example, i = 7 gives
// 270, stored as 14.
std::vector<std::uint8_t> Counting(std::size_t Size) {
  std::vector<std::uint8_t> Result(Size);
  for (std::size_t i = 0; i < Size; ++i)
    Result[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return Result;
}

TEST(Base64Test, EncodesAndDecodesTheStandardTestVectors) {
  struct TCase {
    std::string_view Plain, Encoded;
  };
  const TCase Cases[] = {{"", ""},
                         {"f", "Zg=="},
                         {"fo", "Zm8="},
                         {"foo", "Zm9v"},
                         {"foob", "Zm9vYg=="},
                         {"fooba", "Zm9vYmE="},
                         {"foobar", "Zm9vYmFy"},
                         {"\xFB\xFF\xBF", "+/+/"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Encoded));
    // Each vector is checked three ways: encoding bytes, encoding a string in single-line form,
    // and decoding back.
    EXPECT_EQ(EncodeBase64(Bytes(Case.Plain)), Case.Encoded);
    EXPECT_EQ(EncodeBase64Line(Case.Plain), Case.Encoded);
    EXPECT_EQ(DecodeBase64(Case.Encoded), Bytes(Case.Plain));
  }
}

TEST(Base64Test, BreaksLinesAfterSeventySixCharactersWithCrLfAndNoTrailingBreak) {
  struct TCase {
    std::size_t Size;
    std::vector<std::size_t> LineLengths;
  };
  // Three bytes make four characters, so 57 bytes fill one 76-character line exactly. Fifty-six
  // bytes also give 76 characters because the last group is padded.
  const TCase Cases[] = {
      {56, {76}},      // 76 characters, the last group padded
      {57, {76}},      // exactly one full line: no break after it
      {58, {76, 4}},   // the next character starts a second line
      {114, {76, 76}}, // exactly two full lines
      {115, {76, 76, 4}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Size);
    const std::string Text = EncodeBase64(Counting(Case.Size));
    std::vector<std::size_t> LineLengths;
    for (const std::string& Line : SplitCrLfLines(Text))
      LineLengths.push_back(Line.size());
    EXPECT_EQ(LineLengths, Case.LineLengths);
  }
}

TEST(Base64Test, SingleLineFormHasNoBreaks) {
  const std::string Text = EncodeBase64Line(Counting(1000));
  EXPECT_EQ(Text.size(), Base64EncodedLength(1000));
  EXPECT_EQ(Text.find_first_of("\r\n"), std::string::npos);
}

// Lengths 0 to 300 cover every remainder modulo 3 and cross several 57-byte line boundaries.
TEST(Base64Test, EveryLengthRoundTripsInBothForms) {
  for (std::size_t Size = 0; Size <= 300; ++Size) {
    SCOPED_TRACE(Size);
    const std::vector<std::uint8_t> Plain = Counting(Size);
    EXPECT_EQ(DecodeBase64(EncodeBase64(Plain)), Plain);
    EXPECT_EQ(DecodeBase64(EncodeBase64Line(Plain)), Plain);
  }
}

TEST(Base64Test, DecodingSkipsEveryCharacterOutsideTheAlphabet) {
  const std::vector<std::uint8_t> Plain = Bytes("foobar!");
  // The texts mix CRLF, a lone LF or CR, missing padding, spaces, tabs, punctuation and bytes
  // above 0x7F.
  const std::string Texts[] = {"Zm9vYmFyIQ==", "Zm9v\r\nYmFy\r\nIQ==", "Zm9v\nYmFy\rIQ", " Zm 9v\tYm*Fy-IQ==\r\n",
                               "Zm9v\x80YmFy\xFFIQ=="};
  for (const std::string& Text : Texts) {
    SCOPED_TRACE(Text);
    EXPECT_EQ(DecodeBase64(Text), Plain);
  }
}

TEST(Base64Test, DecodingNeverFailsOnMalformedText) {
  EXPECT_TRUE(DecodeBase64("").empty());
  EXPECT_TRUE(DecodeBase64("====\r\n").empty());
  EXPECT_TRUE(DecodeBase64("Z").empty());      // six bits make no byte
  // Three characters carry 18 bits, enough for two whole bytes; the leftover bits are dropped.
  EXPECT_EQ(DecodeBase64("Zm9"), Bytes("fo")); // missing padding is tolerated
  EXPECT_EQ(DecodeBase64ToString("YWUkaM59x0YpbvG0"), "admin:secret");
}

} // namespace
