#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 as both programs exchange it: the standard alphabet with "=" padding.
// The text form of flow histories and icons is broken into lines of 76 characters
// joined by CR LF; authorization headers use the single-line form. Readers skip
// line breaks and every other character outside the alphabet.

inline constexpr std::size_t Base64LineLength = 76;
inline constexpr std::string_view Base64LineBreak = "\r\n";

// The number of Base64 characters (padding included, line breaks excluded) of Size bytes.
constexpr std::size_t Base64EncodedLength(std::size_t Size) { return (Size + 2) / 3 * 4; }

// Bytes as Base64 in lines of 76 characters joined by CR LF (no break after the last line).
std::string EncodeBase64(std::span<const std::uint8_t> Bytes);

// Bytes as Base64 on one line, without breaks.
std::string EncodeBase64Line(std::span<const std::uint8_t> Bytes);

// The bytes of a Base64 text. Characters outside the alphabet (line breaks, blanks,
// padding) are skipped; a trailing group too short to make a byte gives nothing.
// Never fails.
std::vector<std::uint8_t> DecodeBase64(std::string_view Text);

// Text conveniences for values that are strings of bytes (passwords, login pairs).
std::string EncodeBase64Line(std::string_view Bytes);
std::string DecodeBase64ToString(std::string_view Text);
