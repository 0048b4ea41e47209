/*
 * Tests the XML command stream. TCommandWriter builds a document by appending text as it goes,
 * under a cursor that OpenNode moves and that PushNode and PopNode, or a TPushedNode guard, save
 * and restore. Save then writes the command and status envelope after the payload. TCommandReader
 * parses such a document on Load, checks its root and status, and reads typed values by element
 * name under a selectable node. The tests cover the exact wire form, escaping, CR LF line breaks,
 * strict conversion for each value type, deep nesting without recursion, character references and
 * UTF-8, and byte equality with a pugixml tree saved in the same form.
 */
#include "Common.Streaming.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <vector>

namespace {

// The UTF-8 byte order mark that begins every saved document.
const std::string Bom = "\xEF\xBB\xBF";

// Runs the writer's usual sequence: the payload first, then Save to emit the document, then
// Finish, which raises if the node stack is left unbalanced.
std::string SaveEnvelope(const std::function<void(TCommandWriter&)>& Fill) {
  std::string stream;
  TCommandWriter writer(stream);
  Fill(writer);
  writer.Save();
  writer.Finish();
  return stream;
}

// Builds a document in the wire form by hand, with the envelope after the payload, so reader tests
// need no writer. The default status is success with an empty message.
std::string Envelope(const std::string& Payload, const std::string& Command = "XmlSessionSetup",
                     const std::string& Status = "<status><value>1</value><message/></status>") {
  return Bom + "<root>" + Payload + "<command>" + Command + "</command>" + Status + "</root>";
}

TEST(StreamingTest, EmptyEnvelopeSavesExactWireForm) {
  // With nothing set, the envelope carries XmlInvalidCommand and a status of 0, and the empty
  // message is written as a self-closed element.
  EXPECT_EQ(SaveEnvelope([](TCommandWriter&) {}),
            Bom + "<root><command>XmlInvalidCommand</command><status><value>0</value><message/></status></root>");
}

TEST(StreamingTest, PayloadComesBeforeEnvelopeAndCursorReturnsToRoot) {
  const std::string saved = SaveEnvelope([](TCommandWriter& writer) {
    writer.WriteInteger("a", -5);
    writer.OpenNode("list"); // a handler may leave the cursor at a container
    writer.PushNode();
    writer.OpenNode("item");
    writer.WriteCardinal("pid", 4294967295u);
    // PopNode returns only to the list, yet Save still writes the envelope under the root.
    writer.PopNode();
    writer.SetCommand(XmlGetProcessTable);
    writer.SetStatus(true);
    writer.SetMessage("done");
  });
  // The unsigned maximum appears in full, so WriteCardinal prints without sign conversion.
  EXPECT_EQ(saved, Bom + "<root><a>-5</a><list><item><pid>4294967295</pid></item></list>"
                         "<command>XmlGetProcessTable</command><status><value>1</value><message>done</message>"
                         "</status></root>");
}

TEST(StreamingTest, MarkupAndLineBreaksAreEscapedAndReadBackAsCrLf) {
  const std::string saved = SaveEnvelope([](TCommandWriter& writer) {
    // '<' and '&' become entities, and each lone CR or LF is written as CR LF.
    writer.WriteString("text", "a<b&c\r\nd\ne\rf");
    writer.WriteString("blank", "  ");
  });
  EXPECT_NE(saved.find("<text>a&lt;b&amp;c\r\nd\r\ne\r\nf</text>"), std::string::npos);

  TCommandReader reader(saved);
  reader.Load();
  EXPECT_EQ(reader.ReadString("text"), "a<b&c\r\nd\r\ne\r\nf");
  // Whitespace-only text survives loading without being trimmed.
  EXPECT_EQ(reader.ReadString("blank"), "  ");
  reader.Finish();
}

TEST(StreamingTest, EveryLineBreakIsWrittenAsCrLf) {
  const struct {
    std::string Text, Written;
  } cases[] = {
      {"a\r\nb\r\nc", "a\r\nb\r\nc"}, // the wire form already
      {"a\r\n\nb", "a\r\n\r\nb"},     // an LF after a CR LF
      {"a\r\r\n", "a\r\n\r\n"},       // a CR before a CR LF
      {"a\r", "a\r\n"},               // a CR at the end
      {"\na", "\r\na"},               // an LF at the start
  };
  for (const auto& c : cases) {
    const std::string saved = SaveEnvelope([&](TCommandWriter& writer) { writer.WriteString("text", c.Text); });
    EXPECT_NE(saved.find("<text>" + c.Written + "</text>"), std::string::npos) << saved;
  }
}

TEST(StreamingTest, EveryValueTypeRoundTrips) {
  // A time of day is added to the date so that WriteDate can be seen to drop it.
  const TDateTime moment = TDateTime(EncodeDate(2024, 2, 29)) + std::chrono::hours(23) + std::chrono::minutes(59);
  const std::string saved = SaveEnvelope([&](TCommandWriter& writer) {
    writer.WriteBool("t", true);
    writer.WriteBool("f", false);
    writer.WriteInteger("imin", INT32_MIN);
    writer.WriteCardinal("cmax", UINT32_MAX);
    writer.WriteInt64("i64", INT64_MIN);
    writer.WriteUInt64("u64", UINT64_MAX);
    writer.WriteDate("date", moment);
    writer.WriteString("s", "\xC3\xA9t\xC3\xA9");
  });
  EXPECT_NE(saved.find("<date>2024-02-29</date>"), std::string::npos);

  TCommandReader reader(saved);
  reader.Load();
  EXPECT_TRUE(reader.ReadBool("t"));
  EXPECT_FALSE(reader.ReadBool("f"));
  EXPECT_EQ(reader.ReadInteger("imin"), INT32_MIN);
  // Read as a 64-bit integer, the cardinal's maximum keeps its value.
  EXPECT_EQ(reader.ReadInt64("cmax"), int64_t{UINT32_MAX});
  EXPECT_EQ(reader.ReadInt64("i64"), INT64_MIN);
  EXPECT_EQ(reader.ReadUInt64("u64"), UINT64_MAX);
  // ReadDate returns the date alone, without the time that was written.
  EXPECT_EQ(reader.ReadDate("date"), EncodeDate(2024, 2, 29));
  EXPECT_EQ(reader.ReadString("s"), "\xC3\xA9t\xC3\xA9");
}

TEST(StreamingTest, MissingValuesReadAsDefaults) {
  // A name missing from the payload reads as the type's zero value rather than raising: false, 0,
  // NoDate or an empty string.
  TCommandReader reader(Envelope(""));
  reader.Load();
  EXPECT_FALSE(reader.ReadBool("x"));
  EXPECT_EQ(reader.ReadInteger("x"), 0);
  EXPECT_EQ(reader.ReadInt64("x"), 0);
  EXPECT_EQ(reader.ReadUInt64("x"), 0u);
  EXPECT_EQ(reader.ReadDate("x"), NoDate);
  EXPECT_EQ(reader.ReadString("x"), "");
}

// One reader input: the reader kind, the element's text, whether it is accepted, and either the
// value printed as text or the exact EConvertError message.
struct TValueCase {
  const char* Reader;
  const char* Text;
  bool Accepted;
  std::string Expected; // the value as text, or the error message
};

// Names the case in test lists ("int '+-5'") instead of dumping its bytes.
void PrintTo(const TValueCase& Case, std::ostream* Out) { *Out << Case.Reader << " '" << Case.Text << "'"; }

class StreamingValueTest : public ::testing::TestWithParam<TValueCase> {};

// Reads element v with the reader named by Kind and prints the result, so every reader can be
// compared as text; any other kind reads a date.
std::string ReadAsText(const TXMLReader& Reader, std::string_view Kind) {
  if (Kind == "bool") return Reader.ReadBool("v") ? "true" : "false";
  if (Kind == "int") return std::to_string(Reader.ReadInteger("v"));
  if (Kind == "int64") return std::to_string(Reader.ReadInt64("v"));
  if (Kind == "uint64") return std::to_string(Reader.ReadUInt64("v"));
  return FormatDate(TDateTime(Reader.ReadDate("v")));
}

TEST_P(StreamingValueTest, ReaderAcceptsOrRejectsText) {
  const TValueCase& c = GetParam();
  // Empty text is written as a self-closed element, so empty cases test an element that has no
  // text node.
  const std::string value = *c.Text ? std::string("<v>") + c.Text + "</v>" : "<v/>";
  TCommandReader reader(Envelope(value));
  reader.Load();
  if (c.Accepted) {
    EXPECT_EQ(ReadAsText(reader, c.Reader), c.Expected);
  } else {
    try {
      ReadAsText(reader, c.Reader);
      FAIL() << "accepted " << c.Text;
    } catch (const EConvertError& error) {
      EXPECT_STREQ(error.what(), c.Expected.c_str());
    }
  }
}

// Integers take at most one sign followed by decimal digits, with no whitespace or hex, and fail
// when out of range. Booleans take 0, 1, or true and false in any case. Dates accept the extended
// or basic form with an optional Z or offset that is dropped; they need two-digit fields and a
// real calendar day, and they refuse year zero and a time part.
INSTANTIATE_TEST_SUITE_P(
    Conversions, StreamingValueTest,
    ::testing::Values(
        TValueCase{"bool", "1", true, "true"}, TValueCase{"bool", "0", true, "false"},
        TValueCase{"bool", "TRUE", true, "true"}, TValueCase{"bool", "fAlSe", true, "false"},
        TValueCase{"bool", "yes", false, "\"yes\" is not a valid ISO boolean."},
        TValueCase{"bool", "2", false, "\"2\" is not a valid ISO boolean."},
        TValueCase{"bool", "", false, "\"\" is not a valid ISO boolean."},
        TValueCase{"int", "-2147483648", true, "-2147483648"}, TValueCase{"int", "+7", true, "7"},
        TValueCase{"int", "2147483648", false, "'2147483648' is not a valid integer value"},
        TValueCase{"int", "12a", false, "'12a' is not a valid integer value"},
        TValueCase{"int", " 1", false, "' 1' is not a valid integer value"},
        TValueCase{"int", "", false, "'' is not a valid integer value"},
        TValueCase{"int", "0x10", false, "'0x10' is not a valid integer value"},
        TValueCase{"int", "+-5", false, "'+-5' is not a valid integer value"},
        TValueCase{"int", "+", false, "'+' is not a valid integer value"},
        TValueCase{"int64", "+-5", false, "'+-5' is not a valid integer value"},
        TValueCase{"int64", "-9223372036854775808", true, "-9223372036854775808"},
        TValueCase{"int64", "9223372036854775808", false, "'9223372036854775808' is not a valid integer value"},
        TValueCase{"uint64", "18446744073709551615", true, "18446744073709551615"},
        TValueCase{"uint64", "18446744073709551616", false, "'18446744073709551616' is not a valid integer value"},
        TValueCase{"uint64", "-1", false, "'-1' is not a valid integer value"},
        TValueCase{"date", "2023-12-31", true, "2023-12-31"}, TValueCase{"date", "20240229", true, "2024-02-29"},
        TValueCase{"date", "2023-12-31Z", true, "2023-12-31"},
        TValueCase{"date", "2023-12-31+02:00", true, "2023-12-31"},
        TValueCase{"date", "2023-02-30", false, "\"2023-02-30\" is not a valid ISO date."},
        TValueCase{"date", "0001-01-01", true, "0001-01-01"},
        TValueCase{"date", "0000-01-01", false, "\"0000-01-01\" is not a valid ISO date."},
        TValueCase{"date", "00000229", false, "\"00000229\" is not a valid ISO date."},
        TValueCase{"date", "2023-2-3", false, "\"2023-2-3\" is not a valid ISO date."},
        TValueCase{"date", "2023-12-31 10:00", false, "\"2023-12-31 10:00\" is not a valid ISO date."},
        TValueCase{"date", "", false, "\"\" is not a valid ISO date."}));

// Runs Body on a thread whose stack holds StackBytes, and waits for it.
void RunOnStackOf(size_t StackBytes, const std::function<void()>& Body) {
  // The stack size is set through thread attributes, which can be destroyed once the thread has
  // been created.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, StackBytes), 0);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create needs; Body is
  // passed through the void pointer.
  const auto run = [](void* Argument) -> void* {
    (*static_cast<const std::function<void()>*>(Argument))();
    return nullptr;
  };
  const int created = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&Body));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  // Joining before returning keeps Body and everything it captures alive while the thread runs.
  pthread_join(thread, nullptr);
}

