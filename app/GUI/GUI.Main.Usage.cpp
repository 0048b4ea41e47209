// The main window's usage windows: opened for a device or a process, cascading, each
// taking the layout the last one closed left behind.
#include "GUI.Main.h"

#include "GUI.UsageReport.h"

#include <QEvent>
#include <QStyle>

#include <algorithm>

namespace {

constexpr char NormalSizeProperty[] = "NormalSize";

// Keeps a window's last size in the normal state in its property NormalSize: a maximised
// window's normal geometry is not known on every platform (the offscreen one reports none).
class TNormalSizeKeeper final : public QObject {
public:
  explicit TNormalSizeKeeper(QWidget& Window) : QObject(&Window), FWindow(Window) {
    Window.setProperty(NormalSizeProperty, Window.size());
    Window.installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == &FWindow && Event->type() == QEvent::Resize &&
        !(FWindow.windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
      FWindow.setProperty(NormalSizeProperty, FWindow.size());
    return false;
  }

private:
  QWidget& FWindow;
};

} // namespace

void TfmQuorvane::OpenUsageReport(const TDeviceSelected& Selection) {
  // Windows closed but not yet deleted do not count.
  std::erase_if(FUsageForms, [](const QPointer<TfmUsageReport>& Form) { return Form.isNull(); });
  const auto open = static_cast<int>(FUsageForms.size());
  auto* form = new TfmUsageReport(this, FProcessIcons.get()); // frees itself when closed
  form->SetObjectSelected(Selection);
  form->SetOnFormClose([this](TfmUsageReport& Closed) { UsageFormClose(Closed); });
  TUsageFormLayout layout = FSettings.UsageForm;
  // A window left minimised would open out of sight: it opens normal.
  if (layout.State == WindowStateMinimized) layout.State = WindowStateNormal;
  new TNormalSizeKeeper(*form); // owned by the form
  form->ApplyFormLayout(layout);
  FUsageForms.emplace_back(form);
  form->show();
  // Each further window one caption lower and to the right.
  const int step = open * style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, form);
  form->move(form->pos() + QPoint(step, step));
}

void TfmQuorvane::UsageFormClose(TfmUsageReport& Form) {
  std::erase_if(FUsageForms, [&Form](const QPointer<TfmUsageReport>& Open) { return Open.isNull() || Open == &Form; });
  // The size is the normal one, also for a window closed maximised.
  TUsageFormLayout layout = Form.FormLayout();
  const QSize normal = Form.property(NormalSizeProperty).toSize();
  if (layout.State != WindowStateNormal && normal.isValid()) {
    layout.Width = normal.width();
    layout.Height = normal.height();
  }
  FSettings.UsageForm = layout;
  SaveSettings();
}

size_t TfmQuorvane::UsageFormCount() const {
  return static_cast<size_t>(
      std::count_if(FUsageForms.begin(), FUsageForms.end(), [](const auto& Form) { return !Form.isNull(); }));
}
