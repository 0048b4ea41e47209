#pragma once

#include <functional>
#include <string>
#include <string_view>

struct sqlite3;

// Adds to a connection the collations "USER" (the user's locale rules, case-sensitive) and
// "USERNOCASE" (the same ignoring case), and the deterministic functions "uupper" and
// "ulower" (full Unicode case mapping; NULL gives the empty text). Every SQLite result of
// the registration goes through Check, which raises on failure.
void RegisterUnicodeExtensions(sqlite3* Handle, const std::function<void(int ResultCode)>& Check);

// Text in upper case by the same full Unicode mapping as "uupper" (root locale: the same
// for every language). Bytes that are not UTF-8 stay as they are.
std::string UnicodeUpperCase(std::string_view Text);