TEST(StreamingTest, ReadStringOfDeeplyNestedValueKeepsTheStackAndRefusesTheElements) {
  // A request body of a few MiB can nest a million levels: loading and reading must not
  // recurse per level. On a stack of 512 KiB, 100,000 levels leave less than 6 bytes a
  // level, which no recursive walk fits in.
  constexpr size_t Depth = 100000;
  // Each level adds seven characters, so the body is about 700,000 bytes, all reserved up front.
  std::string nested;
  nested.reserve(Depth * 7 + 16);
  for (size_t i = 0; i < Depth; ++i)
    nested += "<a>";
  nested += "x";
  for (size_t i = 0; i < Depth; ++i)
    nested += "</a>";
  const std::string document = Envelope("<v>" + nested + "</v>");
  std::string failure;
  RunOnStackOf(512 * 1024, [&] {
    TCommandReader reader(document);
    reader.Load();
    try {
      reader.ReadString("v");
    } catch (const EStreamError& E) {
      failure = E.what();
    }
  });
  // The read fails because v holds an element, and the failure must arrive as a stream error on
  // the small stack.
  EXPECT_EQ(failure, "Node \"v\" holds elements, not a value");
}

TEST(StreamingTest, EnvelopeCommandMatchesIdentifiersExactly) {
  const struct {
    std::string Document;
    TXMLCommand Expected;
  } cases[] = {
      {Envelope("", "XmlGetConnections"), XmlGetConnections},
      {Envelope("", "xmlgetconnections"), XmlInvalidCommand},
      {Envelope("", ""), XmlInvalidCommand},
      {Bom + "<root><status/></root>", XmlInvalidCommand},
  };
  for (const auto& c : cases) {
    TCommandReader reader(c.Document);
    reader.Load();
    EXPECT_EQ(reader.Command(), c.Expected) << c.Document;
  }
}

