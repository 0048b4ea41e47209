#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

// The reader of language tables: INI-style UTF-8 text, one section per language.
// A line whose first non-blank character is ";" is a comment; "[Name]" opens a section;
// any other line is a key, "=" and a value, both trimmed. Keys and section names are
// case-sensitive and kept as written: a key may hold "/" or "%". Bytes in, sections out.

struct TLanguageEntry {
  QString Key;
  QString Value;
};

// One section with its entries in the order of the text, repeats included.
struct TLanguageSection {
  QString Name;
  QList<TLanguageEntry> Entries;
};

// The largest table accepted (the built-in one is far smaller).
inline constexpr qsizetype MaxLanguageTextSize = 4 * 1024 * 1024;

// The sections in the order they first appear; a section named again continues the
// first one. Lines before the first section and lines without "=" or without a key are
// skipped. A byte-order mark at the start is allowed. Raises Exception when Bytes is
// larger than MaxLanguageTextSize.
QList<TLanguageSection> ParseLanguageText(QByteArrayView Bytes);
