#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Qt texts in GoogleTest's messages, as text rather than bytes.
inline void PrintTo(const QString& Text, std::ostream* Stream) { *Stream << '"' << Text.toStdString() << '"'; }
inline void PrintTo(const QStringList& Texts, std::ostream* Stream) {
  *Stream << '{' << Texts.join(", ").toStdString() << '}';
}