TEST(StreamingTest, EnvelopeStatusAndMessageAreRead) {
  TCommandReader reader(
      Envelope("", "XmlResetUsage", "<status><value>0</value><message>Bad\nthing</message></status>"));
  reader.Load();
  EXPECT_FALSE(reader.Status());
  // The message's lone LF reads back as CR LF, as in any string.
  EXPECT_EQ(reader.Message(), "Bad\r\nthing");
}

TEST(StreamingTest, StructuralErrorsRaiseTheirTexts) {
  const struct {
    std::string Document;
    std::string Message;
  } cases[] = {
      {"", "XML stream is empty"},
      {Bom + "<Root><status/></Root>", "Invalid root node"},
      {"<?xml version=\"1.0\"?>", "Invalid root node"},
      {"   ", "Invalid root node"},
      {Bom + "<root><command>XmlResetUsage</command></root>", "Node \"status\" is not found"},
  };
  for (const auto& c : cases) {
    TCommandReader reader(c.Document);
    try {
      reader.Load();
      FAIL() << "loaded " << c.Document;
    } catch (const EStreamError& error) {
      EXPECT_EQ(error.Message(), c.Message);
    }
  }
}

TEST(StreamingTest, MalformedXmlRaisesParserError) {
  // An element left open is a parser error, not a stream error.
  TCommandReader reader(std::string("<root><status></root>"));
  EXPECT_THROW(reader.Load(), EXmlParseError);
}

