#include "Common.Streaming.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>

#include "Common.Format.h"
#include "Common.XmlCharacters.h"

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
constexpr const char* NotAValueTemplate = "Node \"%s\" holds elements, not a value";
constexpr const char* InvalidReferenceTemplate = "Invalid character reference %s at offset %zu";
constexpr const char* InvalidTextTemplate = "Node \"%s\" holds text that is not valid UTF-8";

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

// The text of a value element: its text nodes joined. A value holds text only: an
// element inside it ("<ctrl-type><a>1</a></ctrl-type>") makes it no value at all.
void AppendValueText(pugi::xml_node Node, const char* Name, std::string& Text) {
  for (const pugi::xml_node child : Node.children()) {
    if (child.type() == pugi::node_element) throw EStreamError(Format(NotAValueTemplate, Name));
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) Text += child.value();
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

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// What a character of a text value becomes: itself, or an escape.
enum class TEscape : uint8_t { None, Ampersand, Less, Greater, Control, LineBreak, End };

constexpr std::array<TEscape, 256> MakeEscapes() {
  std::array<TEscape, 256> escapes{};
  for (int c = 1; c < 32; ++c)
    escapes[c] = TEscape::Control;
  escapes['\t'] = TEscape::None;
  escapes['\r'] = escapes['\n'] = TEscape::LineBreak;
  escapes[0] = TEscape::End;
  escapes['&'] = TEscape::Ampersand;
  escapes['<'] = TEscape::Less;
  escapes['>'] = TEscape::Greater;
  return escapes;
}
constexpr std::array<TEscape, 256> Escapes = MakeEscapes();

// Whether any byte of Word is below 0x20 or one of "&<>": eight characters tested at once
// (values are mostly long runs of plain text, such as the histories' Base64 lines).
constexpr bool HasSpecialByte(uint64_t Word) {
  constexpr uint64_t Ones = 0x0101010101010101, Highs = 0x8080808080808080;
  const auto hasZero = [](uint64_t V) { return ((V - Ones) & ~V & Highs) != 0; };
  const bool below20 = ((Word - Ones * 0x20) & ~Word & Highs) != 0;
  return below20 || hasZero(Word ^ (Ones * '&')) || hasZero(Word ^ (Ones * '<')) || hasZero(Word ^ (Ones * '>'));
}

// The position of the first character of Text from From on that may need an escape, or
// one a little before it; Text.size() when there is none.
size_t PlainPrefixEnd(std::string_view Text, size_t From) {
  while (From + sizeof(uint64_t) <= Text.size()) {
    uint64_t word = 0;
    std::memcpy(&word, Text.data() + From, sizeof word);
    if (HasSpecialByte(word)) return From;
    From += sizeof word;
  }
  while (From < Text.size() && Escapes[static_cast<unsigned char>(Text[From])] == TEscape::None)
    ++From;
  return From;
}

// Appends Text as element content: every line break (LF, CR or CR LF) as CR LF, markup
// characters as entities, other control characters as two-digit character references;
// a NUL ends the text. Runs of plain characters are copied whole.
void AppendEscaped(std::string_view Text, std::string& Out) {
  size_t run = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    i = PlainPrefixEnd(Text, i);
    if (i == Text.size()) break;
    const TEscape escape = Escapes[static_cast<unsigned char>(Text[i])];
    if (escape == TEscape::None) continue;
    Out.append(Text.substr(run, i - run));
    run = i + 1;
    switch (escape) {
    case TEscape::End:
      return;
    case TEscape::Ampersand:
      Out.append("&amp;");
      break;
    case TEscape::Less:
      Out.append("&lt;");
      break;
    case TEscape::Greater:
      Out.append("&gt;");
      break;
    case TEscape::LineBreak:
      Out.append("\r\n");
      if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') run = ++i + 1;
      break;
    case TEscape::Control: {
      const int code = static_cast<unsigned char>(Text[i]);
      const char reference[] = {'&', '#', static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10), ';'};
      Out.append(reference, sizeof reference);
      break;
    }
    case TEscape::None:
      break;
    }
  }
  Out.append(Text.substr(run));
}

// Whether Text holds only characters of the Base64 alphabet and line breaks.
[[maybe_unused]] bool IsBase64Text(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char C) {
    return std::isalnum(static_cast<unsigned char>(C)) || C == '+' || C == '/' || C == '=' || C == '\r' || C == '\n';
  });
}

