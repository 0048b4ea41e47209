#pragma once

#include "Common.Catalogue.h"
#include "GUI.Component.UsageChart.h"
#include "GUI.ConsoleSettings.h"
#include "GUI.TreeData.h"
#include "GUI.UsageLists.h"

#include <QColor>
#include <QElapsedTimer>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <memory>

class IReportWriter;
class QAction;
class QDateEdit;
class QMenu;
class QSplitter;
class QSplitterHandle;
class QTabBar;
class QToolBar;
class QToolButton;
inline namespace QVConsole {
class TProcessIcon;
}

// Sets what every usage report shares: the HTML reports' title and the CSV reports'
// encoding. The console's start-up runs it once.
void InitUsageReports();

// A list of the usage window: a begins-with incremental search over all rows.
class TUsageListView final : public QTreeView {
  Q_OBJECT

public:
  explicit TUsageListView(QWidget* Parent = nullptr);

  void keyboardSearch(const QString& Search) override;

private:
  QString FSearchText;
  QElapsedTimer FSearchTimer;
};

// Paints the lists' cells: the images of the application list, its Total row in bold and
// the share bars behind its sizes.
class TUsageListDelegate final : public QStyledItemDelegate {
  Q_OBJECT

public:
  // The picture of an application row at the given size.
  using TImageSource = std::function<QPixmap(const TUsageNamedItem& Item, int Size)>;

  TUsageListDelegate(TUsageListModel& Model, QSortFilterProxyModel& Proxy, TImageSource Images, QObject* Parent);

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;

  // The bar behind a size: the cell's box less a pixel on every side, as wide as the
  // row's share; empty for no share.
  static QRect ShareBar(const QRect& Cell, double Share);
  // Black or white, whichever contrasts more with Fill.
  static QColor ContrastingTextColor(const QColor& Fill);

protected:
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override;

private:
  TUsageListModel& FModel;
  QSortFilterProxyModel& FProxy;
  TImageSource FImages;
};

// A service's usage over a period: by application (with a Total row), by date for the
// application chosen there, and by hour for the date chosen there; saved as reports, or
// the service's whole usage history deleted. Talks to the service through a worker of
// its own, which starts in the state of the tree's device and never sets up a session;
// the window closes when that worker is no longer ready. A top-level window owned by
// the main window that frees itself when closed.
class TfmUsageReport final : public QWidget {
  Q_OBJECT

public:
  using TFormCloseEvent = std::function<void(TfmUsageReport& Window)>;

  // ProcessIcons: the main window's icon cache (null: every program shows the console image).
  explicit TfmUsageReport(QWidget* Owner, TProcessIcon* ProcessIcons = nullptr);
  ~TfmUsageReport() override;

  // Once, before the window is shown: a TDeviceSelected or a TProcessSelected (whose
  // program is selected when its usage arrives). Nothing of Entry is kept.
  void SetObjectSelected(const TDeviceSelected& Entry);
  // Called with the window when it closes, before it is freed (once).
  void SetOnFormClose(TFormCloseEvent Value) { FOnFormClose = std::move(Value); }

  using TFormLayout = TUsageFormLayout;
  TFormLayout FormLayout() const;
  // Before the window is shown.
  void ApplyFormLayout(const TFormLayout& Layout);

  // The period of the selected tab: 0 "This Month" ... 4 "Custom".
  TUsageType GetUsageType() const;
  // The application last selected other than the Total row; 0 when none.
  uint64_t RememberedRowId() const { return FRowId; }
  TNodeDevice& Worker() const { return *FNodeDevice; }
  TUsageListModel& NamedList() const { return *FNamedModel; }
  TUsageListModel& DatedList() const { return *FDatedModel; }
  // The application and date rows in display order.
  TUsageNodeData NamedRow(int DisplayRow) const;
  TUsageNodeData DatedRow(int DisplayRow) const;
  // The picture of an application row: the Total row's sum, a system service's gear, the
  // program's icon once it has arrived, else the console.
  QPixmap ApplicationImage(const TUsageNamedItem& Item, int Size) const;

  QToolBar* tbMain;
  QToolButton* tbSave;
  QTabBar* tcUsageReport;
  QWidget* pnCustom;
  QDateEdit* dtpDateFrom;
  QDateEdit* dtpDateTo;
  QSplitter* spMain;
  TUsageListView* stNames;
  TUsageListView* stDates;
  TUsageChart* FUsageChart;
  QMenu* pmSave;
  QMenu* pmProcess;
  QAction* acChartStacked;
  QAction* acChartAlongside;
  QAction* acSavePerApp;
  QAction* acSavePerDay;
  QAction* acChart;
  QAction* acReset;
  QAction* acOpenFileLocation;
  // The splitter's handle above the chart; hidden with the chart.
  QSplitterHandle* spBottom() const;

protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

private:
  using TCompletion = void (TfmUsageReport::*)(TCommandReader& Reader);
  using TRowWriter = void (*)(IReportWriter& Writer, const TUsageNodeData& Data, bool Formatted);

  void CreateToolbar();
  void CreateLists();
  TCommandCompleteEvent Completion(TCompletion Method);

  void RequestProcessUsage();
  void RequestUsageByDate();
  void RequestUsageByHour();
  void GetProcessUsageComplete(TCommandReader& Reader);
  void GetUsageByDateComplete(TCommandReader& Reader);
  void GetUsageByHourComplete(TCommandReader& Reader);
  void ResetUsageComplete(TCommandReader& Reader);
  void WorkerChanged();

  void PeriodChanged();
  void RememberRow();
  void SelectRememberedRow();
  void LoadFirstDateHours();
  void ShowChart();
  // Room for a chart shown anew: a share of the panes.
  void GiveChartItsShare();
  void HideChart();
  void UpdateActions();

  void acResetExecute();
  void acOpenFileLocationExecute();
  void SaveReport(const TUsageListView& Tree, TRowWriter RowWriter);
  static void WriteApplicationRow(IReportWriter& Writer, const TUsageNodeData& Data, bool Formatted);
  static void WriteDateRow(IReportWriter& Writer, const TUsageNodeData& Data, bool Formatted);

  // The row's node data through a list's sorted view; Row is a row of that view.
  TUsageNodeData RowData(const TUsageListView& Tree, const QModelIndex& Row) const;

  uint64_t FRowId = 0;
  std::shared_ptr<TNodeDevice> FNodeDevice;
  TNodeId FDeviceNode = 0;
  TProcessIcon* FProcessIcons;
  TUsageListModel* FNamedModel;
  TUsageListModel* FDatedModel;
  TUsageProxyModel* FNamedProxy;
  TUsageProxyModel* FDatedProxy;
  TFormCloseEvent FOnFormClose;
  // Resets sent and not yet answered: a failure then is shown before the window closes.
  int FResetsPending = 0;
  int32_t FPendingSplitter = 0;
  bool FClosed = false;
  // The worker failed: the window closes once the worker's hand-over is over.
  bool FClosePending = false;
  bool FCentred = false;
};