TEST(StreamingTest, LoadAcceptsDeclarationAndIgnoresWhatFollowsTheRoot) {
  // A declaration, a comment and an attribute holding '>' may come before the payload, and text
  // after the closing root tag is ignored.
  const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><root a=\"x>y\"><v>5</v>"
                               "<status><value>1</value></status></root>trailing <garbage & stuff";
  TCommandReader reader(document);
  reader.Load();
  EXPECT_TRUE(reader.Status());
  EXPECT_EQ(reader.ReadInteger("v"), 5);
}

TEST(StreamingTest, FirstOfTwoSameNamedElementsWins) {
  TCommandReader reader(Envelope("<v>1</v><v>2</v>"));
  reader.Load();
  EXPECT_EQ(reader.ReadInteger("v"), 1);
}

TEST(StreamingTest, ListsAreReadByPosition) {
  const std::string saved = SaveEnvelope([](TCommandWriter& writer) {
    // Each guard restores the cursor to the list at the end of its scope, so every item opens as a
    // sibling under process.
    writer.OpenNode("process");
    for (int pid : {4, 8, 15}) {
      TXMLBaseIO::TPushedNode pushed(writer);
      writer.OpenNode("item");
      writer.WriteInteger("pid", pid);
    }
  });
  TCommandReader reader(saved);
  reader.Load();
  reader.SelectNode("process");
  ASSERT_EQ(reader.ChildCount(), 3u);
  std::vector<int> pids;
  // Guarding each step returns the cursor to process before the next SelectChild, which counts
  // children of the current node.
  for (size_t i = 0; i < reader.ChildCount(); ++i) {
    TXMLBaseIO::TPushedNode pushed(reader);
    reader.SelectChild(static_cast<int64_t>(i));
    pids.push_back(reader.ReadInteger("pid"));
  }
  EXPECT_EQ(pids, (std::vector<int>{4, 8, 15}));
  // An index past the last child and a negative index both fail, with the index in the not-found
  // message.
  for (int64_t bad : {int64_t{3}, int64_t{-1}}) {
    try {
      reader.SelectChild(bad);
      FAIL();
    } catch (const EStreamError& error) {
      EXPECT_EQ(error.Message(), "Node \"" + std::to_string(bad) + "\" is not found");
    }
  }
  EXPECT_THROW(reader.SelectNode("missing"), EStreamError);
}

