#pragma once

#include "GUI.Component.Histogram.h"
#include "GUI.Component.StateSwitch.h"
#include "GUI.FloatingGraph.Controls.h"
#include "GUI.FloatingGraph.Settings.h"
#include "GUI.Main.Displays.h"
#include "GUI.SettingsStore.h"
#include "GlobalHotkey.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>

class TTreeImages;

// The floating graph: a small tool window with the summed traffic of all ready services,
// as a rate graph or as the list of the busiest programs, the current rates in a bar at
// its bottom, a transparency slider, and a system-wide hotkey that shows and hides it.
// Its settings are the section "Graph" of the console's settings. Closing it hides it.
// Main thread only.

struct TFloatingGraphParts {
  QString SettingsPath = SettingsFilePath();
  // The desktop's hotkeys (null: CreateGlobalHotkey's).
  std::unique_ptr<TGlobalHotkey> Hotkey;
};

using TGetBottomChart = std::function<THistogram*()>;

class TfmFloatingGraph final : public QWidget, public IFloatingGraph {
  Q_OBJECT

public:
  // Loads the settings, applies the view and installs the hotkey. Made hidden. A failure
  // (settings that cannot be read, a hotkey another program holds) is shown in the error
  // box once the event loop runs; the window is made all the same.
  explicit TfmFloatingGraph(TFloatingGraphParts Parts = {}, QWidget* Parent = nullptr);
  ~TfmFloatingGraph() override;
  Q_DISABLE_COPY_MOVE(TfmFloatingGraph)

  // IFloatingGraph: the histogram and the rate bar follow the totals; the list is
  // replaced by Items and repainted when shown.
  void Step(uint64_t RecvRate, uint64_t SendRate) override;
  void Load(const TFlowInfo& RecvFlow, const TFlowInfo& SendFlow) override;
  void UpdateProcessView(const std::vector<TProcessViewItem>& Items) override;
  void ShowGraph() override;
  void GetGraphSettings() override;
  bool AutoOpen() const override { return FAutoOpen->isChecked(); }

  // The rate bar follows, then the list repaints when it is shown.
  void UpdateProcessView();
  TProcessViewList& ProcessViewList() { return FProcessView->ProcessViewList(); }
  // The main window's chart, whose settings GetGraphSettings copies.
  void SetOnGetBottomChart(TGetBottomChart Value) { FGetBottomChart = std::move(Value); }
  // The programs' icons (null: none).
  void SetImages(TTreeImages* Images) { FProcessView->SetImages(Images); }

  // The window's parts, for its owner and tests.
  THistogram& Histogram() { return *FHistogram; }
  TProcessView& ProcessView() { return *FProcessView; }
  TCurRateView& RateView() { return *FRateView; }
  TStateSwitch& StateSwitch() { return *FStateSwitch; }
  TSimpleSlider& Transparency() { return *FTransparency; }
  QToolButton& SettingsButton() { return *sbSettings; }
  QMenu& SettingsMenu() { return *pmSettings; }
  QAction& acProcessMode() { return *FProcessMode; }
  QAction& acAutoOpen() { return *FAutoOpen; }
  QAction& acStayOnTop() { return *FStayOnTop; }
  QAction& acGlobalHotkey() { return *FGlobalHotkey; }
  int32_t Hotkey() const { return FHotkey; }

  // The hotkey was pressed: a visible window hides, a hidden one shows and comes to
  // the front with the keyboard focus.
  void ToggleByHotkey();

protected:
  void moveEvent(QMoveEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  void CreateControls();
  void CreateActions();
  void LoadSettings();
  // Writes the nine values of "Graph".
  void SaveSettings();
  TGraphSettings CurrentSettings() const;
  void ApplyView();
  void InstallHotkey();
  void UpdateRateView();
  void GlobalHotkeyExecute();
  // An action's execution: saves the settings, then runs Handler, each through the error
  // box.
  void ExecuteAction(const std::function<void()>& Handler);
  // A failure during creation: shown once the event loop runs.
  void ShowLater(const QString& Message);
  // Saves the place when it settled for a while and differs from the last one saved.
  void PlaceSettled();

  QString FSettingsPath;
  std::unique_ptr<TGlobalHotkey> FGlobalHotkeyLayer;
  int32_t FHotkey = 0;
  TGetBottomChart FGetBottomChart;
  QRect FSavedPlace;
  QTimer FPlaceTimer;

  QWidget* pnBottom;
  TCurRateView* FRateView;
  THistogram* FHistogram;
  TStateSwitch* FStateSwitch;
  TProcessView* FProcessView;
  TSimpleSlider* FTransparency;
  QToolButton* sbSettings;
  QMenu* pmSettings;
  QAction* FProcessMode;
  QAction* FAutoOpen;
  QAction* FStayOnTop;
  QAction* FGlobalHotkey;
};

// What the console's main window makes its floating graph with: the window over the
// settings in SettingsPath, copying the main window's own chart and showing its icons.
TFloatingGraphFactory FloatingGraphFactory(QString SettingsPath = SettingsFilePath());
