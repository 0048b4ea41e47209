#include "Common.Streaming.h"

#include <array>
#include <cassert>
#include <cctype>
#include <charconv>
#include <exception>
#include <limits>

#include "Common.Format.h"

namespace {

constexpr const char* RootName = "root";
constexpr const char* CommandName = "command";
constexpr const char* StatusName = "status";
constexpr const char* StatusValueName = "value";
constexpr const char* StatusMessageName = "message";

constexpr const char* StackNotEmptyText = "Non-empty XML stack";
constexpr const char* StreamEmptyText = "XML stream is empty";
constexpr const char* InvalidRootText = "Invalid root node";
constexpr const char* NodeNotFoundTemplate = "Node \"%s\" is not found";
constexpr const char* InvalidBooleanTemplate = "\"%s\" is not a valid ISO boolean.";
constexpr const char* InvalidIntegerTemplate = "'%s' is not a valid integer value";
constexpr const char* InvalidDateTemplate = "\"%s\" is not a valid ISO date.";

constexpr std::array<std::pair<TXMLCommand, std::string_view>, 20> CommandNames{{
    {XmlInvalidCommand, "XmlInvalidCommand"},
    {XmlSessionSetup, "XmlSessionSetup"},
    {XmlGetProcessTable, "XmlGetProcessTable"},
    {XmlGetProcessIcon, "XmlGetProcessIcon"},
    {XmlGetConnections, "XmlGetConnections"},
    {XmlSetProcessLimit, "XmlSetProcessLimit"},
    {XmlSetSettings, "XmlSetSettings"},
    {XmlSetProcessPriority, "XmlSetProcessPriority"},
    {XmlGetLargeFlow, "XmlGetLargeFlow"},
    {XmlEndProcess, "XmlEndProcess"},
    {XmlGetProcessUsage, "XmlGetProcessUsage"},
    {XmlGetUsageByDate, "XmlGetUsageByDate"},
    {XmlGetUsageByHour, "XmlGetUsageByHour"},
    {XmlGetAutoBlock, "XmlGetAutoBlock"},
    {XmlSetProcessPinned, "XmlSetProcessPinned"},
    {XmlAddAutoBlock, "XmlAddAutoBlock"},
    {XmlDelAutoBlock, "XmlDelAutoBlock"},
    {XmlSetProcessSkipped, "XmlSetProcessSkipped"},
    {XmlResetUsage, "XmlResetUsage"},
    {XmlSetDeviceLimit, "XmlSetDeviceLimit"},
}};

// Whether every line break of Text is already CR LF.
bool HasOnlyCrLf(std::string_view Text) {
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\n') return false; // an LF not after a CR (those are skipped)
    if (Text[i] == '\r') {
      if (i + 1 == Text.size() || Text[i + 1] != '\n') return false;
      ++i;
    }
  }
  return true;
}

// Every line break (LF, CR or CR LF) as CR LF. The text between breaks is copied
// in runs: replies carry long Base64 texts whose lines already end in CR LF.
std::string WithCrLf(std::string_view Text) {
  std::string result;
  result.reserve(Text.size());
  while (!Text.empty()) {
    size_t lineEnd = 0;
    while (lineEnd < Text.size() && Text[lineEnd] != '\r' && Text[lineEnd] != '\n')
      ++lineEnd;
    result.append(Text.substr(0, lineEnd));
    if (lineEnd == Text.size()) break;
    result += "\r\n";
    const bool crLf = Text[lineEnd] == '\r' && lineEnd + 1 < Text.size() && Text[lineEnd + 1] == '\n';
    Text.remove_prefix(lineEnd + (crLf ? 2 : 1));
  }
  return result;
}

// The text of every text node below Node, in document order. A walk without recursion:
// a request may nest elements as deep as its size allows.
void AppendText(pugi::xml_node Node, std::string& Text) {
  pugi::xml_node node = Node.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      Text += node.value();
    } else if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (!node.next_sibling()) {
      node = node.parent();
      if (node == Node) return;
    }
    node = node.next_sibling();
  }
}

