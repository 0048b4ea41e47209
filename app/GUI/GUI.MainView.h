#pragma once

#include "Common.UITypes.h"
#include "GUI.ProcessIcon.h"
#include "GUI.TreeModel.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;

// The chart under the tree as the tree drives it (the histogram implements it).
class IBottomChart {
public:
  virtual ~IBottomChart() = default;
  virtual void Clear() = 0;
  virtual void SetTitle(const QString& Title) = 0;
  virtual void Step(uint64_t Recv, uint64_t Send) = 0;
  virtual void Load(const TFlowInfo& Recv, const TFlowInfo& Send) = 0;
};

// The pictures of the tree's cells: the nine tree images, the flags and the programs'
// icons, at the rows' icon size.
class TTreeImages final {
public:
  TTreeImages(int IconSize, TProcessIcon& ProcessIcons);

  int IconSize() const { return FIconSize; }
  TProcessIcon& ProcessIcons() { return FProcessIcons; }
  // The picture of an image reference; null for none.
  QPixmap Pixmap(const TImageRef& Image);
  // The flag index of a location code, letter case ignored; -1 without a flag. Only
  // two-letter codes are kept, so that a service cannot make the cache grow without bound.
  int GeoImageIndex(const QString& Code);
  int GeoCacheSize() const { return int(FGeoCache.size()); }

private:
  int FIconSize;
  TProcessIcon& FProcessIcons;
  std::array<QPixmap, 9> FTreeView;
  QHash<QString, int> FGeoCache;
  QHash<int, QPixmap> FFlags;
};

// Paints the tree's cells: images, the pinned and skipped styles, the rate graph of the
// Chart column, texts always as plain text, and no focus rectangle.
class TMainViewDelegate final : public QStyledItemDelegate {
public:
  TMainViewDelegate(TTreeModel& Model, TTreeProxyModel& Proxy, TTreeImages& Images, QObject* Parent = nullptr);

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  // Rows are the small-icon size times 1.25 high, rounded up.
  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  // The dark style's frame and background for the rate graphs.
  void SetDarkStyle(bool Value) { FDarkStyle = Value; }
  // A name the Name column cuts (a kernel thread's, a device's error text) shows whole
  // as the cell's tooltip.
  bool helpEvent(QHelpEvent* Event, QAbstractItemView* View, const QStyleOptionViewItem& Option,
                 const QModelIndex& Index) override;

protected:
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override;

private:
  void PaintChart(QPainter* Painter, const QStyleOptionViewItem& Option, TNodeId Id) const;

  TTreeModel& FModel;
  TTreeProxyModel& FProxy;
  TTreeImages& FImages;
  int FRowHeight;
  bool FDarkStyle = false;
};

// The main tree (stMainView): devices, their processes and the processes' connections,
// sorted by a click on a column header and filtered by the find text.
class TMainView final : public QTreeView {
  Q_OBJECT

public:
  TMainView(TTreeModel& Model, TProcessIcon& ProcessIcons, QWidget* Parent = nullptr);
  ~TMainView() override;

  TTreeProxyModel& Proxy() { return FProxy; }
  TTreeImages& Images() { return FImages; }
  TMainViewDelegate& Delegate() { return FDelegate; }
  // The width a column opens with: its design width at the screen's resolution, widened
  // to its caption in the language in force and to the widest value it shows in the units
  // chosen (UISettings), at the tree's font.
  int DefaultColumnWidth(int Column) const;
  // After a change of the units: a rate or size column as wide as its default in the
  // automatic units or wider grows to its default in the units chosen; one the user made
  // narrower keeps its width.
  void FitValueColumnsToUnits();
  // The small-icon size in device pixels; rows are 1.25 times as high.
  static int SmallIconSize(const QWidget& Widget);

  // The focused node, 0 when none.
  TNodeId FocusedNode() const;
  // The ids of the selected nodes, in display order.
  std::vector<TNodeId> SelectedNodes() const;
  // Filters every process again by the find text.
  void ApplyFilter(const QString& FindText);
  // The bottom chart shows the focused node: its name as it reads now, and (Reload) its
  // history asked for anew from its service.
  void RetitleBottomChart();
  void ReloadBottomChart();
  // Set once the operator has collapsed a device node.
  bool Collapsed() const { return FCollapsed; }

  // The View > Columns items (checked, tagged with the column's index) under Menu.
  void BuildColumnsMenu(QMenu& Menu);
  // Shows the columns whose items are checked and hides the others.
  void ApplyColumnsMenu();

  // Where the tree's events lead.
  void SetBottomChart(IBottomChart* Chart) { FBottomChart = Chart; }
  void SetLargeFlowCompletion(TCommandCompleteEvent Completion) { FLargeFlowCompletion = std::move(Completion); }
  void SetPopupMenus(QMenu* Device, QMenu* Process, QMenu* Connection);
  void SetOnExpandProcess(std::function<void(TNodeId)> Handler) { FOnExpandProcess = std::move(Handler); }
  // Double-click on a device or process, with the node's kind.
  void SetOnDoubleClick(std::function<void(TNodeKind)> Handler) { FOnDoubleClick = std::move(Handler); }
  // After a focus change, with the focused node's kind (none: no node).
  void SetOnFocusKind(std::function<void(std::optional<TNodeKind>)> Handler) { FOnFocusKind = std::move(Handler); }

  // The incremental search: the typed text so far, from the top at every keystroke.
  void keyboardSearch(const QString& Search) override;

protected:
  void currentChanged(const QModelIndex& Current, const QModelIndex& Previous) override;
  void selectionChanged(const QItemSelection& Selected, const QItemSelection& Deselected) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void contextMenuEvent(QContextMenuEvent* Event) override;

private:
  // DefaultColumnWidth with values written as Settings writes them.
  int DefaultColumnWidth(int Column, const TSettings& Settings) const;
  void NodeExpanded(const QModelIndex& Index);
  void NodeCollapsed(const QModelIndex& Index);
  bool FindFromTop(const QModelIndex& Parent, const QString& Text);
  static int Depth(const QModelIndex& Index);

  TTreeModel& FModel;
  TTreeProxyModel FProxy;
  TTreeImages FImages;
  TMainViewDelegate FDelegate;
  bool FCollapsed = false;
  bool FTrimmingSelection = false;
  IBottomChart* FBottomChart = nullptr;
  TCommandCompleteEvent FLargeFlowCompletion;
  std::array<QMenu*, 3> FPopupMenus{};
  std::vector<QAction*> FColumnItems;
  std::function<void(TNodeId)> FOnExpandProcess;
  std::function<void(TNodeKind)> FOnDoubleClick;
  std::function<void(std::optional<TNodeKind>)> FOnFocusKind;
  QString FSearchText;
  QElapsedTimer FSearchTimer;
};
