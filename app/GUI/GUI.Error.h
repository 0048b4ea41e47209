#pragma once

#include "Common.Exceptions.h"

#include <string>

// Input that a dialog cannot accept. Both are silent exceptions (EAbort): code that ends
// quietly on EAbort ends quietly on them too, while an input dialog names the problem in
// a box of its own and stays open.

// A value is wrong; the message says what is wrong with it.
class EInputError : public EAbort {
public:
  explicit EInputError(const std::string& Message) : EAbort(Message) {}
};

// A value is missing; the message names what is missing.
class EValueNeeded : public EAbort {
public:
  explicit EValueNeeded(const std::string& Message) : EAbort(Message) {}
};
