#pragma once

#include "GUI.Base.Dialog.h"

class QLabel;
class QPushButton;
class TLinkLabel;

// The year the program was built (UTC; the source date's year in reproducible builds).
int BuildYear();

// The product, its version and the maker's notice of rights, with links to the web site
// and to the maker.
class TfmAbout final : public TfmBaseDialog {
public:
  explicit TfmAbout(QWidget* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TfmAbout)

  QLabel* lbProductName() const { return FProductName; }
  QLabel* lbVerInfo() const { return FVerInfo; }
  QLabel* lbLegal() const { return FLegal; }
  TLinkLabel* lbWebSite() const { return FWebSite; }
  TLinkLabel* lbContact() const { return FContact; }
  QPushButton* btnOK() const { return FOK; }

  // OK is also the cancel button: Esc closes with the result OK.
  void reject() override;

private:
  void ShowVersion();

  QLabel* FProductName;
  QLabel* FVerInfo;
  QLabel* FLegal;
  TLinkLabel* FWebSite;
  TLinkLabel* FContact;
  QPushButton* FOK;
};