TEST(StreamingTest, ChildrenAreFoundInAnyOrderAndUnderEveryParent) {
  const std::string saved = SaveEnvelope([](TCommandWriter& writer) {
    for (const char* list : {"a", "b"}) {
      TXMLBaseIO::TPushedNode pushedList(writer);
      writer.OpenNode(list);
      for (int value = 0; value < 4; ++value) {
        TXMLBaseIO::TPushedNode pushedItem(writer);
        writer.OpenNode("item");
        writer.WriteInteger("v", (*list == 'a' ? 10 : 20) + value);
      }
    }
  });
  TCommandReader reader(saved);
  reader.Load();
  const auto readChild = [&reader](const char* List, int64_t Index) {
    TXMLBaseIO::TPushedNode pushed(reader);
    reader.SelectNode(List);
    reader.SelectChild(Index);
    return reader.ReadInteger("v");
  };
  const struct {
    const char* List;
    int64_t Index;
    int Expected;
  } steps[] = {{"a", 2, 12}, {"a", 3, 13}, {"a", 0, 10}, {"b", 1, 21}, {"a", 1, 11}, {"b", 3, 23}, {"b", 3, 23}};
  for (const auto& step : steps)
    EXPECT_EQ(readChild(step.List, step.Index), step.Expected) << step.List << step.Index;
}

