/*
 * Builds the control dialog: a radio group that picks one of four controls, and a stacked widget
 * with one card per control. The radio ids and the card order both follow TCtrlType, so
 * SetCtrlType passes one value to both. Limits go through WritePair and ReadPair, which convert
 * between KiB/s and each direction's spin box and unit combo in the console's rate unit.
 * SetObjectName sets the title and fills each note's "%s" from its stored template. Validate
 * checks only the values of the chosen control.
 */
#include "GUI.SetObjectLimit.h"

#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "Common.UIFormat.h"
#include "GUI.Images.h"
#include "GUI.RadioGroup.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr auto UnitName = "GUI.SetObjectLimit";
constexpr int GetCtrlTypeAssertionLine = 84;
constexpr int SetCtrlTypeAssertionLine = 149;
// The widest caption at 96 dpi, in pixels.
constexpr int MaxCaptionWidth = 480;

constexpr auto RecvLimitText = "Max download speed";
constexpr auto SendLimitText = "Max upload speed";
constexpr auto RecvDelayText = "Download delay, ms";
constexpr auto SendDelayText = "Upload delay, ms";
constexpr auto LimitInfoText = u"Enter a zero for unlimited speed.";
constexpr auto DelayInfoText = u"Enter a zero for no additional delay.";
constexpr auto RegularInfoText = u"%s will not be restricted in any way.";
constexpr auto BlockedInfoText = u"%s will not be able to access the Internet.";
constexpr auto LimitNeeded = u"a download or upload limit";
constexpr auto DelayNeeded = u"a download or upload delay";

// WritePair clamps any larger position to this maximum.
constexpr int MaxLimitPosition = 2'000'000'000;
constexpr int LimitStep = 100;
constexpr int MaxDelay = 1'000;
constexpr int DelayStep = 10;
constexpr int LogoSize = 48;

// Slots of FInfo and FInfoTemplates, in the order that the header's lb…Info accessors read them.
enum TInfo { inLimit = 0, inDelay = 1, inRegular = 2, inBlocked = 3 };

QSpinBox* CreateSpinBox(const QString& Name, int Maximum, int Step, QWidget* Parent) {
  auto* spin = new QSpinBox(Parent);
  spin->setObjectName(Name);
  spin->setRange(0, Maximum);
  spin->setSingleStep(Step);
  spin->setGroupSeparatorShown(false);
  return spin;
}

QLabel* CreateLogo(const QString& Name, const QString& Image, QWidget* Parent) {
  auto* logo = new QLabel(Parent);
  logo->setObjectName(Name);
  logo->setPixmap(DrawImage(Image, LogoSize));
  logo->setAlignment(Qt::AlignTop);
  return logo;
}

} // namespace

TfmSetObjectLimit::TfmSetObjectLimit(QWidget* Parent)
    : TfmBaseDialogInput(Parent),
      FCtrlType(new TRadioGroup(QString(),
                                {QStringLiteral("No restrictions"), QStringLiteral("Limit speed"),
                                 QStringLiteral("Add delay"), QStringLiteral("Block access")},
                                this)),
      FValues(new QStackedWidget(this)) {
  // A placeholder title until SetObjectName replaces it.
  setWindowTitle(QStringLiteral("%s"));
  FCtrlType->setObjectName(QStringLiteral("rgCtrlType"));
  FValues->setObjectName(QStringLiteral("cpValues"));
  // The cards in the order of TCtrlType.
  FValues->addWidget(CreateRegularCard());
  FValues->addWidget(CreateLimitedCard());
  FValues->addWidget(CreateDelayedCard());
  FValues->addWidget(CreateBlockedCard());
  ContentLayout()->addWidget(FCtrlType);
  ContentLayout()->addWidget(FValues);

  // The combos are created by CreateLimitedCard, so they can only be filled after the cards exist.
  FillUnits(FRecvUnit);
  FillUnits(FSendUnit);
  // clicked fires only on user clicks, not on setChecked, so the card follows the user's choice
  // and SetCtrlType's own SetItemIndex does not loop back here.
  for (int i = 0; i < FCtrlType->Count(); ++i)
    connect(FCtrlType->Item(i), &QRadioButton::clicked, this, [this] { SetCtrlType(GetCtrlType()); });
  // Starts on the regular card with its button checked.
  SetCtrlType(ctRegular);
}

// Stores the label in FInfo and its untranslated template in FInfoTemplates at Index, so that
// SetObjectName can format every note again later. at() throws for an Index outside 0..3.
QLabel* TfmSetObjectLimit::CreateInfo(int Index, const char* Name, const char16_t* Text, QWidget* Card) {
  auto* info = new QLabel(Translate(Text), Card);
  info->setObjectName(QString::fromUtf8(Name));
  // The notes carry names from the service: never read as rich text.
  info->setTextFormat(Qt::PlainText);
  info->setWordWrap(true);
  FInfo.at(Index) = info;
  FInfoTemplates.at(Index) = Text;
  return info;
}

