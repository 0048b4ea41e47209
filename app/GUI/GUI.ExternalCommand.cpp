/*
 * Turns an external command template into either a percent-encoded address or a list of program
 * arguments, then hands the result off. ResolveExternalCommand first looks up every placeholder's
 * value, so an unknown name raises before anything is built. It then tests the template, with its
 * placeholders removed, for an address scheme, and fills either the whole template (address) or
 * each word split from it (command line). Filling scans only the text it is given, and splitting
 * happens before filling, so a value can never add placeholders or word breaks. RunExternalCommand
 * passes the address to the caller's function or starts the arguments detached.
 */
#include "GUI.ExternalCommand.h"

#include "Common.Lang.h"
#include "Common.UIFormat.h"
#include "GUI.DetachedProcess.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

namespace {

constexpr QStringView UnknownProperty = u"Value '%s' does not exist";
constexpr QStringView ProgramFromValue = u"The program of an external command cannot come from a value: %s";
constexpr QStringView NullInValue = u"A value for an external command holds a null character: %s";

const QRegularExpression& Placeholder() {
  // The lazy "+?" makes "{a}{b}" two placeholders, a and b, rather than one named "a}{b"; ".+"
  // needs at least one character, so "{}" stays plain text.
  static const QRegularExpression expression(QStringLiteral("\\{(.+?)\\}"));
  return expression;
}

// Each placeholder's name by its value, every name checked first.
QHash<QString, QString> ReadValues(const QString& Template, const TPropertyLookup& Lookup) {
  QHash<QString, QString> values;
  for (const QRegularExpressionMatch& match : Placeholder().globalMatch(Template)) {
    const QString name = match.captured(1);
    // A repeated name is looked up once: "{Name} {Name}" calls Lookup a single time.
    if (values.contains(name)) continue;
    const std::optional<QString> value = Lookup(name);
    if (!value) throw EPropertyError(Format(Translate(UnknownProperty), {name}).toStdString());
    values.insert(name, *value);
  }
  return values;
}

// Text with every placeholder replaced by Encode(its value), in one pass: what a value
// brings in is never searched again.
QString Fill(const QString& Text, const QHash<QString, QString>& Values,
             const std::function<QString(const QString& Name, const QString& Value)>& Encode) {
  QString result;
  qsizetype done = 0;
  for (const QRegularExpressionMatch& match : Placeholder().globalMatch(Text)) {
    // Text between matches is copied as it is; done marks the end of the last match, and the tail
    // after the final match is added after the loop.
    result += QStringView(Text).mid(done, match.capturedStart() - done);
    const QString name = match.captured(1);
    result += Encode(name, Values.value(name));
    done = match.capturedEnd();
  }
  result += QStringView(Text).mid(done);
  return result;
}

bool IsWebAddressTemplate(const QString& Template) {
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
  QString bare = Template;
  bare.remove(Placeholder());
  return scheme.match(bare).hasMatch();
}

bool IsBlank(QChar Char) { return Char == u' ' || Char == u'\t' || Char == u'\n' || Char == u'\r'; }

// The words of a command line. Quotes group and are dropped; a backslash outside single
// quotes keeps the next character as it is; an open quote runs to the end.
QStringList SplitWords(const QString& Line) {
  QStringList words;
  QString word;
  bool inWord = false;
  for (qsizetype i = 0; i < Line.size(); ++i) {
    const QChar c = Line[i];
    if (IsBlank(c)) {
      // std::exchange appends the finished word and leaves word empty for the next one; runs of
      // blanks add nothing.
      if (inWord) words.append(std::exchange(word, QString()));
      inWord = false;
      continue;
    }
    // A word starts at any non-blank, quotes included, so '' gives one empty word.
    inWord = true;
    if (c == u'\'') {
      // Single quotes keep everything literally, backslashes too; the loop stops on the closing
      // quote, which the outer ++i then skips.
      for (++i; i < Line.size() && Line[i] != u'\''; ++i)
        word += Line[i];
    } else if (c == u'"') {
      for (++i; i < Line.size() && Line[i] != u'"'; ++i) {
        // Inside double quotes a backslash takes the next character, even a quote: "a\"b" gives
        // a"b.
        if (Line[i] == u'\\' && i + 1 < Line.size()) ++i;
        word += Line[i];
      }
    } else if (c == u'\\' && i + 1 < Line.size()) {
      word += Line[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.append(word);
  return words;
}

} // namespace

TExternalCommand ResolveExternalCommand(const QString& Template, const TPropertyLookup& Lookup) {
  const QHash<QString, QString> values = ReadValues(Template, Lookup);
  TExternalCommand command;
  if (IsWebAddressTemplate(Template)) {
    command.IsWebAddress = true;
    command.Address = Fill(Template, values, [](const QString&, const QString& Value) {
      // toPercentEncoding leaves only unreserved characters, so a value's '/', '?' or '&' cannot
      // change how the address is structured.
      return QString::fromLatin1(QUrl::toPercentEncoding(Value));
    });
    return command;
  }
  const QStringList words = SplitWords(Template);
  // Any placeholder in the first word is rejected, for example "{Path}" or "/bin/{Tool}", so the
  // program always comes from the template itself.
  if (!words.isEmpty() && Placeholder().match(words.front()).hasMatch())
    throw Exception(Format(Translate(ProgramFromValue), {Template}).toStdString());
  for (const QString& word : words)
    command.Arguments.append(Fill(word, values, [](const QString& Name, const QString& Value) {
      // execve would end the argument there, silently.
      if (Value.contains(QChar(0))) throw Exception(Format(Translate(NullInValue), {Name}).toStdString());
      return Value;
    }));
  return command;
}

void RunExternalCommand(const TExternalCommand& Command, const std::function<void(const QString&)>& OpenAddress) {
  if (Command.IsWebAddress)
    OpenAddress(Command.Address);
  else
    StartDetached(Command.Arguments);
}
