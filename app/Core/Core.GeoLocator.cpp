/*
 * Finds the country database file, opens it as a binary stream for the MaxMind reader, and answers
 * lookups one at a time, since every lookup moves the shared stream's position. A file that cannot
 * be opened or parsed is reported through the callback and leaves the locator without a database
 * rather than throwing.
 */
#include "Core.GeoLocator.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Common.Format.h"
#include "Core.Logger.h"
#include "General.MaxMind.h"

namespace {

constexpr const char* GeoIPFolderVariable = "QUORVANE_GEOIP_DIR";
constexpr std::string_view DatabaseExtension = ".mmdb";
constexpr std::string_view CountryMember = "country";
constexpr std::string_view IsoCodeMember = "iso_code";
constexpr const char* CannotOpenText = "Country database %s cannot be opened";
constexpr const char* CannotReadText = "Country database %s cannot be read: %s";

// Lowers ASCII capitals of the extension before comparing, so ".MMDB" matches; giving both ranges
// to std::equal also requires equal length.
bool HasDatabaseExtension(const std::filesystem::path& File) {
  const std::string Extension = File.extension().string();
  return std::equal(Extension.begin(), Extension.end(), DatabaseExtension.begin(), DatabaseExtension.end(),
                    [](char C, char Expected) { return (C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C) == Expected; });
}

// The first database file of Folder by name; empty when there is none.
std::filesystem::path FirstDatabaseFile(const std::filesystem::path& Folder) {
  std::vector<std::filesystem::path> Files;
  std::error_code Error;
  // A folder that cannot be listed, or an error partway through, ends the scan with what was
  // collected so far, and no exception leaves it.
  for (std::filesystem::directory_iterator Entry(Folder, Error), End; !Error && Entry != End; Entry.increment(Error))
    if (HasDatabaseExtension(Entry->path()) && Entry->is_regular_file(Error)) Files.push_back(Entry->path());
  if (Files.empty()) return {};
  // The smallest path wins whatever the listing order, so with b.mmdb and a.mmdb present, a.mmdb
  // is used.
  return *std::min_element(Files.begin(), Files.end());
}

} // namespace

TGeoLocator::TGeoLocator(const std::filesystem::path& Folder, const TLogError& LogError) {
  const std::filesystem::path File = FirstDatabaseFile(Folder);
  if (File.empty()) return;
  const auto Report = [&](const std::string& Message) {
    if (LogError) LogError(Message);
  };
  auto Stream = std::make_unique<std::ifstream>(File, std::ios::binary);
  if (!*Stream) {
    Report(Format(CannotOpenText, File.c_str()));
    return;
  }
  try {
    FReader = std::make_unique<TMMDBReader>(*Stream);
  } catch (const Exception& Error) {
    // The service runs on without countries rather than not at all.
    Report(Format(CannotReadText, File.c_str(), Error.what()));
    return;
  }
  // The stream is kept only once the reader has accepted it, so HasDatabase stays false after any
  // failure.
  FStream = std::move(Stream);
  FFile = File;
}

// The reader goes before the stream it reads.
TGeoLocator::~TGeoLocator() { FReader.reset(); }

void TGeoLocator::LogToService(const std::string& Message) {
  if (TLogger* Logger = GLogger.Get()) Logger->Error(Message);
}

std::filesystem::path TGeoLocator::DatabaseFolder() {
  if (const char* Folder = std::getenv(GeoIPFolderVariable); Folder != nullptr && *Folder != '\0') return Folder;
  std::error_code Error;
  // Resolves the running program's path through procfs; on failure the empty path makes the folder
  // scan find nothing.
  const std::filesystem::path Program = std::filesystem::read_symlink("/proc/self/exe", Error);
  return Error ? std::filesystem::path() : Program.parent_path();
}

bool TGeoLocator::GetCountryCode(const TIPAddr& Value, std::string& Code) {
  Code.clear();
  if (FReader == nullptr) return false;
  if (Value.IsPrivate() || Value.IsLinkLocal() || Value.IsBroadcast() || Value.IsMulticast()) return false;
  TMMDBValue Record;
  {
    std::lock_guard Guard(FLock);
    try {
      if (!FReader->Get(Value.ToString(), Record)) return false;
    } catch (const Exception&) {
      // A record the reader cannot decode names no country; the next lookup
      // starts afresh.
      FStream->clear();
      return false;
    }
  }
  // Only the read from the stream needs the lock; the record searched from here on is this call's
  // own value.
  const TMMDBValue* Country = Record.Find(CountryMember);
  const TMMDBValue* IsoCode = Country != nullptr ? Country->Find(IsoCodeMember) : nullptr;
  if (IsoCode == nullptr || IsoCode->Kind() != TMMDBValue::mvText || IsoCode->Text().empty()) return false;
  Code = IsoCode->Text();
  return true;
}