// The decimal text of a whole number, made without allocation.
class TDecimal {
public:
  template <typename T> explicit TDecimal(T Value) {
    FEnd = std::to_chars(FDigits.data(), FDigits.data() + FDigits.size(), Value).ptr;
  }
  std::string_view Text() const { return {FDigits.data(), static_cast<size_t>(FEnd - FDigits.data())}; }

private:
  std::array<char, 24> FDigits{};
  char* FEnd = nullptr;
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

void TXMLBaseIO::Finish() {
  FFinished = true;
  if (PushedNodes() != 0) throw EStreamError(StackNotEmptyText);
}

void TXMLBaseIO::CheckBalancedAtEnd() const {
  assert(PushedNodes() == 0 || FFinished || std::uncaught_exceptions() > 0);
}

// ---------------------------------------------------------------------------
// TXMLWriter

TXMLWriter::TXMLWriter(std::string& Stream) : FStream(Stream) { StartDocument(); }

TXMLWriter::~TXMLWriter() { CheckBalancedAtEnd(); }

void TXMLWriter::StartDocument() {
  FText.clear();
  FText.append(ByteOrderMark);
  FText.append("<").append(RootName);
  FOpen.clear();
  FOpen.push_back({RootName, 0});
  FStartTagOpen = true;
  FSaved = false;
  FNextId = 1;
  FCursor = 0;
  FNodeStack.clear();
}

void TXMLWriter::CloseElement() {
  if (FStartTagOpen) {
    FText.append("/>");
    FStartTagOpen = false;
  } else {
    FText.append("</").append(FOpen.back().Name).append(">");
  }
  FOpen.pop_back();
}

void TXMLWriter::EnterCursor() {
  Assert(!FSaved, "Common.Streaming", __LINE__);
  while (FOpen.back().Id != FCursor) {
    CloseElement();
    // The cursor's element was left for one of its ancestors: it cannot take more.
    Assert(!FOpen.empty(), "Common.Streaming", __LINE__);
  }
  if (FStartTagOpen) {
    FText += '>';
    FStartTagOpen = false;
  }
}

void TXMLWriter::WriteValue(const char* Name, std::string_view Text) {
  EnterCursor();
  FText.append("<").append(Name).append(">");
  AppendEscaped(Text, FText);
  FText.append("</").append(Name).append(">");
}

void TXMLWriter::WriteNumber(const char* Name, std::string_view Digits) {
  EnterCursor();
  FText.append("<").append(Name).append(">").append(Digits).append("</").append(Name).append(">");
}

void TXMLWriter::WriteBool(const char* Name, bool Value) { WriteNumber(Name, Value ? "1" : "0"); }

void TXMLWriter::WriteInteger(const char* Name, int32_t Value) { WriteNumber(Name, TDecimal(Value).Text()); }

void TXMLWriter::WriteCardinal(const char* Name, uint32_t Value) { WriteNumber(Name, TDecimal(Value).Text()); }

void TXMLWriter::WriteInt64(const char* Name, int64_t Value) { WriteNumber(Name, TDecimal(Value).Text()); }

void TXMLWriter::WriteUInt64(const char* Name, uint64_t Value) { WriteNumber(Name, TDecimal(Value).Text()); }

void TXMLWriter::WriteDate(const char* Name, TDateTime Value) { WriteValue(Name, FormatDate(Value)); }

void TXMLWriter::WriteString(const char* Name, std::string_view Value) {
  if (Value.empty()) { // an empty-element tag
    EnterCursor();
    FText.append("<").append(Name).append("/>");
    return;
  }
  WriteValue(Name, Value);
}

void TXMLWriter::WriteBase64(const char* Name, std::string_view Text) {
  assert(IsBase64Text(Text));
  if (Text.empty()) return WriteString(Name, Text);
  EnterCursor();
  FText.append("<").append(Name).append(">").append(Text).append("</").append(Name).append(">");
}

void TXMLWriter::OpenNode(const char* Name) {
  EnterCursor();
  FText.append("<").append(Name);
  FStartTagOpen = true;
  FCursor = FNextId++;
  FOpen.push_back({Name, FCursor});
}

void TXMLWriter::PushNode() { FNodeStack.push_back(FCursor); }

void TXMLWriter::PopNode() {
  Assert(!FNodeStack.empty(), "Common.Streaming", __LINE__);
  FCursor = FNodeStack.back();
  FNodeStack.pop_back();
}

void TXMLWriter::SelectRoot() { FCursor = 0; }

void TXMLWriter::Save() {
  Assert(!FSaved, "Common.Streaming", __LINE__);
  while (!FOpen.empty())
    CloseElement();
  FSaved = true;
  // A reply of megabytes is handed over, not copied, when the stream is empty.
  if (FStream.empty())
    FStream.swap(FText);
  else
    FStream.append(FText);
}

void TXMLWriter::Clear() {
  FStream.clear();
  StartDocument();
}

// ---------------------------------------------------------------------------
// TXMLReader

TXMLReader::TXMLReader(std::string Stream) : FStream(std::move(Stream)) { CreateRoot(); }

TXMLReader::~TXMLReader() { CheckBalancedAtEnd(); }

void TXMLReader::CreateRoot() {
  FDocument.reset();
  FRoot = FDocument.append_child(RootName);
  FCurrent = FRoot;
}

void TXMLReader::PushNode() { FNodeStack.push_back(FCurrent); }

void TXMLReader::PopNode() {
  Assert(!FNodeStack.empty(), "Common.Streaming", __LINE__);
  FCurrent = FNodeStack.back();
  FNodeStack.pop_back();
}

void TXMLReader::SelectRoot() { FCurrent = FDocument.document_element(); }

void TXMLReader::Load() {
  CreateRoot();
  LoadDocument();
}

void TXMLReader::LoadDocument() {
  if (FStream.empty()) throw EStreamError(StreamEmptyText);
  std::string_view document = FStream;
  if (const size_t end = FindDocumentEnd(document); end != std::string_view::npos) document = document.substr(0, end);

  // Line breaks are kept as they stand and turned into CR LF when read; white space
  // between elements is kept, so that a value of blanks reads back as written. Documents
  // are UTF-8 (a byte-order mark is skipped): the references are checked in those bytes.
  constexpr unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result =
      FDocument.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  FRoot = FCurrent = pugi::xml_node();
  FLastChildParent = FLastChild = pugi::xml_node();
  FLastChildIndex = 0;
  // The parser would turn "&#0;" into the end of the value's text ("/opt/x&#0;y" read
  // as "/opt/x") and "&#xD800;" into bytes that are no UTF-8.
  if (const auto bad = FindReferenceToNoCharacter(document))
    throw EXmlParseError(Format(InvalidReferenceTemplate, std::string(bad->Text).c_str(), bad->Offset));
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
  AppendValueText(node, Name, raw);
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

std::string TXMLReader::ReadValidText(const char* Name) const {
  std::string text = ReadString(Name);
  // The text itself stays out of the message: it would make the reply no UTF-8 either.
  if (!IsValidUtf8(text)) throw EConvertError(Format(InvalidTextTemplate, Name));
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
