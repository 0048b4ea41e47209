#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "Common.DateTime.h"
#include "Common.Exceptions.h"

// The XML documents that carry every command and every answer between the console
// and the service: a "root" element whose values are child elements holding text,
// followed by the envelope elements "command" and "status".

// The commands; a command travels by its identifier text, never by number.
enum TXMLCommand : uint8_t {
  XmlInvalidCommand = 0,
  XmlSessionSetup = 1,
  XmlGetProcessTable = 2,
  XmlGetProcessIcon = 3,
  XmlGetConnections = 4,
  XmlSetProcessLimit = 5,
  XmlSetSettings = 6,
  XmlSetProcessPriority = 7,
  XmlGetLargeFlow = 8,
  XmlEndProcess = 9,
  XmlGetProcessUsage = 11,
  XmlGetUsageByDate = 12,
  XmlGetUsageByHour = 13,
  XmlGetAutoBlock = 14,
  XmlSetProcessPinned = 15,
  XmlAddAutoBlock = 16,
  XmlDelAutoBlock = 17,
  XmlSetProcessSkipped = 18,
  XmlResetUsage = 19,
  XmlSetDeviceLimit = 20,
};

// Every command in ordinal order, XmlInvalidCommand first.
extern const std::vector<TXMLCommand> AllXmlCommands;

// The identifier text of a command ("XmlGetProcessTable").
std::string_view XmlCommandName(TXMLCommand Command);
// The command whose identifier is exactly Name; XmlInvalidCommand for any other text.
TXMLCommand XmlCommandFromName(std::string_view Name);

// A structural error of a command document.
class EStreamError : public Exception {
public:
  using Exception::Exception;
};

// A document that is not well-formed XML; the message is the parser's.
class EXmlParseError : public Exception {
public:
  using Exception::Exception;
};

// A document and a cursor into it, with a stack of saved cursor positions. Values are
// added and looked up under the cursor.
class TXMLBaseIO {
public:
  TXMLBaseIO(const TXMLBaseIO&) = delete;
  TXMLBaseIO& operator=(const TXMLBaseIO&) = delete;

  // Saves the cursor on the node stack (the cursor does not move).
  virtual void PushNode() = 0;
  // Returns the cursor to the position saved last.
  virtual void PopNode() = 0;
  // Moves the cursor to the document element.
  virtual void SelectRoot() = 0;
  // Checks that every push had its pop; raises "Non-empty XML stack" otherwise.
  // Call it when a document is complete; the destructor cannot raise.
  void Finish();

  // Pushes on construction and pops on every way out of the scope.
  class [[nodiscard]] TPushedNode {
  public:
    explicit TPushedNode(TXMLBaseIO& IO) : FIO(IO) { FIO.PushNode(); }
    ~TPushedNode() { FIO.PopNode(); }
    TPushedNode(const TPushedNode&) = delete;
    TPushedNode& operator=(const TPushedNode&) = delete;

  private:
    TXMLBaseIO& FIO;
  };

protected:
  TXMLBaseIO() = default;
  virtual ~TXMLBaseIO() = default;

  virtual size_t PushedNodes() const = 0;
  // Unbalanced pushes are a programming error that Finish reports; a destructor can only
  // notice them in debug builds.
  void CheckBalancedAtEnd() const;

private:
  bool FFinished = false;
};

// Builds a document of named values and saves it in the wire form. The text is made as
// the values are written (no document tree): a value may go under the cursor or any
// element above it, never under an element that has been left for one of its ancestors.
class TXMLWriter : public TXMLBaseIO {
public:
  // The document is saved to Stream; the writer does not own it.
  explicit TXMLWriter(std::string& Stream);
  ~TXMLWriter() override;

  void WriteBool(const char* Name, bool Value);
  void WriteInteger(const char* Name, int32_t Value);
  void WriteCardinal(const char* Name, uint32_t Value);
  void WriteInt64(const char* Name, int64_t Value);
  void WriteUInt64(const char* Name, uint64_t Value);
  // Only the date part is written, as "yyyy-mm-dd".
  void WriteDate(const char* Name, TDateTime Value);
  void WriteDate(const char* Name, TDate Value) { WriteDate(Name, TDateTime(Value)); }
  // The text unchanged but for line breaks, which become CR LF. Markup characters and
  // control characters other than tab and line breaks are escaped; a NUL ends the text.
  void WriteString(const char* Name, std::string_view Value);

  // A text made by the Base64 encoder (its alphabet and CR LF line breaks only), which
  // needs no escapes: written as it is, without the scan WriteString makes.
  void WriteBase64(const char* Name, std::string_view Text);

  // Adds a child element under the cursor and moves the cursor to it.
  void OpenNode(const char* Name);

