#pragma once

#include "GUI.Main.Displays.h"
#include "GUI.SettingsStore.h"
#include "GUI.Taskbar.Form.h"
#include "PanelPlacement.h"
#include "PanelSource.h"

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

// The taskbar display's owner: keeps the rate display (GUI.Taskbar.Form) beside the
// desktop's panel and follows the panel as it moves, turns, goes or comes back. Without a
// panel (a work area that fills the screen: an auto-hidden panel, a bare window manager,
// Wayland) there is no display and no error; it is made when a panel appears. Main thread
// only.
class TTaskbarElement final : public QObject, public ITaskbarDisplay {
  Q_OBJECT

public:
  // Nothing is shown until the event loop runs the creation queued here.
  explicit TTaskbarElement(std::unique_ptr<TPanelSource> Source, QString SettingsPath = SettingsFilePath());
  ~TTaskbarElement() override;
  Q_DISABLE_COPY_MOVE(TTaskbarElement)

  // Forwarded to the display when one exists.
  void Step(uint64_t Recv, uint64_t Send) override;
  void Load(const TFlowInfo& Recv, const TFlowInfo& Send) override;
  bool DisplayExists() const override { return FForm != nullptr; }
  void Update() override;
  // False without a display.
  bool GetTransparent() const override;
  void SetTransparent(bool Value) override;
  // Empty without a display.
  TTaskbarFont GetFont() const override;
  void SetFont(const TTaskbarFont& Value) override;
  // Handed to every display made from now on, and to the current one.
  void SetPopupMenu(QMenu* Menu) override;

  // The display, null while none exists.
  TfmTaskbar* Display() const { return FForm.get(); }
  // The strip reserved for the display (_NET_WM_STRUT_PARTIAL on X11), none before it is
  // placed; all zeros where the panel is known only from the window manager's work area.
  const std::optional<TStrut>& Strut() const { return FStrut; }

private:
  // Hides the window and deletes it once the event loop gets there: it may be in one of
  // its own handlers (a nested loop of an error box) when the panel goes.
  struct TDeleteLater {
    void operator()(TfmTaskbar* Form) const;
  };

  void DelayedCreate();
  // Finds the panel and makes the display beside it (none without a panel).
  void Recreate();
  void CreateDisplay();
  void DestroyDisplay();
  // The display was shown or resized by the user: its size is the user's.
  void DisplayResized(TfmTaskbar& Form);
  void PositionDisplay();
  void PanelChanged();
  // The panel by the work area the panels leave (remembered in FWorkArea).
  std::optional<TPanel> CurrentPanel();

  std::unique_ptr<TPanelSource> FSource;
  QPointer<QMenu> FTrayMenu;
  QString FSettingsPath;
  bool FVertical = false;
  std::optional<TPanel> FPanel;
  QRect FWorkArea;
  // The strip the display reserves, once placed.
  std::optional<TStrut> FStrut;
  std::unique_ptr<TfmTaskbar, TDeleteLater> FForm;
  int FUserWidth = 0;
  int FUserHeight = 0;
};

// What the main window makes the display with: an element over the primary screen's panel,
// its settings in SettingsPath. Empty where no window can be placed beside a panel
// (Wayland): the window then offers no taskbar display.
TTaskbarDisplayFactory TaskbarDisplayFactory(QString SettingsPath = SettingsFilePath());
