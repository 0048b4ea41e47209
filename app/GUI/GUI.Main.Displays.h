#pragma once

#include "Common.Shaping.h"
#include "GUI.MainView.h"
#include "GUI.Taskbar.Font.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QMenu;

// What the main window drives besides its tree: the floating graph window and the
// taskbar display. Each sits behind a small interface, so the window's polling and
// totals do not wait for them (and tests record what reaches them).

// One program in the floating graph's list, highest total rate first.
struct TProcessViewItem {
  QString FName;
  TImageRef FImage; // the program's icon in the tree's image lists
  uint64_t FSendRate = 0;
  uint64_t FRecvRate = 0;
  friend bool operator==(const TProcessViewItem&, const TProcessViewItem&) = default;
};

class IFloatingGraph {
public:
  virtual ~IFloatingGraph() = default;
  // The newest second of all ready services' summed traffic.
  virtual void Step(uint64_t Recv, uint64_t Send) = 0;
  // The summed two-hour histories.
  virtual void Load(const TFlowInfo& Recv, const TFlowInfo& Send) = 0;
  // The programs of all ready services, highest total rate first.
  virtual void UpdateProcessView(const std::vector<TProcessViewItem>& Items) = 0;
  // Shows the window and brings it to the front (the command "Graph").
  virtual void ShowGraph() {}
  // The main window's chart settings changed: the graph takes them over.
  virtual void GetGraphSettings() {}
  // The window is to open when the console starts.
  virtual bool AutoOpen() const { return false; }
};

class ITaskbarDisplay {
public:
  virtual ~ITaskbarDisplay() = default;
  virtual void Step(uint64_t Recv, uint64_t Send) = 0;
  virtual void Load(const TFlowInfo& Recv, const TFlowInfo& Send) = 0;
  // A display window exists (it may come later than its owner, or go while no desktop
  // panel is found): "Transparent" and "Font..." act on it only then.
  virtual bool DisplayExists() const { return false; }
  // Repaints the display.
  virtual void Update() {}
  // The display's transparency and font (false and empty without a display); setting
  // them saves its settings.
  virtual bool GetTransparent() const { return false; }
  virtual void SetTransparent(bool) {}
  virtual TTaskbarFont GetFont() const { return {}; }
  virtual void SetFont(const TTaskbarFont&) {}
  // The menu a right click on the display pops up: the notification area's (not owned).
  virtual void SetPopupMenu(QMenu*) {}
};

class TfmQuorvane;

// Makes the main window's floating graph once the window's chart and icons exist; the
// window owns it.
using TFloatingGraphFactory = std::function<std::unique_ptr<IFloatingGraph>(TfmQuorvane& Owner)>;

// Makes the taskbar display when it is switched on; an empty function (no display on
// this desktop yet) leaves it off.
using TTaskbarDisplayFactory = std::function<std::unique_ptr<ITaskbarDisplay>()>;

// Stand-ins that show nothing, for displays not present.
class TNoFloatingGraph final : public IFloatingGraph {
public:
  void Step(uint64_t, uint64_t) override {}
  void Load(const TFlowInfo&, const TFlowInfo&) override {}
  void UpdateProcessView(const std::vector<TProcessViewItem>&) override {}
};
