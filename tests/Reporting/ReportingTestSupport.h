#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QLocale>
#include <QString>

#include "Reporting.Base.h"
#include "Reporting.CSV.h"
#include "Reporting.HTML.h"

namespace qvtest {

// Pins the default locale (what QLocale() gives) for a test and restores the one before.
class ScopedLocale {
public:
  explicit ScopedLocale(const char* Name) { QLocale::setDefault(QLocale(QString::fromLatin1(Name))); }
  ~ScopedLocale() { QLocale::setDefault(FPrevious); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
  QLocale FPrevious;
};

// Sets the writers' unit variables for a test and restores them.
class ScopedReportSettings {
public:
  ScopedReportSettings(TCSVEncoding Encoding, QChar Separator, const QString& Title = QStringLiteral("Quorvane")) {
    CSVEncoding = Encoding;
    CSVSeparator = Separator;
    ReportTitle = Title;
  }
  ~ScopedReportSettings() {
    CSVEncoding = FEncoding;
    CSVSeparator = FSeparator;
    ReportTitle = FTitle;
  }
  ScopedReportSettings(const ScopedReportSettings&) = delete;
  ScopedReportSettings& operator=(const ScopedReportSettings&) = delete;

private:
  TCSVEncoding FEncoding = CSVEncoding;
  QChar FSeparator = CSVSeparator;
  QString FTitle = ReportTitle;
};

// A file of tests/Reporting/fixtures, written by hand, byte for byte.
inline QByteArray ReadFixture(const char* Name) {
  QFile File(QStringLiteral(QV_REPORTING_FIXTURES "/") + QString::fromLatin1(Name));
  if (!File.open(QIODevice::ReadOnly)) throw std::runtime_error("Cannot read fixture " + std::string(Name));
  return File.readAll();
}

// The bytes of a report written into memory: the writer, Body, Finish.
template <typename TWriter> QByteArray WriteReport(const std::function<void(IReportWriter&)>& Body) {
  QBuffer Output;
  Output.open(QIODevice::WriteOnly);
  {
    TWriter Writer(Output);
    Body(Writer);
    Writer.Finish();
  }
  return Output.data();
}

// One row of text values.
inline void AddRow(IReportWriter& Writer, const QStringList& Values) {
  Writer.NewRow();
  for (const QString& Value : Values)
    Writer.AddValue(Value);
  Writer.EndRow();
}

// A device in memory that refuses every write of a text holding Poison (in UTF-8),
// and accepts no more than Capacity bytes in all: a write past it falls short.
class RefusingDevice : public QIODevice {
public:
  explicit RefusingDevice(QByteArray Poison, qint64 Capacity = -1) : FPoison(std::move(Poison)), FCapacity(Capacity) {
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  }
  const QByteArray& Data() const { return FData; }
  static QString RefusalText() { return QStringLiteral("The device refuses this text"); }
  static QString FullText() { return QStringLiteral("The device is full"); }

protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* Data, qint64 Size) override {
    const QByteArray Bytes(Data, Size);
    if (!FPoison.isEmpty() && Bytes.contains(FPoison)) {
      setErrorString(RefusalText());
      return -1;
    }
    qint64 Accepted = Size;
    if (FCapacity >= 0) Accepted = std::min(Size, FCapacity - FData.size());
    if (Accepted < Size) setErrorString(FullText());
    if (Accepted <= 0) return -1;
    FData.append(Data, Accepted);
    return Accepted;
  }

private:
  QByteArray FPoison;
  qint64 FCapacity;
  QByteArray FData;
};

} // namespace qvtest
