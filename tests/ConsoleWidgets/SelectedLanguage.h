/*
 * RAII guard: swaps an external language for the built-in ones, selects the named built-in
 * language, and selects English again when it goes.
 */
#pragma once

#include "Common.Lang.h"

#include <QString>

// Selects a built-in language while it lives; English afterwards.
class TSelectedLanguage final {
public:
  explicit TSelectedLanguage(const QString& Name) {
    if (Language().External()) Language().LoadBuiltIn();
    Language().SetLanguage(Name);
  }
  ~TSelectedLanguage() { Language().SetLanguage(QStringLiteral("English")); }
  TSelectedLanguage(const TSelectedLanguage&) = delete;
  TSelectedLanguage& operator=(const TSelectedLanguage&) = delete;
};
