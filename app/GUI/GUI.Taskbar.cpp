#include "GUI.Taskbar.h"

#include "GUI.Desktop.h"

TTaskbarElement::TTaskbarElement(std::unique_ptr<TPanelSource> Source, QString SettingsPath)
    : FSource(std::move(Source)), FSettingsPath(std::move(SettingsPath)) {
  // Queued with this object as its context: an element freed first drops the call.
  QMetaObject::invokeMethod(
      this, [this] { RunWithErrorBox([this] { DelayedCreate(); }); }, Qt::QueuedConnection);
}

TTaskbarElement::~TTaskbarElement() {
  disconnect(FSource.get(), nullptr, this, nullptr);
  // Not in a handler of the window here: delete it at once.
  const std::unique_ptr<TfmTaskbar> display(FForm.release());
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

std::optional<TPanel> TTaskbarElement::CurrentPanel() const {
  if (FSource->Screen() == nullptr) return std::nullopt;
  return FindPanel(FSource->ScreenGeometry(), FSource->WorkArea());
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

void TTaskbarElement::DestroyDisplay() { FForm.reset(); }

void TTaskbarElement::DisplayResized(TfmTaskbar& Form) {
  FUserWidth = Form.width();
  FUserHeight = Form.height();
  PositionDisplay();
}

void TTaskbarElement::PositionDisplay() {
  if (!FForm || !FPanel) return;
  const QRect workArea = FSource->WorkArea();
  FForm->SetMaximumLength(MaximumDisplayLength(*FPanel, workArea));
  FForm->setGeometry(DisplayBounds(*FPanel, workArea, FVertical ? FUserHeight : FUserWidth));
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