  // Makes room for about Bytes more of the document, so that a large reply is not copied
  // over and over as it grows.
  void Reserve(size_t Bytes) { FText.reserve(FText.size() + Bytes); }

  void PushNode() override;
  void PopNode() override;
  void SelectRoot() override;

  // Appends the whole document to the stream: byte-order mark, no declaration,
  // no white space between elements, empty elements as empty-element tags. Ends the
  // document: writing on needs Clear.
  virtual void Save();
  // Empties the stream and starts a new document (for a writer used many times).
  void Clear();

protected:
  size_t PushedNodes() const override { return FNodeStack.size(); }

private:
  using TElementId = uint32_t;
  struct TOpenElement {
    std::string Name;
    TElementId Id;
  };

  void StartDocument();
  // Leaves every element below the cursor's and ends the cursor's start tag: the text
  // then goes on inside the cursor's element.
  void EnterCursor();
  void CloseElement();
  void WriteNumber(const char* Name, std::string_view Digits);
  void WriteValue(const char* Name, std::string_view Text);

  std::string& FStream;
  std::string FText;
  // The elements whose start tag is written and whose end tag is not, the root first.
  std::vector<TOpenElement> FOpen;
  // Whether the innermost open element's start tag still lacks its ">".
  bool FStartTagOpen = false;
  bool FSaved = false;
  TElementId FNextId = 0;
  TElementId FCursor = 0;
  std::vector<TElementId> FNodeStack;
};

// Reads a document of named values. A missing value reads as its type's default; a
// value is an element of text only (one holding elements raises). A document is UTF-8,
// and a character reference to no character (NUL, a surrogate) makes it malformed.
class TXMLReader : public TXMLBaseIO {
public:
  // The document is read from (a copy of) Stream.
  explicit TXMLReader(std::string Stream);
  ~TXMLReader() override;

  // Parses the stream into a fresh document.
  virtual void Load();

  // Moves the cursor to the first child element Name; raises when there is none.
  void SelectNode(const char* Name);
  // The number of child nodes of the cursor.
  size_t ChildCount() const;
  // Moves the cursor to child node Index (from 0); raises when there is none.
  void SelectChild(int64_t Index);

  bool ReadBool(const char* Name) const;
  int32_t ReadInteger(const char* Name) const;
  int64_t ReadInt64(const char* Name) const;
  uint64_t ReadUInt64(const char* Name) const;
  // The date of "yyyy-mm-dd" (or "yyyymmdd"); NoDate when the element is missing.
  TDate ReadDate(const char* Name) const;
  // The text, every line break as CR LF; empty when the element is missing.
  std::string ReadString(const char* Name) const;
  // The same for a text that is kept or compared as text (a file name to store): one
  // that is not valid UTF-8 raises.
  std::string ReadValidText(const char* Name) const;

  void PushNode() override;
  void PopNode() override;
  void SelectRoot() override;

protected:
  size_t PushedNodes() const override { return FNodeStack.size(); }
  void LoadDocument();

  pugi::xml_document FDocument;
  pugi::xml_node FRoot;
  pugi::xml_node FCurrent;
  std::vector<pugi::xml_node> FNodeStack;

private:
  // Clears the document and adds a fresh document element "root" as root and cursor.
  void CreateRoot();
  // The text of the first child element Name, or false when there is none.
  bool FindValue(const char* Name, std::string& Text) const;

  std::string FStream;
  // The child SelectChild found last, so that reading a list in order is linear.
  pugi::xml_node FLastChildParent;
  pugi::xml_node FLastChild;
  int64_t FLastChildIndex = 0;
};

// The request or reply envelope: payload, then "command", then "status".
class TCommandWriter : public TXMLWriter {
public:
  using TXMLWriter::TXMLWriter;

  TXMLCommand Command() const { return FCommand; }
  void SetCommand(TXMLCommand Value) { FCommand = Value; }
  bool Status() const { return FStatus; }
  void SetStatus(bool Value) { FStatus = Value; }
  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string Value) { FMessage = std::move(Value); }

  // Ends the document with the envelope, then saves it.
  void Save() override;

private:
  void WriteCommandNode();
  void WriteStatusNode();

  TXMLCommand FCommand = XmlInvalidCommand;
  bool FStatus = false;
  std::string FMessage;
};

// Reads an envelope; after Load the cursor stands at the root for the payload.
class TCommandReader : public TXMLReader {
public:
  using TXMLReader::TXMLReader;

  TXMLCommand Command() const { return FCommand; }
  bool Status() const { return FStatus; }
  const std::string& Message() const { return FMessage; }

  void Load() override;

private:
  void ReadEnvelope();

  bool FStatus = false;
  TXMLCommand FCommand = XmlInvalidCommand;
  std::string FMessage;
};
