// The operator's external commands: every value reaches the started program as exactly
// one argument, byte for byte, through a recorder program built with the tests; web
// addresses get their values percent-encoded; bad templates start nothing.
#include "GUI.ExternalCommand.h"

#include "Support/TempFolder.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Upper bound, in milliseconds, that Record waits for the recorder's output file before the
// expectation fails.
constexpr int WaitMs = 10000;

// Builds the object the templates read: {ProcessID} resolves to 4242, {Description} and {FileName}
// to the given texts, so each test picks its value through Description.
std::unique_ptr<TNodeProcess> Process(const QString& Description, const QString& FileName = u"/usr/bin/tool"_qs) {
  return std::make_unique<TNodeProcess>(nullptr, TProcessIdentity{7, 4242, false, FileName, Description});
}

// Binary mode keeps NUL separators and UTF-8 bytes unchanged; a file that cannot be opened yields
// an empty string.
std::string ReadWhole(const std::filesystem::path& Path) {
  std::ifstream file(Path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A template that runs the recorder with its output file and then Rest.
QString RecorderTemplate(const std::filesystem::path& Output, const QString& Rest) {
  // Both paths are single-quoted so a space in either stays inside one word.
  return u"'"_qs + QString::fromUtf8(QV_ARGUMENT_RECORDER) + u"' '"_qs + QString::fromStdString(Output.string()) +
         u"' "_qs + Rest;
}

class ExternalCommandTest : public testing::Test {
protected:
  // Runs Template for Object and gives the recorder's arguments, NUL-separated.
  template <typename TObject> std::string Record(const QString& Rest, const TObject& Object) {
    // A new file name per call keeps the wait below from being met by an earlier run's output.
    const std::filesystem::path output = Folder.Path() / ("run" + std::to_string(++FRuns));
    RunExternalCommand(ResolveExternalCommand(RecorderTemplate(output, Rest), Object), [](const QString&) {});
    // The program runs on its own, and its output file appearing shows it has written its
    // arguments.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(output); }, WaitMs));
    // The recorder lists its open file descriptors, one per line, in a companion file named after
    // the output.
    LastDescriptors = ReadWhole(output.string() + ".fds");
    return ReadWhole(output);
  }
  // True once any run has written into this test's folder, which shows a recorder was started.
  bool RecorderRan() const { return !std::filesystem::is_empty(Folder.Path()); }

  qvtest::TempFolder Folder;
  std::string LastDescriptors;

private:
  int FRuns = 0;
};

// Every argument, the last included, ends with a NUL, so an empty argument reads as a lone NUL and
// differs from no argument.
std::string Nul(std::initializer_list<std::string> Arguments) {
  std::string text;
  for (const std::string& argument : Arguments)
    text += argument + '\0';
  return text;
}

} // namespace

TEST_F(ExternalCommandTest, EveryValueIsExactlyOneArgumentAndNoDescriptorLeaks) {
  // Shell quoting, substitution, separators, a glob, a newline, a leading dash, non-ASCII text and
  // the empty string must each arrive untouched, which holds only if no shell reads the line.
  const char* values[] = {"two words", "say \"hi\"",  "back\\", "back\\\"quote\\", "$(id)", "`id`", "a;b", "a|b",
                          "*",         "line\nbreak", "-rf",    "Grüße 日本",      ""};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const auto process = Process(QString::fromUtf8(value));
    EXPECT_EQ(Record(u"{Description}"_qs, *process), Nul({value}));
    // Only standard input, output and error are open in the started program.
    EXPECT_EQ(LastDescriptors, "0\n1\n2\n");
    // Quoted in the template, the quotes go with the placeholder; text around it stays in the word.
    EXPECT_EQ(Record(u"\"{Description}\" pre{description}post"_qs, *process),
              Nul({value, std::string("pre") + value + "post"}));
  }
}

TEST_F(ExternalCommandTest, TemplateWordsFollowQuotesAndBackslashes) {
  // Outside quotes a backslash escapes the next character, in double quotes it escapes the quote,
  // and in single quotes it stays, so '\n' gives two characters; $HOME, ; and | stay plain words,
  // and two placeholders in one word give 4242=ctRegular.
  const auto process = Process(u"x"_qs);
  EXPECT_EQ(Record(u"'a  b' \"c \\\" d\" e\\ f '\\n' {ProcessID}={CtrlType} $HOME ; |"_qs, *process),
            Nul({"a  b", "c \" d", "e f", "\\n", "4242=ctRegular", "$HOME", ";", "|"}));
}

