#pragma once

#include "GUI.Desktop.h"

#include <QList>
#include <QString>
#include <QStringList>

// Answers the console's message boxes while it lives, instead of showing them, and keeps
// what each said. Confirmations get Answer.
class TRecordedMessages final {
public:
  struct TShown {
    TMessageKind Kind;
    QString Caption;
    QString Text;
  };

  explicit TRecordedMessages(bool Answer = true) {
    TDialogMessage::SetHandler([this, Answer](TMessageKind Kind, const QString& Caption, const QString& Text) {
      FShown.append({Kind, Caption, Text});
      return Answer;
    });
  }
  ~TRecordedMessages() { TDialogMessage::SetHandler({}); }
  TRecordedMessages(const TRecordedMessages&) = delete;
  TRecordedMessages& operator=(const TRecordedMessages&) = delete;

  const QList<TShown>& Shown() const { return FShown; }
  QStringList Texts() const {
    QStringList texts;
    for (const TShown& shown : FShown)
      texts.append(shown.Text);
    return texts;
  }
  void Clear() { FShown.clear(); }

private:
  QList<TShown> FShown;
};
