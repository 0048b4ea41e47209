/*
 * Builds the about dialog: a logo beside a bold maker-and-product line, the version line, the
 * wrapped notice of rights and two link labels, with OK below on the right. The constructor
 * creates and lays out the widgets, then ShowVersion sets the title and the version texts. The
 * link labels get no action here, so they trigger nothing until BindAction is called on them.
 */
#include "GUI.About.h"

#include "Common.Lang.h"
#include "Common.Types.h"
#include "Common.UIFormat.h"
#include "GUI.About.LinkLabel.h"
#include "GUI.Images.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr auto ProductName = "Quorvane";
constexpr auto MakerName = "Orvindel";
constexpr int FirstYear = 2026; // the year the project began
constexpr int LogoSize = 64;
constexpr auto LegalText = "This program is protected by copyright law. Copying or distributing it, in whole or "
                           "in part, without the maker's permission is prohibited.";

} // namespace

// Reads the QV_BUILD_YEAR macro, so the year is fixed when the program is compiled rather than
// read from the clock.
int BuildYear() { return QV_BUILD_YEAR; }

TfmAbout::TfmAbout(QWidget* Parent)
    : TfmBaseDialog(Parent), FProductName(new QLabel(this)), FVerInfo(new QLabel(this)),
      FLegal(new QLabel(QString::fromUtf8(LegalText), this)),
      FWebSite(new TLinkLabel(QStringLiteral("Web-site"), this)),
      FContact(new TLinkLabel(QStringLiteral("Contact us"), this)), FOK(new QPushButton(QStringLiteral("OK"), this)) {
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("viLogo"));
  logo->setPixmap(DrawImage(QStringLiteral("Common\\logo"), LogoSize));
  logo->setAlignment(Qt::AlignTop);
  FProductName->setObjectName(QStringLiteral("lbProductName"));
  QFont bold = FProductName->font();
  bold.setBold(true);
  FProductName->setFont(bold);
  FVerInfo->setObjectName(QStringLiteral("lbVerInfo"));
  // Plain text, so the version string is never read as markup.
  FVerInfo->setTextFormat(Qt::PlainText);
  FLegal->setObjectName(QStringLiteral("lbLegal"));
  FLegal->setWordWrap(true);
  FLegal->setTextFormat(Qt::PlainText);
  FWebSite->setObjectName(QStringLiteral("lbWebSite"));
  FContact->setObjectName(QStringLiteral("lbContact"));
  FOK->setObjectName(QStringLiteral("btnOK"));
  // The default button, so Enter anywhere in the dialog presses OK.
  FOK->setDefault(true);
  connect(FOK, &QPushButton::clicked, this, &QDialog::accept);

  auto* text = new QVBoxLayout;
  text->addWidget(FProductName);
  text->addWidget(FVerInfo);
  text->addWidget(FLegal);
  auto* links = new QHBoxLayout;
  links->addWidget(FWebSite);
  links->addWidget(FContact);
  links->addStretch();
  text->addLayout(links);
  auto* top = new QHBoxLayout;
  top->addWidget(logo);
  // Stretch factor 1 gives all spare width to the text column, and the logo keeps its own size.
  top->addLayout(text, 1);
  ClientLayout()->addLayout(top);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(FOK);
  ClientLayout()->addLayout(buttons);
  // Wide enough for the notice to wrap into a few lines.
  FLegal->setMinimumWidth(FLegal->fontMetrics().averageCharWidth() * 50);
  ShowVersion();
}

void TfmAbout::ShowVersion() {
  setWindowTitle(Format(Translate(u"About %s"), {ProductName}));
  FProductName->setText(QString::fromUtf8(MakerName) + u' ' + QString::fromUtf8(ProductName));
  // Any pointer size other than 8 bytes is shown as 32-bit.
  const QString wordSize = sizeof(void*) == 8 ? QStringLiteral("64-bit") : QStringLiteral("32-bit");
  // A label shows a carriage return as a character of its own: the lines end in LF.
  FVerInfo->setText(Translate(u"Version") + u' ' + QString::fromStdString(GetVersionString()) + u' ' + wordSize +
                    u'\n' + Format(QStringLiteral("© %d-%d %s"), {FirstYear, BuildYear(), MakerName}));
}

// The title bar's close button also goes through reject, so it too closes the dialog with the
// result OK.
void TfmAbout::reject() { accept(); }
