#include "Core.Service.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Common.Exceptions.h"
#include "Common.Format.h"
#include "Common.Text.h"

std::atomic<bool> LocalOnly{false};

namespace {

constexpr const char* ConfigFolderVariable = "QUORVANE_CONFIG_DIR";
constexpr const char* DefaultConfigFolder = "/etc/Orvindel/Quorvane";
constexpr const char* ConfigFileName = "QVService.conf";
constexpr std::string_view ParametersSection = "Parameters";
constexpr std::string_view LocalOnlyName = "LocalOnly";
constexpr const char* CannotReadText = "Cannot read %s";

// The text of Name in Section of an INI-style file, if the file holds it. Section and
// value names are matched without regard to case, so that "localonly=1" is not
// passed over in silence.
std::optional<std::string> ReadIniValue(const std::filesystem::path& File, std::string_view Section,
                                        std::string_view Name) {
  // A missing file sets nothing; one that is there but cannot be read fails the start
  // rather than leaving the service open to the network against its settings.
  std::error_code error;
  if (!std::filesystem::exists(File, error) && !error) return std::nullopt;
  std::ifstream input(File);
  if (error || !std::filesystem::is_regular_file(File, error) || !input)
    throw Exception(Format(CannotReadText, File.c_str()));
  std::string line;
  bool inSection = false;
  while (std::getline(input, line)) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      inSection = SameNameIgnoringCase(Trim(text.substr(1, text.size() - 2)), Section);
      continue;
    }
    const auto equals = text.find('=');
    if (inSection && equals != std::string_view::npos && SameNameIgnoringCase(Trim(text.substr(0, equals)), Name))
      return std::string(Trim(text.substr(equals + 1)));
  }
  return std::nullopt;
}

} // namespace

std::filesystem::path ServiceConfigFolder() {
  const char* folder = std::getenv(ConfigFolderVariable);
  return folder != nullptr && *folder != '\0' ? folder : DefaultConfigFolder;
}

void ReadParameters() {
  const std::filesystem::path file = ServiceConfigFolder() / ConfigFileName;
  const std::optional<std::string> value = ReadIniValue(file, ParametersSection, LocalOnlyName);
  if (!value) return;
  // The value stands for a 32-bit unsigned number; "-1" or a larger number is as wrong
  // as a text and fails the start.
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (value->empty() || error != std::errc() || end != value->data() + value->size())
    throw Exception(Format("Invalid value \"%s\" of %s in %s: a whole number from 0 to 4294967295 is expected",
                           value->c_str(), std::string(LocalOnlyName).c_str(), file.c_str()));
  LocalOnly = number != 0;
}
