/*
 * Encodes each text at once through one QStringEncoder and hands the bytes straight to the device,
 * raising when fewer bytes go through than were given.
 */
#include "Reporting.StreamWriter.h"

#include <QFileDevice>

#include "Reporting.Base.h"

namespace {

constexpr char16_t ByteOrderMarkChar = u'\uFEFF';
constexpr QStringView LineBreak = u"\r\n";

} // namespace

TStreamWriter::TStreamWriter(QIODevice& Output, QStringConverter::Encoding Encoding, TByteOrderMark ByteOrderMark)
    : FOutput(Output), FEncoder(Encoding) {
  // The mark is encoded like any text, so its bytes follow the chosen encoding; a device already
  // past position 0 gets none.
  if (ByteOrderMark == bomAtStart && FOutput.pos() == 0) Write(QStringView(&ByteOrderMarkChar, 1));
}

void TStreamWriter::Write(QStringView Text) {
  if (Text.isEmpty()) return;
  WriteBytes(FEncoder.encode(Text));
}

void TStreamWriter::WriteLine(QStringView Text) {
  Write(Text);
  Write(LineBreak);
}

void TStreamWriter::Flush() {
  // Devices other than files have nothing buffered here, so for them Flush does nothing.
  auto* File = qobject_cast<QFileDevice*>(&FOutput);
  if (File != nullptr && !File->flush()) throw EReportWriteError(File->errorString().toStdString());
}

void TStreamWriter::WriteBytes(const QByteArray& Bytes) {
  // Qt reports a failed write as a value (-1, or fewer bytes than given), not by raising.
  if (FOutput.write(Bytes) != Bytes.size()) throw EReportWriteError(FOutput.errorString().toStdString());
}
