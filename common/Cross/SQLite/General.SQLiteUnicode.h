#pragma once

#include <functional>

struct sqlite3;

// Adds to a connection the collations "USER" (the user's locale rules, case-sensitive) and
// "USERNOCASE" (the same ignoring case), and the deterministic functions "uupper" and
// "ulower" (full Unicode case mapping; NULL gives the empty text). Every SQLite result of
// the registration goes through Check, which raises on failure.
void RegisterUnicodeExtensions(sqlite3* Handle, const std::function<void(int ResultCode)>& Check);
