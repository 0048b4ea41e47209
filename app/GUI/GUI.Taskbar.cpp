#include "GUI.Taskbar.h"

#include "GUI.Desktop.h"
#include "GUI.Taskbar.X11.h"

#include <QScreen>

TTaskbarElement::TTaskbarElement(std::unique_ptr<TPanelSource> Source, QString SettingsPath)
    : FSource(std::move(Source)), FSettingsPath(std::move(SettingsPath)) {
  // Queued with this object as its context: an element freed first drops the call.
  QMetaObject::invokeMethod(
      this, [this] { RunWithErrorBox([this] { DelayedCreate(); }); }, Qt::QueuedConnection);
}

TTaskbarElement::~TTaskbarElement() {
  disconnect(FSource.get(), nullptr, this, nullptr);
  // The display may be inside one of its own handlers (an error box of a failed save
  // while the operator turns it off from the tray): it goes later, and no longer
  // reaches this element meanwhile.
  if (FForm) FForm->SetOnResizeEnd([](TfmTaskbar&) {});
  FForm.reset();
}

void TTaskbarElement::TDeleteLater::operator()(TfmTaskbar* Form) const {
  Form->hide();
  Form->deleteLater();
}

void TTaskbarElement::Step(uint64_t Recv, uint64_t Send) {
  if (FForm) FForm->Step(Recv, Send);
}

void TTaskbarElement::Load(const TFlowInfo& Recv, const TFlowInfo& Send) {
  if (FForm) FForm->Load(Recv, Send);
}

void TTaskbarElement::Update() {
  if (FForm) FForm->Invalidate();
}

bool TTaskbarElement::GetTransparent() const { return FForm && FForm->Transparent(); }

void TTaskbarElement::SetTransparent(bool Value) {
  if (FForm) FForm->SetTransparent(Value);
}

TTaskbarFont TTaskbarElement::GetFont() const { return FForm ? FForm->TaskbarFont() : TTaskbarFont(); }

void TTaskbarElement::SetFont(const TTaskbarFont& Value) {
  if (FForm) FForm->SetTaskbarFont(Value);
}

void TTaskbarElement::SetPopupMenu(QMenu* Menu) {
  FTrayMenu = Menu;
  if (FForm) FForm->SetPopupMenu(Menu);
}

void TTaskbarElement::DelayedCreate() {
  connect(FSource.get(), &TPanelSource::Changed, this, [this] { RunWithErrorBox([this] { PanelChanged(); }); });
  Recreate();
}

std::optional<TPanel> TTaskbarElement::CurrentPanel() {
  if (FSource->Screen() == nullptr) return std::nullopt;
  // The panels' own work area: no display's strip, this one's or another console's.
  FWorkArea = FSource->WorkArea();
  return FindPanel(FSource->ScreenGeometry(), FWorkArea);
}

void TTaskbarElement::Recreate() {
  FPanel = CurrentPanel();
  if (!FPanel) {
    DestroyDisplay();
    return;
  }
  FVertical = FPanel->Vertical();
  CreateDisplay();
  PositionDisplay();
}

void TTaskbarElement::CreateDisplay() {
  DestroyDisplay();
  FForm.reset(new TfmTaskbar(FVertical, FSource->Screen(), FSettingsPath));
  FForm->SetOnResizeEnd([this](TfmTaskbar& Form) { DisplayResized(Form); });
  FForm->SetPopupMenu(FTrayMenu);
  // Reads the display's settings and places it through DisplayResized.
  FForm->show();
}

void TTaskbarElement::DestroyDisplay() {
  FForm.reset();
  FStrut.reset();
}

void TTaskbarElement::DisplayResized(TfmTaskbar& Form) {
  FUserWidth = Form.width();
  FUserHeight = Form.height();
  PositionDisplay();
}

void TTaskbarElement::PositionDisplay() {
  if (!FForm || !FPanel) return;
  FForm->SetMaximumLength(MaximumDisplayLength(*FPanel, FWorkArea));
  FForm->setGeometry(DisplayBounds(*FPanel, FWorkArea, FVertical ? FUserHeight : FUserWidth));
  // Windows end before the display as they end before the panel.
  const QRect root = FSource->Screen() ? FSource->Screen()->virtualGeometry() : FSource->ScreenGeometry();
  const TStrut strut = FSource->StripReservable() ? DisplayStrut(FPanel->Edge, FForm->geometry(), root) : TStrut{};
  // Written only when it changes: every write tells the other consoles' displays anew.
  if (FStrut != strut) ReserveStrut(*FForm, strut);
  FStrut = strut;
  FForm->Invalidate();
}

void TTaskbarElement::PanelChanged() {
  const std::optional<TPanel> panel = CurrentPanel();
  if (!panel) {
    FPanel.reset();
    DestroyDisplay();
    return;
  }
  if (!FForm || panel->Vertical() != FVertical) {
    Recreate();
    return;
  }
  FPanel = panel;
  PositionDisplay();
}

TTaskbarDisplayFactory TaskbarDisplayFactory(QString SettingsPath) {
  if (!PanelPlacementPossible()) return {};
  return [SettingsPath = std::move(SettingsPath)]() -> std::unique_ptr<ITaskbarDisplay> {
    return std::make_unique<TTaskbarElement>(std::make_unique<TScreenPanelSource>(), SettingsPath);
  };
}