// The position just past the end of the document element, or npos when the text
// holds no complete one (the parser then says what is wrong). Whatever follows the
// document element is never looked at.
size_t FindDocumentEnd(std::string_view Xml) {
  const auto skipPast = [&](size_t From, std::string_view Terminator) {
    const size_t end = Xml.find(Terminator, From);
    return end == std::string_view::npos ? end : end + Terminator.size();
  };
  // The position of the '>' that closes the markup starting at From, skipping
  // quoted values and (for declarations) an internal subset in brackets.
  const auto closingBracket = [&](size_t From) {
    char quote = 0;
    int brackets = 0;
    for (size_t i = From; i < Xml.size(); ++i) {
      const char c = Xml[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        return i;
      }
    }
    return std::string_view::npos;
  };

  int depth = 0;
  size_t position = 0;
  while ((position = Xml.find('<', position)) != std::string_view::npos) {
    const std::string_view markup = Xml.substr(position);
    if (markup.starts_with("<!--")) {
      position = skipPast(position + 4, "-->");
    } else if (markup.starts_with("<![CDATA[")) {
      position = skipPast(position + 9, "]]>");
    } else if (markup.starts_with("<?")) {
      position = skipPast(position + 2, "?>");
    } else {
      const size_t close = closingBracket(position + 1);
      if (close == std::string_view::npos) return close;
      const bool endTag = markup.starts_with("</");
      const bool declaration = markup.starts_with("<!");
      const bool emptyElement = Xml[close - 1] == '/';
      position = close + 1;
      if (declaration) continue;
      if (endTag)
        --depth;
      else if (!emptyElement)
        ++depth;
      if (depth <= 0) return position;
    }
    if (position == std::string_view::npos) return position;
  }
  return std::string_view::npos;
}

// One optional sign, then decimal digits only ("+-5" is no number).
template <typename T> bool ParseDecimal(std::string_view Text, T& Value) {
  const bool plus = !Text.empty() && Text.front() == '+';
  if (plus) Text.remove_prefix(1);
  if (Text.empty() || Text.front() == '+') return false;
  if ((plus || std::is_unsigned_v<T>)&&Text.front() == '-') return false;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 10);
  return error == std::errc() && end == Text.data() + Text.size();
}

template <typename T> T ConvertInteger(const std::string& Text) {
  T value{};
  if (!ParseDecimal(Text, value)) throw EConvertError(Format(InvalidIntegerTemplate, Text.c_str()));
  return value;
}

bool IsDigits(std::string_view Text) {
  for (const char c : Text)
    if (c < '0' || c > '9') return false;
  return !Text.empty();
}

// A time-zone designator after a date: "Z", "+hh", "+hh:mm" or "+hhmm" (or "-").
bool IsZoneDesignator(std::string_view Text) {
  if (Text == "Z" || Text == "z") return true;
  if (Text.empty() || (Text.front() != '+' && Text.front() != '-')) return false;
  Text.remove_prefix(1);
  if (Text.size() == 2) return IsDigits(Text);
  if (Text.size() == 4) return IsDigits(Text);
  return Text.size() == 5 && Text[2] == ':' && IsDigits(Text.substr(0, 2)) && IsDigits(Text.substr(3));
}

bool ParseIsoDate(std::string_view Text, TDate& Date) {
  std::string_view year, month, day, rest;
  if (Text.size() >= 10 && Text[4] == '-' && Text[7] == '-') {
    year = Text.substr(0, 4), month = Text.substr(5, 2), day = Text.substr(8, 2), rest = Text.substr(10);
  } else if (Text.size() >= 8 && IsDigits(Text.substr(0, 8))) {
    year = Text.substr(0, 4), month = Text.substr(4, 2), day = Text.substr(6, 2), rest = Text.substr(8);
  } else {
    return false;
  }
  if (!IsDigits(year) || !IsDigits(month) || !IsDigits(day)) return false;
  if (!rest.empty() && !IsZoneDesignator(rest)) return false;
  int y = 0;
  unsigned m = 0, d = 0;
  ParseDecimal(year, y), ParseDecimal(month, m), ParseDecimal(day, d);
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // The calendar starts at year 1: there is no year 0000.
  if (y < 1 || !date.ok()) return false;
  Date = TDate{date};
  return true;
}

// Appends everything pugixml writes to a string.
class TStringSink : public pugi::xml_writer {
public:
  explicit TStringSink(std::string& Target) : FTarget(Target) {}
  void write(const void* Data, size_t Size) override { FTarget.append(static_cast<const char*>(Data), Size); }

private:
  std::string& FTarget;
};

} // namespace

const std::vector<TXMLCommand> AllXmlCommands = [] {
  std::vector<TXMLCommand> commands;
  for (const auto& [command, name] : CommandNames)
    commands.push_back(command);
  return commands;
}();

