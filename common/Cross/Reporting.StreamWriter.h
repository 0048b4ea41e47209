#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QStringConverter>
#include <QStringView>

// The text writer under every report writer: encodes text, ends lines with CR LF and
// hands every call to the device at once, so that the device's position always counts
// everything written. Each write is checked: one that fails or falls short raises
// EReportWriteError with the device's message. The device is not owned.
class TStreamWriter {
public:
  enum TByteOrderMark { bomNone, bomAtStart };

  // With bomAtStart the encoding's byte-order mark is written first when the device
  // is at position 0.
  TStreamWriter(QIODevice& Output, QStringConverter::Encoding Encoding, TByteOrderMark ByteOrderMark);
  TStreamWriter(const TStreamWriter&) = delete;
  TStreamWriter& operator=(const TStreamWriter&) = delete;

  void Write(QStringView Text);
  // Text, then CR LF.
  void WriteLine(QStringView Text = {});
  // Whether the device holds at least one byte (a byte-order mark counts).
  bool HoldsBytes() const { return FOutput.pos() > 0; }
  // Pushes what a file device still buffers to the file; raises when that fails.
  void Flush();

private:
  void WriteBytes(const QByteArray& Bytes);

  QIODevice& FOutput;
  QStringEncoder FEncoder;
};