QWidget* TfmSetObjectLimit::CreateRegularCard() {
  auto* card = new QWidget(FValues);
  card->setObjectName(QStringLiteral("crRegular"));
  auto* layout = new QVBoxLayout(card);
  layout->addWidget(CreateInfo(inRegular, "lbRegularInfo", RegularInfoText, card));
  layout->addStretch();
  return card;
}

QWidget* TfmSetObjectLimit::CreateLimitedCard() {
  auto* card = new QWidget(FValues);
  card->setObjectName(QStringLiteral("crLimited"));
  FRecvLimit = CreateSpinBox(QStringLiteral("udRecvLimit"), MaxLimitPosition, LimitStep, card);
  FSendLimit = CreateSpinBox(QStringLiteral("udSendLimit"), MaxLimitPosition, LimitStep, card);
  FRecvUnit = new QComboBox(card);
  FRecvUnit->setObjectName(QStringLiteral("cmbRecvUnit"));
  FSendUnit = new QComboBox(card);
  FSendUnit->setObjectName(QStringLiteral("cmbSendUnit"));
  auto* values = new QGridLayout;
  // The caption spans both columns; the spin box and its unit combo share the row below it.
  values->addWidget(CreateBuddyLabel(QStringLiteral("leRecvLimit"), RecvLimitText, FRecvLimit, card), 0, 0, 1, 2);
  values->addWidget(FRecvLimit, 1, 0);
  values->addWidget(FRecvUnit, 1, 1);
  values->addWidget(CreateBuddyLabel(QStringLiteral("leSendLimit"), SendLimitText, FSendLimit, card), 2, 0, 1, 2);
  values->addWidget(FSendLimit, 3, 0);
  values->addWidget(FSendUnit, 3, 1);
  values->addWidget(CreateInfo(inLimit, "lbLimitInfo", LimitInfoText, card), 4, 0, 1, 2);
  auto* layout = new QHBoxLayout(card);
  layout->addWidget(CreateLogo(QStringLiteral("viLimitedLogo"), QStringLiteral("Toolbar\\speed"), card));
  // Stretch 1 gives the values the spare width beside the fixed logo.
  layout->addLayout(values, 1);
  return card;
}

QWidget* TfmSetObjectLimit::CreateDelayedCard() {
  auto* card = new QWidget(FValues);
  card->setObjectName(QStringLiteral("crDelayed"));
  FRecvDelay = CreateSpinBox(QStringLiteral("udRecvDelay"), MaxDelay, DelayStep, card);
  FSendDelay = CreateSpinBox(QStringLiteral("udSendDelay"), MaxDelay, DelayStep, card);
  auto* values = new QVBoxLayout;
  values->addWidget(CreateBuddyLabel(QStringLiteral("leRecvDelay"), RecvDelayText, FRecvDelay, card));
  values->addWidget(FRecvDelay);
  values->addWidget(CreateBuddyLabel(QStringLiteral("leSendDelay"), SendDelayText, FSendDelay, card));
  values->addWidget(FSendDelay);
  values->addWidget(CreateInfo(inDelay, "lbDelayInfo", DelayInfoText, card));
  auto* layout = new QHBoxLayout(card);
  layout->addWidget(CreateLogo(QStringLiteral("viDelayedLogo"), QStringLiteral("Toolbar\\clock"), card));
  layout->addLayout(values, 1);
  return card;
}

QWidget* TfmSetObjectLimit::CreateBlockedCard() {
  auto* card = new QWidget(FValues);
  card->setObjectName(QStringLiteral("crBlocked"));
  auto* layout = new QHBoxLayout(card);
  layout->addWidget(CreateLogo(QStringLiteral("viBlockedLogo"), QStringLiteral("Toolbar\\block"), card));
  layout->addWidget(CreateInfo(inBlocked, "lbBlockedInfo", BlockedInfoText, card), 1);
  return card;
}

// The item order matches TLimitUnit, so a combo's index is read as luKilo or luMega. The names
// come from the rate setting as it is when the dialog is made.
void TfmSetObjectLimit::FillUnits(QComboBox* Units) const {
  const bool bits = UISettings.RateValue == rvBits;
  const QString perSecond = u'/' + Translate(u"s");
  Units->addItem(Translate(bits ? u"Kb" : u"KB") + perSecond);
  Units->addItem(Translate(bits ? u"Mb" : u"MB") + perSecond);
  Units->setCurrentIndex(luKilo);
}

void TfmSetObjectLimit::SetObjectName(const QString& Name) {
  // The caption of many processes is their joined names, and the dialog is as wide as its
  // caption: at most half the screen (or the design's 480 pixels), the rest elided.
  const QScreen* screen = this->screen();
  // Example: at 144 dpi the design width is 480 × 144 / 96 = 720 pixels; on a screen 1,200 pixels
  // wide half is 600, so the title is cut at 600.
  const int design = static_cast<int>(std::lround(MaxCaptionWidth * logicalDpiX() / 96.0));
  // Without a screen, only the scaled design width applies.
  const int cap = screen != nullptr ? std::min(design, screen->availableGeometry().width() / 2) : design;
  setWindowTitle(fontMetrics().elidedText(Name, Qt::ElideRight, cap));
  // Each note is rebuilt from its template, so a second call replaces the earlier name instead of
  // finding no "%s" left.
  for (size_t i = 0; i < FInfo.size(); ++i)
    FInfo.at(i)->setText(Format(Translate(FInfoTemplates.at(i)), {Name}));
}