TEST(StreamingTest, ValueTextIsItsTextAndCDataWhileAnElementInsideMakesItNoValue) {
  // Plain text and CDATA join into one value, with the CDATA content taken literally; n mixes text
  // with a child element.
  TCommandReader reader(Envelope("<v>ab<![CDATA[<d>]]>c</v><n>1<a>2</a></n>"));
  reader.Load();
  EXPECT_EQ(reader.ReadString("v"), "ab<d>c");
  // "<ctrl-type><a>1</a></ctrl-type>" is no control type, whatever its text reads as.
  const std::vector<std::pair<const char*, std::function<void()>>> readers = {
      {"bool", [&] { (void)reader.ReadBool("n"); }},      {"int", [&] { (void)reader.ReadInteger("n"); }},
      {"int64", [&] { (void)reader.ReadInt64("n"); }},    {"uint64", [&] { (void)reader.ReadUInt64("n"); }},
      {"date", [&] { (void)reader.ReadDate("n"); }},      {"string", [&] { (void)reader.ReadString("n"); }},
      {"text", [&] { (void)reader.ReadValidText("n"); }},
  };
  for (const auto& [kind, read] : readers) {
    try {
      read();
      ADD_FAILURE() << kind << " read a value";
    } catch (const EStreamError& E) {
      EXPECT_STREQ(E.what(), "Node \"n\" holds elements, not a value") << kind;
    }
  }
}

