#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "IPUtil.h"

class TMMDBReader;

// Names the country of an address from the country database that lies beside the
// program: the first "*.mmdb" file of its folder, by name. Without such a file, or
// with one the reader cannot read, there are no countries.
class TGeoLocator {
public:
  // Receives the reason why a country database that is there cannot be used.
  using TLogError = std::function<void(const std::string& Message)>;

  // Opens the first "*.mmdb" file of Folder (top level only). A file that cannot be
  // opened or that the reader rejects is reported through LogError (by default as an
  // error entry of the service's log) and left aside.
  explicit TGeoLocator(const std::filesystem::path& Folder, const TLogError& LogError = LogToService);

  // Writes Message to the service's log as an error, when the logger exists.
  static void LogToService(const std::string& Message);
  ~TGeoLocator();
  TGeoLocator(const TGeoLocator&) = delete;
  TGeoLocator& operator=(const TGeoLocator&) = delete;

  // The folder searched for the database: the one that QUORVANE_GEOIP_DIR names, or
  // else the folder of the program file.
  static std::filesystem::path DatabaseFolder();

  // Whether a database is open.
  bool HasDatabase() const { return FReader != nullptr; }
  // The file the database was read from; empty without one.
  const std::filesystem::path& DatabaseFile() const { return FFile; }

  // The "iso_code" of the "country" of the record for Value. False, with Code empty,
  // without a database, for a private, link-local, broadcast or multicast address,
  // for an address without a record or code, and when the lookup fails.
  bool GetCountryCode(const TIPAddr& Value, std::string& Code);

private:
  std::filesystem::path FFile;
  std::mutex FLock; // one lookup at a time: each moves the position of the one stream
  std::unique_ptr<std::ifstream> FStream;
  std::unique_ptr<TMMDBReader> FReader;
};