TCtrlType TfmSetObjectLimit::GetCtrlType() const {
  const int index = FCtrlType->ItemIndex();
  // -1 (nothing chosen) fails here; SetCtrlType only ever checks an index in range.
  Assert(index >= ctRegular && index <= ctBlocked, UnitName, GetCtrlTypeAssertionLine);
  return static_cast<TCtrlType>(index);
}

void TfmSetObjectLimit::SetCtrlType(TCtrlType Value) {
  Assert(Value >= ctRegular && Value <= ctBlocked, UnitName, SetCtrlTypeAssertionLine);
  // Both widgets take the same index, because radio ids and card order both follow TCtrlType.
  FCtrlType->SetItemIndex(Value);
  FValues->setCurrentIndex(Value);
}

// The unit is set before the value, and a position beyond the spin box's maximum is clamped to it.
// Example in bytes: 1,048,576 KiB/s shows as 1,024 MB/s.
void TfmSetObjectLimit::WritePair(int64_t KiBps, TLimitPair Pair) {
  const TLimitEntry entry = WriteLimit(KiBps, UISettings.RateValue);
  Pair.Unit->setCurrentIndex(entry.Unit);
  Pair.Value->setValue(static_cast<int>(std::clamp<int64_t>(entry.Position, 0, Pair.Value->maximum())));
}

int64_t TfmSetObjectLimit::ReadPair(TLimitPair Pair) {
  // Any index other than the mega one reads as kilo, including -1 from an empty combo.
  const auto unit = Pair.Unit->currentIndex() == luMega ? luMega : luKilo;
  return ReadLimit({unit, Pair.Value->value()}, UISettings.RateValue);
}

void TfmSetObjectLimit::SetRecvLimit(int64_t KiBps) { WritePair(KiBps, {FRecvUnit, FRecvLimit}); }
void TfmSetObjectLimit::SetSendLimit(int64_t KiBps) { WritePair(KiBps, {FSendUnit, FSendLimit}); }

int32_t TfmSetObjectLimit::GetRecvLimit() const {
  // Example: 2,000,000,000 MB/s is 2,048,000,000,000 KiB/s and reads as INT32_MAX.
  return static_cast<int32_t>(std::min(ReadPair({FRecvUnit, FRecvLimit}), MaxWireLimit));
}
int32_t TfmSetObjectLimit::GetSendLimit() const {
  return static_cast<int32_t>(std::min(ReadPair({FSendUnit, FSendLimit}), MaxWireLimit));
}

void TfmSetObjectLimit::SetRecvDelay(int Milliseconds) { FRecvDelay->setValue(Milliseconds); }
void TfmSetObjectLimit::SetSendDelay(int Milliseconds) { FSendDelay->setValue(Milliseconds); }
int TfmSetObjectLimit::GetRecvDelay() const { return FRecvDelay->value(); }
int TfmSetObjectLimit::GetSendDelay() const { return FSendDelay->value(); }

void TfmSetObjectLimit::CheckLimitEntry(TLimitPair Pair, const char* Label) {
  // A zero entry is an explicit "no limit" and passes.
  if (Pair.Value->value() == 0) return;
  const int64_t kiBps = ReadPair(Pair);
  // Example in bits: 5 Kb/s reads as 0 KiB/s and is refused here instead of passing as unlimited.
  if (kiBps == 0 || kiBps > MaxWireLimit) RaiseInputError(Pair.Value, Translate(QString::fromUtf8(Label)));
}

void TfmSetObjectLimit::Validate() {
  switch (GetCtrlType()) {
  case ctLimited:
    // Read the limits as they go out: an entry below one KiB/s would silently mean "no
    // limit", one beyond the wire's range another limit.
    CheckLimitEntry({FRecvUnit, FRecvLimit}, RecvLimitText);
    CheckLimitEntry({FSendUnit, FSendLimit}, SendLimitText);
    // The directions are checked first, so an entry that rounds to nothing is reported on its own
    // box rather than as a missing limit.
    if (GetRecvLimit() == 0 && GetSendLimit() == 0) RaiseValueNeeded(FCtrlType, Translate(LimitNeeded));
    break;
  case ctDelayed:
    // Delays need no unit check; the spin boxes already keep them within 0..1,000 ms.
    if (GetRecvDelay() == 0 && GetSendDelay() == 0) RaiseValueNeeded(FCtrlType, Translate(DelayNeeded));
    break;
  // Regular and Blocked carry no values to check.
  default:
    break;
  }
}