// A reference to no character would cut a value short ("/opt/x&#0;y" read as "/opt/x")
// or make bytes that are no UTF-8; references to control characters are what writers
// make of them, and text that only looks like a reference stays text.
TEST(StreamingTest, ReferenceToNoCharacterMakesTheDocumentMalformed) {
  // Decimal and hex references to zero, surrogate halves, values past the last code point and
  // overflowing digits are refused. Control characters and the code points next to the surrogates
  // and at the top read as their UTF-8 bytes, while CDATA, an escaped ampersand and incomplete
  // references stay literal text.
  const struct {
    std::string Value;
    std::string Refused; // the reference named by the failure; empty when the value reads
    std::string Read;
  } cases[] = {
      {"/opt/x&#0;y", "&#0;", ""},      {"a&#x0000;", "&#x0000;", ""},
      {"&#xD800;", "&#xD800;", ""},     {"&#xdfff;", "&#xdfff;", ""},
      {"&#x110000;", "&#x110000;", ""}, {"&#99999999999999999999999;", "&#99999999999999999999999;", ""},
      {"&#1;&#x1F;", "", "\x01\x1F"},   {"&#xD7FF;&#xE000;&#x10FFFF;", "", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"<![CDATA[&#0;]]>", "", "&#0;"}, {"&amp;#0;", "", "&#0;"},
      {"&#x;&#12", "", "&#x;&#12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // The same reference inside a comment before v must be accepted, so only references in
    // character data are checked.
    const std::string document = Envelope("<!-- &#0; --><v>" + c.Value + "</v>");
    TCommandReader reader(document);
    if (c.Refused.empty()) {
      reader.Load();
      EXPECT_EQ(reader.ReadString("v"), c.Read);
      continue;
    }
    try {
      reader.Load();
      ADD_FAILURE() << "loaded";
    } catch (const EXmlParseError& E) {
      // The offset is that of the refused reference in the whole document; searching from the
      // opening v tag skips the copy in the comment.
      const size_t offset = document.find(c.Refused, document.find("<v>")); // not the comment's
      EXPECT_EQ(std::string(E.what()),
                "Invalid character reference " + c.Refused + " at offset " + std::to_string(offset));
    }
  }
}

TEST(StreamingTest, DocumentsAreUtf8AndReadValidTextRefusesTextThatIsNone) {
  const struct {
    std::string Value;
    bool Valid;
  } cases[] = {
      {"/opt/caf\xC3\xA9/\xF0\x9F\x98\x80", true},
      {"", true},
      {"\xFF\xFE\xC0\xAF", false},
      {"/opt/\xC0\xAF", false},     // an overlong "/"
      {"/opt/\xED\xA0\x80", false}, // half of a surrogate pair
      {"/opt/\xF4\x90\x80\x80", false},
      {"/opt/\xC3", false},
  };
  // ReadString returns each value's bytes unchanged, while ReadValidText raises EConvertError for
  // every invalid case.
  for (const auto& c : cases) {
    TCommandReader reader(Envelope("<v>" + c.Value + "</v>"));
    reader.Load();
    EXPECT_EQ(reader.ReadString("v"), c.Value) << "the lenient reader reads bytes as they are";
    if (c.Valid) {
      EXPECT_EQ(reader.ReadValidText("v"), c.Value);
      continue;
    }
    try {
      (void)reader.ReadValidText("v");
      ADD_FAILURE() << "accepted " << c.Value;
    } catch (const EConvertError& E) {
      EXPECT_STREQ(E.what(), "Node \"v\" holds text that is not valid UTF-8");
    }
  }

  // A document in UTF-16 would hide its references from the check: it is no document here.
  std::string utf16 = "\xFF\xFE";
  // Following each ASCII character with a zero byte after the FF FE mark builds the same document
  // in UTF-16LE.
  for (const char c : std::string("<root><v>x&#0;y</v><status/></root>"))
    utf16 += std::string{c, '\0'};
  TCommandReader reader(utf16);
  EXPECT_THROW(reader.Load(), EXmlParseError);
}

TEST(StreamingTest, FinishRaisesOnUnbalancedPush) {
  std::string stream;
  TXMLWriter writer(stream);
  // One PushNode without a PopNode leaves the stack non-empty, which Finish reports.
  writer.PushNode();
  try {
    writer.Finish();
    FAIL();
  } catch (const EStreamError& error) {
    EXPECT_EQ(error.Message(), "Non-empty XML stack");
  }
}

TEST(StreamingTest, ClearStartsANewDocumentOnAnEmptyStream) {
  std::string stream;
  TCommandWriter writer(stream);
  writer.WriteInteger("old", 1);
  writer.Save();
  // Clear empties the stream and the writer's state, so the next Save writes a fresh document that
  // starts with the BOM and lacks the earlier payload.
  writer.Clear();
  EXPECT_TRUE(stream.empty());
  writer.SetCommand(XmlResetUsage);
  writer.Save();
  EXPECT_EQ(stream.find("old"), std::string::npos);
  EXPECT_EQ(stream.rfind(Bom, 0), 0u);
}

TEST(StreamingTest, EveryCommandNameRoundTrips) {
  // Every command maps to its name and back, and the count pins the set at 20 commands.
  for (const TXMLCommand command : AllXmlCommands) {
    EXPECT_EQ(XmlCommandFromName(XmlCommandName(command)), command);
  }
  EXPECT_EQ(AllXmlCommands.size(), 20u);
}

// The writer makes its text as it goes; documents built as a tree by pugixml and saved in
// the same form are what every console reads. One script drives both.
class TTreeReference {
public:
  // The cursor starts at root, mirroring the writer's.
  TTreeReference() { FCurrent = FDocument.append_child("root"); }
  void Value(const char* Name, std::string_view Text) {
    pugi::xml_node node = FCurrent.append_child(Name);
    // Empty text adds no text node, so the element saves self-closed like the writer's empty
    // values.
    if (!Text.empty()) node.append_child(pugi::node_pcdata).set_value(Text.data(), Text.size());
  }
  void Open(const char* Name) { FCurrent = FCurrent.append_child(Name); }
  // Push and Pop mirror PushNode and the TPushedNode destructor.
  void Push() { FStack.push_back(FCurrent); }
  void Pop() {
    FCurrent = FStack.back();
    FStack.pop_back();
  }
  std::string Saved() {
    std::ostringstream text;
    // Raw formatting with a BOM and no declaration gives the writer's wire form.
    FDocument.save(text, "", pugi::format_raw | pugi::format_write_bom | pugi::format_no_declaration,
                   pugi::encoding_utf8);
    return text.str();
  }

private:
  pugi::xml_document FDocument;
  pugi::xml_node FCurrent;
  std::vector<pugi::xml_node> FStack;
};

// Line breaks as the writer's callers see them: every one CR LF.
std::string CrLf(std::string_view Text) {
  // Turns each CR LF pair, lone CR and lone LF into a single CR LF, so the tree gets the text the
  // writer prints; for example, x CR CR LF y becomes x, CR LF, CR LF, y.
  std::string result;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\r' || Text[i] == '\n') {
      result += "\r\n";
      if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    } else {
      result += Text[i];
    }
  }
  return result;
}