std::string_view XmlCommandName(TXMLCommand Command) {
  for (const auto& [command, name] : CommandNames)
    if (command == Command) return name;
  RaiseAssertionFailure("Common.Streaming", __LINE__);
}

TXMLCommand XmlCommandFromName(std::string_view Name) {
  for (const auto& [command, name] : CommandNames)
    if (name == Name) return command;
  return XmlInvalidCommand;
}

// ---------------------------------------------------------------------------
// TXMLBaseIO

TXMLBaseIO::TXMLBaseIO() { CreateRoot(); }

TXMLBaseIO::~TXMLBaseIO() {
  // Unbalanced pushes are a programming error that Finish reports; here it can only
  // be noticed in debug builds.
  assert(FNodeStack.empty() || FFinished || std::uncaught_exceptions() > 0);
}

void TXMLBaseIO::CreateRoot() {
  FDocument.reset();
  FRoot = FDocument.append_child(RootName);
  FCurrent = FRoot;
}

void TXMLBaseIO::PushNode() { FNodeStack.push_back(FCurrent); }

void TXMLBaseIO::PopNode() {
  Assert(!FNodeStack.empty(), "Common.Streaming", __LINE__);
  FCurrent = FNodeStack.back();
  FNodeStack.pop_back();
}

void TXMLBaseIO::SelectRoot() { FCurrent = FDocument.document_element(); }

void TXMLBaseIO::Finish() {
  FFinished = true;
  if (!FNodeStack.empty()) throw EStreamError(StackNotEmptyText);
}

// ---------------------------------------------------------------------------
// TXMLWriter

TXMLWriter::TXMLWriter(std::string& Stream) : FStream(Stream) {}

pugi::xml_node TXMLWriter::AddValue(const char* Name) { return FCurrent.append_child(Name); }

void TXMLWriter::WriteBool(const char* Name, bool Value) { AddValue(Name).text().set(Value ? "1" : "0"); }

void TXMLWriter::WriteInteger(const char* Name, int32_t Value) {
  AddValue(Name).text().set(std::to_string(Value).c_str());
}

void TXMLWriter::WriteCardinal(const char* Name, uint32_t Value) {
  AddValue(Name).text().set(std::to_string(Value).c_str());
}

void TXMLWriter::WriteInt64(const char* Name, int64_t Value) {
  AddValue(Name).text().set(std::to_string(Value).c_str());
}

void TXMLWriter::WriteUInt64(const char* Name, uint64_t Value) {
  AddValue(Name).text().set(std::to_string(Value).c_str());
}

void TXMLWriter::WriteDate(const char* Name, TDateTime Value) { AddValue(Name).text().set(FormatDate(Value).c_str()); }

void TXMLWriter::WriteString(const char* Name, std::string_view Value) {
  pugi::xml_node node = AddValue(Name);
  if (Value.empty()) return; // an empty-element tag
  // Texts in the wire form already (the histories' Base64 lines) go in without a copy.
  if (HasOnlyCrLf(Value)) {
    node.append_child(pugi::node_pcdata).set_value(Value.data(), Value.size());
    return;
  }
  const std::string text = WithCrLf(Value);
  node.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
}

void TXMLWriter::OpenNode(const char* Name) { FCurrent = FCurrent.append_child(Name); }

void TXMLWriter::Save() {
  TStringSink sink(FStream);
  FDocument.save(sink, "\t", pugi::format_raw | pugi::format_write_bom | pugi::format_no_declaration,
                 pugi::encoding_utf8);
}

void TXMLWriter::Clear() {
  FStream.clear();
  CreateRoot();
}

// ---------------------------------------------------------------------------
// TXMLReader

TXMLReader::TXMLReader(std::string Stream) : FStream(std::move(Stream)) {}

void TXMLReader::Load() {
  CreateRoot();
  LoadDocument();
}

void TXMLReader::LoadDocument() {
  if (FStream.empty()) throw EStreamError(StreamEmptyText);
  std::string_view document = FStream;
  if (const size_t end = FindDocumentEnd(document); end != std::string_view::npos) document = document.substr(0, end);

  // Line breaks are kept as they stand and turned into CR LF when read; white space
  // between elements is kept, so that a value of blanks reads back as written.
  constexpr unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result =
      FDocument.load_buffer(document.data(), document.size(), options, pugi::encoding_auto);
  FRoot = FCurrent = pugi::xml_node();
  FLastChildParent = FLastChild = pugi::xml_node();
  FLastChildIndex = 0;
  if (result.status == pugi::status_no_document_element) throw EStreamError(InvalidRootText);
  if (!result) throw EXmlParseError(Format("%s at offset %td", result.description(), result.offset));
  const pugi::xml_node root = FDocument.document_element();
  if (std::string_view(root.name()) != RootName) throw EStreamError(InvalidRootText);
  FRoot = FCurrent = root;
}

