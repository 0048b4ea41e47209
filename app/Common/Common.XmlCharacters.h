#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// What the command documents may hold as characters: XML knows no NUL, no half of a
// surrogate pair and nothing beyond U+10FFFF, and its text is UTF-8 here.

// A character reference in a document, and where it starts.
struct TCharacterReference {
  std::string_view Text; // "&#0;"
  size_t Offset = 0;
};

// The first character reference of Xml to no character, outside comments, CDATA
// sections and processing instructions (which hold no references). References to
// control characters pass: writers send those as references.
std::optional<TCharacterReference> FindReferenceToNoCharacter(std::string_view Xml);

// Whether Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
// U+10FFFF).
bool IsValidUtf8(std::string_view Text);
