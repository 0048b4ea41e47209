/*
 * Builds the preferences dialog from three parts: the colours group, the display-format group and
 * a sample histogram, and keeps the sample in step with the choices. Picking a scheme fills the
 * four colour boxes through SetColors. Each box's ColorChanged and each rate radio button repaint
 * the sample. The rate combo's item texts are written only by UpdateRateUnits, which runs when the
 * units switch and on each show, and it keeps the selected index. The getters read the widgets
 * directly, so the dialog holds no state of its own.
 */
#include "GUI.Preferences.h"

#include "Common.Lang.h"
#include "GUI.Component.Histogram.h"
#include "GUI.Preferences.ColorBox.h"
#include "GUI.Preferences.Colors.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace {

constexpr int SampleHeight = 120;
constexpr int SampleWidth = 320;
constexpr uint8_t LineGraph = 1;

TColorBox* CreateColorBox(const QString& Name, QWidget* Parent) {
  auto* box = new TColorBox(Parent);
  box->setObjectName(Name);
  return box;
}

} // namespace

TfmPreferences::TfmPreferences(QWidget* Parent) : TfmBaseDialogInput(Parent) {
  setWindowTitle(QStringLiteral("Preferences"));
  auto* top = new QHBoxLayout;
  top->addWidget(CreateColors());
  top->addWidget(CreateFormats());
  ContentLayout()->addLayout(top);
  ContentLayout()->addWidget(CreateSample());
  // These connections need the box pointers that CreateColors sets, so CreateColors must run
  // first.
  for (TColorBox* box : {FRecvColor, FSendColor, FBackColor, FTextColor})
    connect(box, &TColorBox::ColorChanged, this, &TfmPreferences::UpdateSample);
  // Using activated rather than currentIndexChanged means only a user's pick applies a scheme.
  // SetSchemeIndex only shows a scheme and leaves the colours as they are.
  connect(FColorScheme, &QComboBox::activated, this, &TfmPreferences::SchemeChosen);
  for (QRadioButton* button : {FRateBytes, FRateBits}) {
    connect(button, &QRadioButton::clicked, this, [this] {
      UpdateRateUnits();
      UpdateSample();
    });
  }
  // Rates start in bytes unless a caller sets otherwise.
  SetRateValue(rvBytes);
  UpdateRateUnits();
  UpdateSample();
}

QWidget* TfmPreferences::CreateColors() {
  auto* group = new QGroupBox(QStringLiteral("Colours"), this);
  group->setObjectName(QStringLiteral("gbColors"));
  FColorScheme = new QComboBox(group);
  FColorScheme->setObjectName(QStringLiteral("cmbColorScheme"));
  // Each item carries its index into the schemes' table.
  for (size_t i = 0; i < ColorSchemes.size(); ++i)
    FColorScheme->addItem(QString::fromUtf8(ColorSchemes.at(i).Name), static_cast<int>(i));
  // Index -1 shows no scheme until one is picked or set, and SchemeIndex then returns -1.
  FColorScheme->setCurrentIndex(-1);
  FRecvColor = CreateColorBox(QStringLiteral("cbRecvColor"), group);
  FSendColor = CreateColorBox(QStringLiteral("cbSendColor"), group);
  FBackColor = CreateColorBox(QStringLiteral("cbBackColor"), group);
  FTextColor = CreateColorBox(QStringLiteral("cbTextColor"), group);

  auto* layout = new QGridLayout(group);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbTheme"), "Color scheme", FColorScheme, group), 0, 0, 1, 2);
  layout->addWidget(FColorScheme, 1, 0, 1, 2);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbRecvColor"), "Download", FRecvColor, group), 2, 0);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbSendColor"), "Upload", FSendColor, group), 2, 1);
  layout->addWidget(FRecvColor, 3, 0);
  layout->addWidget(FSendColor, 3, 1);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbBackColor"), "Background", FBackColor, group), 4, 0);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbTextColor"), "Text", FTextColor, group), 4, 1);
  layout->addWidget(FBackColor, 5, 0);
  layout->addWidget(FTextColor, 5, 1);
  return group;
}