void TXMLReader::SelectNode(const char* Name) {
  const pugi::xml_node node = FCurrent.child(Name);
  if (!node) throw EStreamError(Format(NodeNotFoundTemplate, Name));
  FCurrent = node;
}

size_t TXMLReader::ChildCount() const {
  size_t count = 0;
  for ([[maybe_unused]] pugi::xml_node child : FCurrent.children())
    ++count;
  return count;
}

void TXMLReader::SelectChild(int64_t Index) {
  pugi::xml_node child;
  if (Index >= 0) {
    // Lists are read child after child: go on from the child found last under the same
    // parent instead of walking from the first child each time.
    int64_t i = 0;
    child = FCurrent.first_child();
    if (FLastChildParent == FCurrent && FLastChildIndex <= Index) {
      i = FLastChildIndex;
      child = FLastChild;
    }
    for (; i < Index && child; ++i)
      child = child.next_sibling();
  }
  if (!child) throw EStreamError(Format(NodeNotFoundTemplate, std::to_string(Index).c_str()));
  FLastChildParent = FCurrent;
  FLastChildIndex = Index;
  FLastChild = child;
  FCurrent = child;
}

bool TXMLReader::FindValue(const char* Name, std::string& Text) const {
  const pugi::xml_node node = FCurrent.child(Name);
  if (!node) return false;
  // Nearly every value is one text node already in the wire form: take it without copies.
  const pugi::xml_node first = node.first_child();
  if (first && !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    const std::string_view value = first.value();
    if (HasOnlyCrLf(value)) {
      Text.assign(value);
      return true;
    }
  }
  std::string raw;
  AppendText(node, raw);
  Text = WithCrLf(raw);
  return true;
}

bool TXMLReader::ReadBool(const char* Name) const {
  std::string text;
  if (!FindValue(Name, text)) return false;
  std::string lower;
  for (const char c : text)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "1" || lower == "true") return true;
  if (text == "0" || lower == "false") return false;
  throw EConvertError(Format(InvalidBooleanTemplate, text.c_str()));
}

int32_t TXMLReader::ReadInteger(const char* Name) const {
  std::string text;
  return FindValue(Name, text) ? ConvertInteger<int32_t>(text) : 0;
}

int64_t TXMLReader::ReadInt64(const char* Name) const {
  std::string text;
  return FindValue(Name, text) ? ConvertInteger<int64_t>(text) : 0;
}

uint64_t TXMLReader::ReadUInt64(const char* Name) const {
  std::string text;
  return FindValue(Name, text) ? ConvertInteger<uint64_t>(text) : 0;
}

TDate TXMLReader::ReadDate(const char* Name) const {
  std::string text;
  if (!FindValue(Name, text)) return NoDate;
  TDate date;
  if (!ParseIsoDate(text, date)) throw EConvertError(Format(InvalidDateTemplate, text.c_str()));
  return date;
}

std::string TXMLReader::ReadString(const char* Name) const {
  std::string text;
  FindValue(Name, text);
  return text;
}

// ---------------------------------------------------------------------------
// The envelope

void TCommandWriter::WriteCommandNode() {
  SelectRoot();
  WriteString(CommandName, XmlCommandName(FCommand));
}

void TCommandWriter::WriteStatusNode() {
  SelectRoot();
  OpenNode(StatusName);
  WriteBool(StatusValueName, FStatus);
  WriteString(StatusMessageName, FMessage);
}

void TCommandWriter::Save() {
  WriteCommandNode();
  WriteStatusNode();
  TXMLWriter::Save();
}

void TCommandReader::Load() {
  TXMLReader::Load();
  ReadEnvelope();
  SelectRoot();
}

void TCommandReader::ReadEnvelope() {
  SelectRoot();
  FCommand = XmlCommandFromName(ReadString(CommandName));
  SelectNode(StatusName);
  FStatus = ReadBool(StatusValueName);
  FMessage = ReadString(StatusMessageName);
}
