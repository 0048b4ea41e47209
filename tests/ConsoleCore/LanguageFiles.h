#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qvtest {

// The language files of the built-in table, in the order of its sections.
inline const QStringList& LanguageFileNames() {
  static const QStringList names{"en", "ru", "ja", "de", "fr",    "pt", "it", "pl",
                                 "cs", "sk", "nl", "es", "zh_CN", "da", "nb", "zh_TW"};
  return names;
}

inline QString LanguageFilePath(const QString& Name) {
  return QStringLiteral(QV_LANGUAGE_DIR "/") + Name + QStringLiteral(".ini");
}

// Language files a test writes into a folder of its own.
class TLanguageFileFolder {
public:
  QString Write(const QString& Name, const QByteArray& Text) {
    const QString path = FFolder.filePath(Name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(Text) != Text.size()) return {};
    return path;
  }

private:
  QTemporaryDir FFolder;
};

} // namespace qvtest