QWidget* TfmPreferences::CreateFormats() {
  auto* group = new QGroupBox(QStringLiteral("Display format"), this);
  group->setObjectName(QStringLiteral("gbFormatValue"));
  FSizeFormat = new QComboBox(group);
  FSizeFormat->setObjectName(QStringLiteral("cmbSizeFormat"));
  // SizeFormat casts the item index straight to TValueFormat, so the order of these items defines
  // that mapping.
  FSizeFormat->addItems(
      {QStringLiteral("Auto"), QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB"), QStringLiteral("TB")});
  FRateFormat = new QComboBox(group);
  FRateFormat->setObjectName(QStringLiteral("cmbRateFormat"));
  // This adds vfTera + 1 empty items. Their texts depend on the bytes-or-bits choice and are
  // filled by UpdateRateUnits.
  for (int i = 0; i <= static_cast<int>(vfTera); ++i)
    FRateFormat->addItem(QString());
  FRateBytes = new QRadioButton(QStringLiteral("Bytes"), group);
  FRateBytes->setObjectName(QStringLiteral("rbRateBytes"));
  FRateBits = new QRadioButton(QStringLiteral("Bits"), group);
  FRateBits->setObjectName(QStringLiteral("rbRateBits"));

  auto* layout = new QVBoxLayout(group);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbSizePrefix"), "Volume", FSizeFormat, group));
  layout->addWidget(FSizeFormat);
  layout->addWidget(CreateBuddyLabel(QStringLiteral("lbRatePrefix"), "Speed", FRateFormat, group));
  layout->addWidget(FRateFormat);
  auto* units = new QHBoxLayout;
  units->addWidget(FRateBytes);
  units->addWidget(FRateBits);
  layout->addLayout(units);
  layout->addStretch();
  return group;
}

QWidget* TfmPreferences::CreateSample() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("pnSample"));
  panel->setMinimumSize(SampleWidth, SampleHeight);
  FSample = new THistogram(panel);
  FSample->SetShowScrollTime(false);
  FSample->ShowTimeAxis = true;
  FSample->SetLineType(LineGraph);
  // The sample chart shows demo data, so it needs no live connection.
  FSample->FillDemoData();
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FSample);
  return panel;
}

void TfmPreferences::showEvent(QShowEvent* Event) {
  // These run before each showing, so the rate texts and the sample reflect any setters called
  // since construction.
  UpdateRateUnits();
  UpdateSample();
  TfmBaseDialogInput::showEvent(Event);
}

void TfmPreferences::UpdateRateUnits() {
  // The current index is saved and restored at the end, so the chosen unit stays selected while
  // the item texts are rewritten.
  const int selected = FRateFormat->currentIndex();
  const bool bits = FRateBits->isChecked();
  const std::array<const char16_t*, 4> units =
      bits ? std::array{u"Kb", u"Mb", u"Gb", u"Tb"} : std::array{u"KB", u"MB", u"GB", u"TB"};
  const QString perSecond = u'/' + Translate(u"s");
  FRateFormat->setItemText(static_cast<int>(vfAuto), Translate(u"Auto"));
  for (size_t i = 0; i < units.size(); ++i)
    FRateFormat->setItemText(static_cast<int>(i) + 1, Translate(units.at(i)) + perSecond);
  FRateFormat->setCurrentIndex(selected);
}

void TfmPreferences::UpdateSample() {
  FSample->SetRecvColor(RecvColor());
  FSample->SetSendColor(SendColor());
  FSample->SetBackColor(BackColor());
  FSample->SetTextColor(TextColor());
}

void TfmPreferences::SchemeChosen() {
  const int index = SchemeIndex();
  // When no scheme is chosen, nothing is applied.
  if (index < 0) return;
  const TColorScheme& scheme = ColorSchemes.at(static_cast<size_t>(index));
  SetColors(scheme.RecvColor, scheme.SendColor, scheme.BackColor, scheme.TextColor);
}

int TfmPreferences::SchemeIndex() const {
  // The item's data holds the index into ColorSchemes, and it is read here instead of the row
  // position.
  return FColorScheme->currentIndex() < 0 ? -1 : FColorScheme->currentData().toInt();
}
void TfmPreferences::SetSchemeIndex(int Index) { FColorScheme->setCurrentIndex(Index); }

TColor TfmPreferences::RecvColor() const { return FRecvColor->Selected(); }
TColor TfmPreferences::SendColor() const { return FSendColor->Selected(); }
TColor TfmPreferences::BackColor() const { return FBackColor->Selected(); }
TColor TfmPreferences::TextColor() const { return FTextColor->Selected(); }

void TfmPreferences::SetColors(TColor Recv, TColor Send, TColor Back, TColor Text) {
  FRecvColor->SetSelected(Recv);
  FSendColor->SetSelected(Send);
  FBackColor->SetSelected(Back);
  FTextColor->SetSelected(Text);
  // The boxes repaint the sample only when their index actually changes, so this call makes sure
  // the sample is updated even when no signal fires.
  UpdateSample();
}

TRateValue TfmPreferences::RateValue() const { return FRateBits->isChecked() ? rvBits : rvBytes; }
void TfmPreferences::SetRateValue(TRateValue Value) {
  (Value == rvBits ? FRateBits : FRateBytes)->setChecked(true);
  UpdateRateUnits();
}

TValueFormat TfmPreferences::RateFormat() const {
  // An unselected combo returns -1, which is read here as item 0.
  return static_cast<TValueFormat>(std::max(FRateFormat->currentIndex(), 0));
}
void TfmPreferences::SetRateFormat(TValueFormat Value) { FRateFormat->setCurrentIndex(static_cast<int>(Value)); }
TValueFormat TfmPreferences::SizeFormat() const {
  return static_cast<TValueFormat>(std::max(FSizeFormat->currentIndex(), 0));
}
void TfmPreferences::SetSizeFormat(TValueFormat Value) { FSizeFormat->setCurrentIndex(static_cast<int>(Value)); }