TEST_F(ExternalCommandTest, BadTemplatesStartNothing) {
  const auto process = Process(u"bad"_qs + QChar(0) + u"value"_qs);
  struct TCase {
    QString Template;
    std::string Message;
  };
  // An unknown placeholder, a program word that is or contains a value, and a value holding the
  // NUL from Description must each throw; the recorder would write a or b only if it wrongly ran.
  const TCase cases[] = {
      {RecorderTemplate(Folder.Path() / "a", u"{FileName} {Nope}"_qs), "Value 'Nope' does not exist"},
      {u"{FileName} --help"_qs, "The program of an external command cannot come from a value: {FileName} --help"},
      {u"/usr/{FileName}x"_qs, "The program of an external command cannot come from a value: /usr/{FileName}x"},
      {u"{FileName}"_qs, "The program of an external command cannot come from a value: {FileName}"},
      {RecorderTemplate(Folder.Path() / "b", u"{Description}"_qs),
       "A value for an external command holds a null character: Description"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Template.toStdString());
    try {
      // The callback receives web addresses, so reaching it here fails the test.
      RunExternalCommand(ResolveExternalCommand(test.Template, *process), [](const QString&) { FAIL(); });
      ADD_FAILURE() << "no error";
    } catch (const Exception& Error) {
      EXPECT_EQ(Error.what(), test.Message);
    }
  }
  EXPECT_THROW(ResolveExternalCommand(u"x {Nope}"_qs, *process), EPropertyError);
  // Leaves a wrongly started recorder time to write its file before the folder is checked.
  QTest::qWait(200);
  EXPECT_FALSE(RecorderRan());
  // A missing absolute path and a bare name that finds no program both throw the system's message
  // for a missing file.
  for (const QString& missing : {u"/nonexistent/qv-program"_qs, u"qv-no-such-program"_qs}) {
    try {
      RunExternalCommand(ResolveExternalCommand(missing + u" {FileName}"_qs, *process), {});
      ADD_FAILURE() << "no error";
    } catch (const Exception& Error) {
      EXPECT_STREQ(Error.what(), "No such file or directory");
    }
  }
}

TEST_F(ExternalCommandTest, TwoObjectsRunTwiceAndAFailingRunReportsTheSystemsMessage) {
  const auto first = Process(u"one"_qs);
  const auto second = Process(u"two"_qs);
  EXPECT_EQ(Record(u"{Description}"_qs, *first), Nul({"one"}));
  EXPECT_EQ(Record(u"{Description}"_qs, *second), Nul({"two"}));
  const std::filesystem::path notProgram = Folder.Path() / "plain.txt";
  std::ofstream(notProgram) << "text";
  // Execute permission lets the attempt reach the exec itself, which rejects a text file with no
  // interpreter line.
  std::filesystem::permissions(notProgram, std::filesystem::perms::owner_all);
  try {
    RunExternalCommand(ResolveExternalCommand(QString::fromStdString(notProgram.string()), *first), {});
    ADD_FAILURE() << "no error";
  } catch (const Exception& Error) {
    EXPECT_STREQ(Error.what(), "Exec format error");
  }
}

TEST(ExternalCommandAddressTest, ValuesArriveEncodedAndTheKindFollowsTheTemplate) {
  struct TCase {
    const char* Value;
    const char* Encoded;
  };
  // Reserved characters, the percent sign, the space and each UTF-8 byte are percent-encoded, the
  // unreserved -._~ stay, and the template's own ? = & are kept.
  const TCase cases[] = {
      {"a&b=c", "a%26b%3Dc"}, {"x#frag", "x%23frag"},       {"q?r", "q%3Fr"}, {"a/b", "a%2Fb"}, {"100%", "100%25"},
      {"a b", "a%20b"},       {"Grüße", "Gr%C3%BC%C3%9Fe"}, {"-._~", "-._~"}};
  for (const TCase& test : cases) {
    const auto process = Process(QString::fromUtf8(test.Value));
    const TExternalCommand command =
        ResolveExternalCommand(u"https://example.org/find?q={Description}&x=1"_qs, *process);
    EXPECT_TRUE(command.IsWebAddress);
    EXPECT_EQ(command.Address.toStdString(), std::string("https://example.org/find?q=") + test.Encoded + "&x=1");
  }
  const auto process = Process(u"v"_qs);
  for (const QString& address :
       {u"http://h/{Description}"_qs, u"https://h/{Description}"_qs, u"file:///tmp/{Description}"_qs,
        u"mailto:{Description}@example.org"_qs, u"{Description}https://h/"_qs}) {
    SCOPED_TRACE(address.toStdString());
    const TExternalCommand command = ResolveExternalCommand(address, *process);
    EXPECT_TRUE(command.IsWebAddress);
    QString opened;
    // For a web address RunExternalCommand hands the resolved address to the callback instead of
    // starting a program.
    RunExternalCommand(command, [&](const QString& Address) { opened = Address; });
    EXPECT_EQ(opened, command.Address);
  }
  for (const QString& line : {u"/usr/bin/tool {Description}"_qs, u"tool https://h/{Description}"_qs,
                              u"x: {Description}"_qs /* a one-letter scheme is no address */}) {
    SCOPED_TRACE(line.toStdString());
    EXPECT_FALSE(ResolveExternalCommand(line, *process).IsWebAddress);
  }
  EXPECT_THROW(ResolveExternalCommand(u"{Description}"_qs, *process), Exception) << "a lone placeholder is a program";
}
