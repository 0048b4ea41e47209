#include "General.SQLiteUnicode.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>
#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "General.SQLiteDB.h"

namespace {

void CloseCollator(void* Collator) { ucol_close(static_cast<UCollator*>(Collator)); }
void CloseCaseMap(void* CaseMap) { ucasemap_close(static_cast<UCaseMap*>(CaseMap)); }

struct TCollatorCloser {
  void operator()(UCollator* Collator) const { ucol_close(Collator); }
};
struct TCaseMapCloser {
  void operator()(UCaseMap* CaseMap) const { ucasemap_close(CaseMap); }
};
using TCollator = std::unique_ptr<UCollator, TCollatorCloser>;
using TCaseMap = std::unique_ptr<UCaseMap, TCaseMapCloser>;

// The collator of the user's locale (ICU takes it from the environment, as the C library
// does). The POSIX locale, which a service often runs under, would mean plain ASCII order
// with upper and lower case as different letters; it has no rules of its own, so it gets
// Unicode's default order. Secondary strength ignores case but still tells accents apart.
TCollator OpenCollator(UCollationStrength Strength) {
  const std::string_view userLocale = uloc_getDefault();
  const char* locale = userLocale == "en_US_POSIX" ? "" : nullptr;
  UErrorCode status = U_ZERO_ERROR;
  TCollator collator(ucol_open(locale, &status));
  if (U_FAILURE(status))
    throw ESQLiteException(std::string("Cannot open the collation of the user's locale: ") + u_errorName(status));
  ucol_setStrength(collator.get(), Strength);
  return collator;
}

int CompareText(void* Collator, int LeftLength, const void* Left, int RightLength, const void* Right) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = ucol_strcollUTF8(static_cast<UCollator*>(Collator), static_cast<const char*>(Left),
                                                   LeftLength, static_cast<const char*>(Right), RightLength, &status);
  return static_cast<int>(result);
}

using TCaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps Text with Convert; nothing when the mapping fails (not UTF-8).
template <TCaseFunction Convert>
std::optional<std::string> MapCase(const UCaseMap* CaseMap, const char* Text, int32_t Length) {
  // Case mapping may lengthen the text (German sharp s becomes "SS"); one retry with the
  // exact size the first pass reports.
  std::string result(static_cast<size_t>(Length) + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t size = Convert(CaseMap, result.data(), static_cast<int32_t>(result.size()), Text, Length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    result.resize(static_cast<size_t>(size));
    status = U_ZERO_ERROR;
    size = Convert(CaseMap, result.data(), static_cast<int32_t>(result.size()), Text, Length, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  result.resize(static_cast<size_t>(size));
  return result;
}

// The root locale: the same mapping whatever the user's language (no Turkish dotless i).
TCaseMap OpenCaseMap() {
  UErrorCode status = U_ZERO_ERROR;
  TCaseMap caseMap(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status))
    throw ESQLiteException(std::string("Cannot open the Unicode case mapping: ") + u_errorName(status));
  return caseMap;
}

template <TCaseFunction Convert>
void ConvertCase(sqlite3_context* Context, int /*ArgumentCount*/, sqlite3_value** Arguments) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(Arguments[0]));
  if (text == nullptr) {
    sqlite3_result_text(Context, "", 0, SQLITE_STATIC);
    return;
  }
  const int length = sqlite3_value_bytes(Arguments[0]);
  const auto* caseMap = static_cast<const UCaseMap*>(sqlite3_user_data(Context));
  const std::optional<std::string> result = MapCase<Convert>(caseMap, text, length);
  if (!result) {
    sqlite3_result_text(Context, text, length, SQLITE_TRANSIENT);
    return;
  }
  sqlite3_result_text(Context, result->data(), static_cast<int>(result->size()), SQLITE_TRANSIENT);
}

void RegisterCollation(sqlite3* Handle, const char* Name, UCollationStrength Strength,
                       const std::function<void(int)>& Check) {
  TCollator collator = OpenCollator(Strength);
  // SQLite does not run the destructor when the registration fails: the collator is
  // handed over only on success.
  Check(sqlite3_create_collation_v2(Handle, Name, SQLITE_UTF8, collator.get(), CompareText, CloseCollator));
  collator.release();
}

template <TCaseFunction Convert>
void RegisterCaseFunction(sqlite3* Handle, const char* Name, const std::function<void(int)>& Check) {
  TCaseMap caseMap = OpenCaseMap();
  // SQLite runs the destructor itself when this registration fails.
  Check(sqlite3_create_function_v2(Handle, Name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, caseMap.release(),
                                   ConvertCase<Convert>, nullptr, nullptr, CloseCaseMap));
}

} // namespace

void RegisterUnicodeExtensions(sqlite3* Handle, const std::function<void(int ResultCode)>& Check) {
  RegisterCollation(Handle, "USER", UCOL_TERTIARY, Check);
  RegisterCollation(Handle, "USERNOCASE", UCOL_SECONDARY, Check);
  RegisterCaseFunction<ucasemap_utf8ToUpper>(Handle, "uupper", Check);
  RegisterCaseFunction<ucasemap_utf8ToLower>(Handle, "ulower", Check);
}

std::string UnicodeUpperCase(std::string_view Text) {
  // A case map is immutable once open; one serves every thread.
  static const TCaseMap caseMap = OpenCaseMap();
  const std::optional<std::string> result =
      MapCase<ucasemap_utf8ToUpper>(caseMap.get(), Text.data(), static_cast<int32_t>(Text.size()));
  return result ? *result : std::string(Text);
}