TEST(StreamingTest, WriterSavesExactlyWhatATreeSavesForEveryCharacter) {
  std::string stream;
  TXMLWriter writer(stream);
  TTreeReference reference;
  auto value = [&](const char* Name, const std::string& Text) {
    writer.WriteString(Name, Text);
    reference.Value(Name, CrLf(Text));
  };
  // Every byte value, alone and between letters, checks the writer's handling of control
  // characters, markup and non-ASCII bytes against the tree's.
  for (int c = 0; c < 256; ++c) {
    const std::string character(1, static_cast<char>(c));
    value("c", "a" + character + "b");
    value("d", character);
  }
  // Edge texts: empty, a space, each line-break order, entity-like text, quotes, a tab, an
  // embedded NUL and invalid UTF-8.
  for (const std::string& text :
       std::vector<std::string>{"", " ", "\r", "\n", "\r\n", "\n\r", "x\r\r\ny", "a&amp;<b>\"'", "tab\there",
                                std::string("be\0fore", 7), "\xC3\xA4\xE2\x82\xAC invalid \xFF\xFE"})
    value("t", text);
  {
    TXMLBaseIO::TPushedNode pushed(writer);
    reference.Push();
    writer.OpenNode("list");
    reference.Open("list");
    for (int i = 0; i < 3; ++i) {
      TXMLBaseIO::TPushedNode item(writer);
      reference.Push();
      writer.OpenNode("item");
      reference.Open("item");
      if (i != 1) { // the second item without values
        writer.OpenNode("deeper");
        reference.Open("deeper");
        writer.WriteInt64("n", std::numeric_limits<int64_t>::min());
        reference.Value("n", std::to_string(std::numeric_limits<int64_t>::min()));
      }
      // The reference pops here to match the item guard's destructor at the end of the loop body.
      reference.Pop();
    }
    // After the list guard ends, the writer's cursor is back at the root.
    writer.WriteUInt64("after", std::numeric_limits<uint64_t>::max());
    reference.Value("after", std::to_string(std::numeric_limits<uint64_t>::max()));
    reference.Pop();
  }
  // An element that is opened but never written into saves as an empty element.
  writer.OpenNode("empty");
  reference.Open("empty");
  writer.Save();
  EXPECT_EQ(stream, reference.Saved());
}

TEST(StreamingTest, WritingUnderAnElementAlreadyLeftRaises) {
  std::string stream;
  TXMLWriter writer(stream);
  writer.OpenNode("a");
  writer.PushNode();
  writer.SelectRoot();
  // The text already appended closes a, so after PopNode the cursor names an element the writer
  // can no longer write under, and the next write raises.
  writer.WriteBool("b", true); // leaves "a"
  writer.PopNode();
  EXPECT_THROW(writer.WriteBool("c", true), Exception);
}

} // namespace
