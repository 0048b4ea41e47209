/*
 * The usage report window. A tab, or the two date pickers, picks a period, and its request fills
 * the application list. Selecting an application requests its usage by date. Selecting a date
 * requests that day's hours for the chart, and while the chart is shown the first date is selected
 * or asked for on each date reply. Every request goes through the window's own worker, and its
 * completion runs a member only while the window is not closed. The remembered row id carries the
 * selected application across reloads. Each list view shows a sorting proxy over a model that
 * every reply replaces whole.
 */
#include "GUI.UsageReport.h"

#include "Common.Catalogue.h"
#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "GUI.DataModule.h"
#include "GUI.Desktop.h"
#include "GUI.FileDialog.h"
#include "GUI.Images.h"
#include "GUI.ProcessIcon.h"
#include "GUI.Startup.h"
#include "Reporting.Base.h"
#include "Reporting.CSV.h"
#include "Reporting.HTML.h"
#include "Reporting.TXT.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QSplitter>
#include <QStyle>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace {

// The unit's name passed with assertion failures.
constexpr std::string_view UnitName = "GUI.UsageReport";

// Design sizes at 96 dots per inch.
constexpr std::array DesignWidths{195, 120, 120, 120};
// Design pixels. The picker and chart heights are scaled by logical dots per inch over 96 before
// use; the toolbar image size is used unscaled.
constexpr int PickerHeight = 21;
constexpr int ChartHeight = 120;
constexpr int ToolbarImageSize = 24;

// The tabs, in the order of the usage types.
constexpr std::array<const char16_t*, 5> TabTexts{u"This Month", u"Last Month", u"This Year", u"All Time", u"Custom"};

// The outline of the share bars.
constexpr TColor ShareBarOutline = 0xC0C0C0;

// Converts field by field. For a valid QDate the month and day are positive, so the unsigned casts
// keep their values.
TDate ToDate(const QDate& Value) {
  return EncodeDate(Value.year(), static_cast<unsigned>(Value.month()), static_cast<unsigned>(Value.day()));
}

// The action is parented to Owner, which deletes it, and named so it can be found by object name.
QAction* NewAction(QObject* Owner, const char* Name, const QString& Text) {
  auto* action = new QAction(Text, Owner);
  action->setObjectName(QString::fromLatin1(Name));
  return action;
}

// Puts the label above Buddy in a margin-less box; the layout reparents Buddy into the box, and
// the label's mnemonic focuses Buddy.
QWidget* LabelOver(QWidget* Parent, const char* Name, const QString& Text, QWidget* Buddy) {
  auto* box = new QWidget(Parent);
  auto* label = new QLabel(Text, box);
  label->setObjectName(QString::fromLatin1(Name));
  label->setBuddy(Buddy);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label);
  layout->addWidget(Buddy);
  return box;
}

} // namespace

// Sets two of the reporting units' globals: the title of every report and the CSV encoding, UTF-8.
void InitUsageReports() {
  ReportTitle = QStringLiteral("Quorvane");
  CSVEncoding = ceUTF8;
}

// ---------------------------------------------------------------------------
// The lists

TUsageListView::TUsageListView(QWidget* Parent) : QTreeView(Parent) {}

// Type-ahead over column 0. Keys typed within the platform's keyboard input interval of each other
// build one prefix, and a longer pause starts a new one: "f" then "i" quickly searches "fi". The
// match ignores case by the default locale, and the first row in display order that starts with
// the prefix is selected and scrolled to. No match leaves the selection as it was.
void TUsageListView::keyboardSearch(const QString& Search) {
  if (Search.isEmpty()) return;
  // The timer is invalid before the first key, so the first search also starts from empty text.
  if (!FSearchTimer.isValid() || FSearchTimer.elapsed() > QApplication::keyboardInputInterval()) FSearchText.clear();
  FSearchText += Search;
  FSearchTimer.start();
  const QLocale locale;
  const QString wanted = locale.toLower(FSearchText);
  // model() is the view's proxy, so rows are tried in the sorted order the user sees.
  for (int row = 0; row < model()->rowCount(); ++row) {
    const QModelIndex index = model()->index(row, ucName);
    if (locale.toLower(index.data().toString()).startsWith(wanted)) {
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      scrollTo(index);
      return;
    }
  }
}

// Keeps references to the model and its proxy, which must outlive the delegate. Images gives an
// application's image at a pixel size.
TUsageListDelegate::TUsageListDelegate(TUsageListModel& Model, QSortFilterProxyModel& Proxy, TImageSource Images,
                                       QObject* Parent)
    : QStyledItemDelegate(Parent), FModel(Model), FProxy(Proxy), FImages(std::move(Images)) {}

// The bar fills the cell less a 1-pixel inset, with its width the share of that inner width,
// rounded and capped at the full width. Example: a cell 122 wide gives a 120 box, and a share of
// 0.25 gives 30 pixels. A share of 0.003 rounds to 0, and that or any share of 0 or below gives an
// empty rectangle.
QRect TUsageListDelegate::ShareBar(const QRect& Cell, double Share) {
  const QRect box = Cell.adjusted(1, 1, -1, -1);
  if (Share <= 0) return {};
  const int width = static_cast<int>(std::lround(box.width() * std::min(Share, 1.0)));
  return width > 0 ? QRect(box.topLeft(), QSize(width, box.height())) : QRect();
}

// Only the application list is changed: the Total row is bold in every column, and column 0 gets
// the item's image at the decoration height.
void TUsageListDelegate::initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const {
  QStyledItemDelegate::initStyleOption(Option, Index);
  if (FModel.Kind() != ulkNamed) return;
  if (Index.data(TUsageListModel::IsTotalRole).toBool()) Option->font.setBold(true);
  if (Index.column() != ucName) return;
  const int size = Option->decorationSize.height();
  // Index is a proxy index. The model keeps reply order, so the row is mapped back before the item
  // is taken.
  const TUsageNodeData data = FModel.NodeData(FProxy.mapToSource(Index).row());
  Option->icon = QIcon(FImages(GetNamedItem(data), size));
  Option->features |= QStyleOptionViewItem::HasDecoration;
}

// Only the received and sent columns of the application list get a share bar; every other cell,
// and the whole date list, is drawn by the style alone.
void TUsageListDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  const bool sizeColumn = Index.column() == ucRecv || Index.column() == ucSend;
  if (FModel.Kind() != ulkNamed || !sizeColumn) {
    QStyledItemDelegate::paint(Painter, Option, Index);
    return;
  }
  // Works on a copy so clearing its text leaves the caller's option untouched.
  QStyleOptionViewItem option = Option;
  initStyleOption(&option, Index);
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  // The cell's background and selection, then the bar, then the text over both.
  const QString text = option.text;
  // With no text the style paints only the background, focus and selection, and the text is drawn
  // below, over the bar.
  option.text.clear();
  style->drawControl(QStyle::CE_ItemViewItem, &option, Painter, widget);
  const QRect bar = ShareBar(option.rect, Index.data(TUsageListModel::ShareRole).toDouble());
  // The fill is the column's colour lightened by 75 in a light style and darkened by 75 in a dark
  // one.
  const TColor base = Index.column() == ucRecv ? UISettings.RecvColor : UISettings.SendColor;
  const QColor barFill = ColorToQColor(DarkStyle ? DarkenColor(base, 75) : LightenColor(base, 75));
  if (!bar.isEmpty()) {
    Painter->save();
    Painter->setRenderHint(QPainter::Antialiasing, false);
    Painter->setPen(ColorToQColor(ShareBarOutline));
    Painter->setBrush(barFill);
    // Shrunk by one pixel so the 1-pixel outline's right and bottom edges fall inside the bar's
    // rectangle.
    Painter->drawRoundedRect(bar.adjusted(0, 0, -1, -1), 2, 2);
    Painter->restore();
  }
  const QRect textBox = style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget);
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  // Elided once, so both passes below draw the same string in the same place.
  const QString shown = option.fontMetrics.elidedText(text, option.textElideMode, textBox.width());
  Painter->save();
  Painter->setFont(option.font);
  // Over the bar the style's text colour may be as light as the bar (a selected row's),
  // so the text there takes whichever of black and white stands out from the fill.
  if (!bar.isEmpty()) {
    // The first pass is clipped to the bar and the second to the rest of the cell, so a number
    // that crosses the bar's end changes colour exactly at that edge.
    Painter->setClipRect(bar);
    Painter->setPen(ContrastingTextColor(barFill));
    Painter->drawText(textBox, int(option.displayAlignment), shown);
    Painter->setClipRegion(QRegion(option.rect).subtracted(bar));
  }
  Painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
  Painter->drawText(textBox, int(option.displayAlignment), shown);
  Painter->restore();
}

// Compares the contrast ratio of black, (L + 0.05) / 0.05, with that of white, 1.05 / (L + 0.05),
// and takes black on a tie. Example: a mid grey with channels of 0.5 linearises to about 0.214, so
// black gives 5.28 and white 3.98: black.
QColor TUsageListDelegate::ContrastingTextColor(const QColor& Fill) {
  // Relative luminance (sRGB): black text has the larger contrast on fills above ~0.18.
  const auto linear = [](double Channel) {
    return Channel <= 0.04045 ? Channel / 12.92 : std::pow((Channel + 0.055) / 1.055, 2.4);
  };
  const double luminance =
      0.2126 * linear(Fill.redF()) + 0.7152 * linear(Fill.greenF()) + 0.0722 * linear(Fill.blueF());
  return (luminance + 0.05) / 0.05 >= 1.05 / (luminance + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
}

// ---------------------------------------------------------------------------
// The window

TfmUsageReport::TfmUsageReport(QWidget* Owner, TProcessIcon* ProcessIcons)
    : QWidget(Owner, Qt::Window), FNodeDevice(TNodeDevice::Create(QString(), QString())), FProcessIcons(ProcessIcons) {
  // Closing deletes the window; completions check FClosed before touching it.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("fmUsageReport"));
  // Its sizes are the design's at this resolution, or those the main window remembered.
  SetScalesItself(this);
  setWindowTitle(Translate(u"Usage"));
  // Heights scale with the vertical resolution, column widths in CreateLists with the horizontal
  // one.
  const double scale = logicalDpiY() / 96.0;
  const auto scaled = [scale](int Pixels) { return static_cast<int>(std::lround(Pixels * scale)); };

  // Must come before the chart's context menu below, which takes acChartStacked and
  // acChartAlongside created here.
  CreateToolbar();

  // Tab indexes are cast to TUsageType in GetUsageType, so the tabs must stay in the usage types'
  // order, with Custom last.
  tcUsageReport = new QTabBar(this);
  tcUsageReport->setObjectName(QStringLiteral("tcUsageReport"));
  for (const char16_t* text : TabTexts)
    tcUsageReport->addTab(Translate(text));
  tcUsageReport->setCurrentIndex(0);

  pnCustom = new QWidget(this);
  pnCustom->setObjectName(QStringLiteral("pnCustom"));
  // Both pickers start at today; their dates are sent with every request, whatever the tab.
  const QDate today = QDate::currentDate();
  dtpDateFrom = new QDateEdit(today, pnCustom);
  dtpDateFrom->setObjectName(QStringLiteral("dtpDateFrom"));
  dtpDateTo = new QDateEdit(today, pnCustom);
  dtpDateTo->setObjectName(QStringLiteral("dtpDateTo"));
  auto* customLayout = new QHBoxLayout(pnCustom);
  for (QDateEdit* picker : {dtpDateFrom, dtpDateTo}) {
    picker->setCalendarPopup(true);
    picker->setFixedHeight(scaled(PickerHeight));
  }
  customLayout->addWidget(LabelOver(pnCustom, "lbDateFrom", Translate(u"Date From"), dtpDateFrom));
  customLayout->addWidget(LabelOver(pnCustom, "lbDateTo", Translate(u"Date To"), dtpDateTo));
  customLayout->addStretch();
  // Shown only while the last tab, Custom, is current.
  pnCustom->hide();

  // Creates stNames and stDates, which the splitter takes next.
  CreateLists();

  spMain = new QSplitter(Qt::Vertical, this);
  spMain->setObjectName(QStringLiteral("spMain"));
  spMain->setChildrenCollapsible(false);
  spMain->addWidget(stNames);
  spMain->addWidget(stDates);
  FUsageChart = new TUsageChart(spMain);
  FUsageChart->setObjectName(QStringLiteral("FUsageChart"));
  // The chart may shrink to half its design height, but no lower.
  FUsageChart->setMinimumHeight(scaled(ChartHeight) / 2);
  FUsageChart->resize(FUsageChart->width(), scaled(ChartHeight));
  spMain->addWidget(FUsageChart);
  // The chart grows with the window as the lists do.
  for (int pane = 0; pane < spMain->count(); ++pane)
    spMain->setStretchFactor(pane, 1);
  FUsageChart->setContextMenuPolicy(Qt::ActionsContextMenu);
  FUsageChart->addActions({acChartStacked, acChartAlongside});
  // Needs all three panes in place: spBottom is the splitter's third handle, the one above the
  // chart.
  HideChart();
  // Ticks the menu item matching the chart's current mode; any other mode is an assertion failure.
  switch (FUsageChart->DrawMode()) {
  case ucmStacked:
    acChartStacked->setChecked(true);
    break;
  case ucmAlongside:
    acChartAlongside->setChecked(true);
    break;
  default:
    RaiseAssertionFailure(UnitName, 374);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(tbMain);
  layout->addWidget(tcUsageReport);
  layout->addWidget(pnCustom);
  layout->addWidget(spMain, 1);
  // The design size; ApplyFormLayout may replace it with a remembered one.
  resize(scaled(640), scaled(480));

  // Errors raised by the handler go to an error box. The period is requested again after the
  // panel's visibility is set.
  connect(tcUsageReport, &QTabBar::currentChanged, this, [this](int Index) {
    RunWithErrorBox([this, Index] {
      pnCustom->setVisible(Index == tcUsageReport->count() - 1);
      PeriodChanged();
    });
  });
  // Every date change requests again, even on a tab other than Custom.
  for (QDateEdit* picker : {dtpDateFrom, dtpDateTo})
    connect(picker, &QDateEdit::dateChanged, this, [this] { RunWithErrorBox([this] { PeriodChanged(); }); });
  // The lists start empty, so this disables both save actions and Open File Location.
  UpdateActions();
}

TfmUsageReport::~TfmUsageReport() {
  // The worker goes first: no completion may reach the window while it is taken apart.
  FNodeDevice.reset();
}

// Builds the toolbar (the Save menu button, Hours toggle and Reset), the chart-mode pair and the
// application list's context menu, then binds each action to its handler.
void TfmUsageReport::CreateToolbar() {
  const auto image = [](const char* Name) { return QIcon(DrawImage(QString::fromLatin1(Name), ToolbarImageSize)); };
  tbMain = new QToolBar(this);
  tbMain->setObjectName(QStringLiteral("tbMain"));
  tbMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tbMain->setIconSize(QSize(ToolbarImageSize, ToolbarImageSize));

  acSavePerApp = NewAction(this, "acSavePerApp", Translate(u"Report by Application"));
  acSavePerDay = NewAction(this, "acSavePerDay", Translate(u"Report by Date"));
  pmSave = new QMenu(this);
  pmSave->setObjectName(QStringLiteral("pmSave"));
  pmSave->addActions({acSavePerApp, acSavePerDay});
  tbSave = new QToolButton(tbMain);
  tbSave->setObjectName(QStringLiteral("tbSave"));
  tbSave->setText(Translate(u"Save") + QStringLiteral("..."));
  tbSave->setIcon(image("Toolbar\\save"));
  tbSave->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tbSave->setMenu(pmSave);
  // The button opens its menu at once; it has no action of its own.
  tbSave->setPopupMode(QToolButton::InstantPopup);
  tbMain->addWidget(tbSave);

  acChart = NewAction(this, "acChart", Translate(u"Hours"));
  acChart->setIcon(image("Toolbar\\clock"));
  acChart->setCheckable(true);
  acReset = NewAction(this, "acReset", Translate(u"Reset"));
  acReset->setIcon(image("Toolbar\\bin"));
  tbMain->addActions({acChart, acReset});

  acChartStacked = NewAction(this, "acChartStacked", Translate(u"Stacked"));
  acChartAlongside = NewAction(this, "acChartAlongside", Translate(u"Alongside"));
  // The group makes the two draw modes exclusive.
  auto* chartModes = new QActionGroup(this);
  for (QAction* action : {acChartStacked, acChartAlongside}) {
    action->setCheckable(true);
    chartModes->addAction(action);
  }
  acOpenFileLocation = NewAction(this, "acOpenFileLocation", Translate(u"Open File Location"));
  pmProcess = new QMenu(this);
  pmProcess->setObjectName(QStringLiteral("pmProcess"));
  pmProcess->addAction(acOpenFileLocation);

  // Each handler runs inside RunWithErrorBox, as every handler of this window does.
  const auto bind = [this](QAction* Action, auto Handler) {
    connect(Action, &QAction::triggered, this, [this, Handler] { RunWithErrorBox([this, Handler] { Handler(); }); });
  };
  bind(acChartStacked, [this] { FUsageChart->SetDrawMode(ucmStacked); });
  bind(acChartAlongside, [this] { FUsageChart->SetDrawMode(ucmAlongside); });
  // The report writes the list in the order it is shown, through the tree's proxy.
  bind(acSavePerApp, [this] { SaveReport(*stNames, &TfmUsageReport::WriteApplicationRow); });
  bind(acSavePerDay, [this] { SaveReport(*stDates, &TfmUsageReport::WriteDateRow); });
  bind(acChart, [this] { acChart->isChecked() ? ShowChart() : HideChart(); });
  bind(acReset, [this] { acResetExecute(); });
  bind(acOpenFileLocation, [this] { acOpenFileLocationExecute(); });
}

// Builds the two models, their sorting proxies and views, the application list's delegate and
// context menu, and the selection handlers that chain the requests.
void TfmUsageReport::CreateLists() {
  const double scale = logicalDpiX() / 96.0;
  FNamedModel = new TUsageListModel(ulkNamed, this);
  FDatedModel = new TUsageListModel(ulkDated, this);
  FNamedProxy = new TUsageProxyModel(*FNamedModel, this);
  FDatedProxy = new TUsageProxyModel(*FDatedModel, this);
  stNames = new TUsageListView(this);
  stNames->setObjectName(QStringLiteral("stNames"));
  stDates = new TUsageListView(this);
  stDates->setObjectName(QStringLiteral("stDates"));
  // The style's small icon size, which the delegate also gets as its decoration height.
  const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  for (auto [tree, proxy] : {std::pair{stNames, FNamedProxy}, std::pair{stDates, FDatedProxy}}) {
    tree->setModel(proxy);
    tree->setRootIsDecorated(false);
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setIconSize(QSize(iconSize, iconSize));
    QHeaderView& columns = *tree->header();
    columns.setSectionsMovable(true);
    columns.setSectionsClickable(true);
    columns.setStretchLastSection(false);
    columns.setSortIndicatorShown(true);
    // Design widths scaled by the horizontal resolution: 195 becomes 293 at 144 dots per inch.
    for (int column = 0; column < UsageListColumns; ++column)
      columns.resizeSection(column, static_cast<int>(std::lround(DesignWidths[size_t(column)] * scale)));
    // Without this, enabling sorting sorts by the first column at once: the rows keep
    // the reply's order until a header is clicked.
    columns.setSortIndicator(-1, Qt::AscendingOrder);
    tree->setSortingEnabled(true);
  }
  // Only the application list has the custom delegate, for its images, bold Total row and share
  // bars.
  stNames->setItemDelegate(new TUsageListDelegate(
      *FNamedModel, *FNamedProxy,
      [this](const TUsageNamedItem& Item, int Size) { return ApplicationImage(Item, Size); }, stNames));
  stNames->setContextMenuPolicy(Qt::CustomContextMenu);
  // The click point is in viewport coordinates and is mapped to the screen for the popup.
  connect(stNames, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { pmProcess->popup(stNames->viewport()->mapToGlobal(At)); });

  // Clearing the selection only updates the actions; a selected row is remembered and its dates
  // requested.
  connect(stNames->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    RunWithErrorBox([this] {
      UpdateActions();
      if (!stNames->selectionModel()->hasSelection()) return;
      RememberRow();
      RequestUsageByDate();
    });
  });
  // A date selected requests that day's hours for its application.
  connect(stDates->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    RunWithErrorBox([this] {
      if (stDates->selectionModel()->hasSelection()) RequestUsageByHour();
    });
  });
  // A new list or a new order may empty or fill a list: the save actions follow.
  for (QAbstractItemModel* model :
       {static_cast<QAbstractItemModel*>(FNamedProxy), static_cast<QAbstractItemModel*>(FDatedProxy)})
    connect(model, &QAbstractItemModel::modelReset, this, [this] { UpdateActions(); });
}

// In the maximized or minimized state, the size saved is the normal geometry's, the size it goes
// back to. Splitter is the application list's height; widths are stored per logical column.
TfmUsageReport::TFormLayout TfmUsageReport::FormLayout() const {
  TFormLayout layout;
  if (isMaximized()) layout.State = WindowStateMaximized;
  if (isMinimized()) layout.State = WindowStateMinimized;
  const QSize size = layout.State == WindowStateNormal ? this->size() : normalGeometry().size();
  layout.Width = size.width();
  layout.Height = size.height();
  layout.Splitter = spMain->sizes().constFirst();
  for (size_t column = 0; column < UsageColumnCount; ++column) {
    layout.NamedWidth[column] = stNames->header()->sectionSize(int(column));
    layout.DatedWidth[column] = stDates->header()->sectionSize(int(column));
  }
  return layout;
}

void TfmUsageReport::ApplyFormLayout(const TFormLayout& Layout) {
  // Zero or negative values are skipped, so the design sizes stay.
  if (Layout.Width > 0 && Layout.Height > 0) resize(Layout.Width, Layout.Height);
  for (size_t column = 0; column < UsageColumnCount; ++column) {
    if (Layout.NamedWidth[column] > 0) stNames->header()->resizeSection(int(column), Layout.NamedWidth[column]);
    if (Layout.DatedWidth[column] > 0) stDates->header()->resizeSection(int(column), Layout.DatedWidth[column]);
  }
  // The splitter has its room only once the window is laid out: applied when first shown.
  FPendingSplitter = Layout.Splitter;
  if (Layout.State == WindowStateMaximized) setWindowState(Qt::WindowMaximized);
  if (Layout.State == WindowStateMinimized) setWindowState(Qt::WindowMinimized);
}

// QSplitter's handle 0 is never shown; handle 2 sits between the date list and the chart.
QSplitterHandle* TfmUsageReport::spBottom() const { return spMain->handle(2); }

// With a device, a fresh worker of the window's own is made from its host, password, state and
// node name, replacing the old one. Without one, the current worker stays. Either way the worker's
// changes then reach WorkerChanged.
void TfmUsageReport::SetObjectSelected(const TDeviceSelected& Entry) {
  const std::shared_ptr<TNodeDevice> device = Entry.Device();
  if (device) {
    setWindowTitle(Format(QStringLiteral("%s"), {device->ToString()}));
    FNodeDevice = TNodeDevice::Create(device->Host(), device->Password());
    FNodeDevice->SetState(device->State());
    FNodeDevice->SetNodeName(device->DisplayHost());
  }
  FNodeDevice->SetOnChange([this](TNodeDevice&) { WorkerChanged(); });
  FDeviceNode = Entry.DeviceNode();
  // Only a process entry carries a row to select; for other entries the remembered row is kept.
  if (const auto* process = dynamic_cast<const TProcessSelected*>(&Entry)) FRowId = process->RowId;
  UpdateActions();
}

// The tab index is the usage type itself: the first tab is utCurrentMonth and the last
// utDateRange.
TUsageType TfmUsageReport::GetUsageType() const {
  const int index = tcUsageReport->currentIndex();
  Assert(index >= utCurrentMonth && index <= utDateRange, UnitName, 561);
  return static_cast<TUsageType>(index);
}

// A display row of the sorted view, taken at column 0, mapped to its item.
TUsageNodeData TfmUsageReport::NamedRow(int DisplayRow) const {
  return RowData(*stNames, FNamedProxy->index(DisplayRow, 0));
}

TUsageNodeData TfmUsageReport::DatedRow(int DisplayRow) const {
  return RowData(*stDates, FDatedProxy->index(DisplayRow, 0));
}

// Any tree other than stNames is taken as the date list.
TUsageNodeData TfmUsageReport::RowData(const TUsageListView& Tree, const QModelIndex& Row) const {
  const bool names = &Tree == stNames;
  const QModelIndex source = (names ? FNamedProxy : FDatedProxy)->mapToSource(Row);
  return (names ? FNamedModel : FDatedModel)->NodeData(source.row());
}

// Tried in order: the sum image for the Total row, a gear for a system service, the process icon
// of the tree's cache, and the console image if none of these gives one.
QPixmap TfmUsageReport::ApplicationImage(const TUsageNamedItem& Item, int Size) const {
  if (Item.IsTotal()) return DrawImage(QStringLiteral("Toolbar\\sum"), Size);
  if (Item.IsService()) return DrawImage(QStringLiteral("TreeView\\gear"), Size);
  if (FProcessIcons != nullptr) {
    // A stand-in process of the window's worker: the first request of an icon goes
    // through it, and the icon is the one the tree shows for that device.
    const TNodeProcess process(FNodeDevice.get(),
                               {.RowId = Item.RowId(), .FileName = Item.FileName(), .Description = {}});
    // A negative index means the cache has no image for it.
    const int index = FProcessIcons->GetImageIndex(process, FDeviceNode);
    if (index >= 0)
      return FProcessIcons->Image(index).scaled(Size, Size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return DrawImage(QStringLiteral("TreeView\\console"), Size);
}

void TfmUsageReport::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Spontaneous shows, from the window system (restoring from the taskbar, say), do not centre or
  // reload.
  if (Event->spontaneous()) return;
  // Centred on the owner's top-level window once only; a later show keeps where the user moved it.
  if (!FCentred && parentWidget() != nullptr) {
    FCentred = true;
    QRect frame = frameGeometry();
    frame.moveCenter(parentWidget()->window()->frameGeometry().center());
    move(frame.topLeft());
  }
  if (FPendingSplitter > 0) {
    // The date list takes what the application list leaves of the room the two share.
    QList<int> sizes = spMain->sizes();
    // Example: panes of 200 and 150 with 250 pending give 250 and 100. With 400 pending, the
    // shared room grows to 401, giving 400 and 1.
    const int shared = std::max(sizes[0] + sizes[1], FPendingSplitter + 1);
    sizes[0] = FPendingSplitter;
    sizes[1] = shared - FPendingSplitter;
    spMain->setSizes(sizes);
    FPendingSplitter = 0;
  }
  // Each show made by the program reloads the list for the current period.
  RequestProcessUsage();
}

void TfmUsageReport::closeEvent(QCloseEvent* Event) {
  QWidget::closeEvent(Event);
  // The owner's close callback runs once, however often close is called.
  if (FClosed) return;
  FClosed = true;
  if (FOnFormClose) FOnFormClose(*this);
}

// ---------------------------------------------------------------------------
// Requests and replies

TCommandCompleteEvent TfmUsageReport::Completion(TCompletion Method) {
  // The worker is the window's and goes before it: a completion never outlives the window.
  return [this, Method](TNodeDevice&, TCommandReader& Reader, const TCommandContext&) {
    // After close a completion does nothing. Method is a member of this window, called with the
    // reply's reader.
    if (!FClosed) (this->*Method)(Reader);
  };
}

// The type, from and to are always sent, the dates even when the tab is not Custom.
void TfmUsageReport::RequestProcessUsage() {
  FNodeDevice->AddCommand(
      XmlGetProcessUsage,
      {QString::fromLatin1(NodeType), QString::fromLatin1(NodeDateFrom), QString::fromLatin1(NodeDateTo)},
      {uint8_t(GetUsageType()), ToDate(dtpDateFrom->date()), ToDate(dtpDateTo->date())},
      Completion(&TfmUsageReport::GetProcessUsageComplete), NoContext());
}

void TfmUsageReport::RequestUsageByDate() {
  // Cleared first, so a chart never shows the hours of a row other than the one selected.
  FUsageChart->Clear();
  const QModelIndex focused = stNames->currentIndex();
  if (!focused.isValid()) return;
  FNodeDevice->AddCommand(XmlGetUsageByDate,
                          {QString::fromLatin1(NodeType), QString::fromLatin1(NodeDateFrom),
                           QString::fromLatin1(NodeDateTo), QString::fromLatin1(NodeRow)},
                          {uint8_t(GetUsageType()), ToDate(dtpDateFrom->date()), ToDate(dtpDateTo->date()),
                           GetNamedItem(RowData(*stNames, focused)).RowId()},
                          Completion(&TfmUsageReport::GetUsageByDateComplete), NoContext());
}

void TfmUsageReport::RequestUsageByHour() {
  const QModelIndex date = stDates->currentIndex();
  const QModelIndex name = stNames->currentIndex();
  // Both lists need a current row: the day and the application it belongs to.
  if (!date.isValid() || !name.isValid()) return;
  FNodeDevice->AddCommand(XmlGetUsageByHour, {QString::fromLatin1(NodeDate), QString::fromLatin1(NodeRow)},
                          {GetDatedItem(RowData(*stDates, date)).Date(), GetNamedItem(RowData(*stNames, name)).RowId()},
                          Completion(&TfmUsageReport::GetUsageByHourComplete), NoContext());
}

void TfmUsageReport::GetProcessUsageComplete(TCommandReader& Reader) {
  std::vector<std::unique_ptr<TUsageNamedItem>> rows = ReadProcessUsage(Reader);
  // The rows are moved into the model as base items, in reply order.
  FNamedModel->SetItems({std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())});
  SelectRememberedRow();
}

void TfmUsageReport::SelectRememberedRow() {
  // An empty reply also empties the date list and chart, which no selection change would clear.
  if (FNamedProxy->rowCount() == 0) {
    FDatedModel->Clear();
    FUsageChart->Clear();
  } else {
    // FRowId of 0, or an id not in the list, selects display row 0, the Total row while the list
    // keeps reply order. Selecting runs the selection handler, which requests the row's dates.
    int target = 0;
    for (int row = 0; FRowId != 0 && row < FNamedProxy->rowCount(); ++row)
      if (GetNamedItem(NamedRow(row)).RowId() == FRowId) {
        target = row;
        break;
      }
    const QModelIndex index = FNamedProxy->index(target, 0);
    stNames->scrollTo(index, QAbstractItemView::PositionAtCenter);
    stNames->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  stNames->setFocus();
}

void TfmUsageReport::GetUsageByDateComplete(TCommandReader& Reader) {
  std::vector<std::unique_ptr<TUsageDatedItem>> rows = ReadUsageByDate(Reader);
  FDatedModel->SetItems({std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())});
  // The dates replace the list, then the first date's hours are loaded if the chart is shown.
  LoadFirstDateHours();
}

void TfmUsageReport::GetUsageByHourComplete(TCommandReader& Reader) {
  const std::vector<TUsageHour> hours = ReadUsageByHour(Reader);
  FUsageChart->Clear();
  const QLocale locale;
  for (const TUsageHour& hour : hours)
    FUsageChart->AddPoint(hour.RecvBytes, hour.SendBytes, HourCaption(locale, hour.Hour));
  FUsageChart->update();
}

void TfmUsageReport::ResetUsageComplete(TCommandReader&) {
  // Decremented before the reload, so a later failure is no longer reported as a failed reset.
  --FResetsPending;
  RequestProcessUsage();
}

void TfmUsageReport::WorkerChanged() {
  // Once closed, or with a close already queued, further changes are ignored.
  if (FClosed || FClosePending) return;
  if (FNodeDevice->State() != dsReady) {
    FClosePending = true;
    // Not inside the worker's hand-over: the window, and the worker with it, may go
    // while the error box is open (the operator closes it).
    QMetaObject::invokeMethod(
        this,
        [this, error = FResetsPending > 0 ? FNodeDevice->StatusText() : QString()] {
          // The error box is modal; the pointer tells whether the window is still there once it
          // closes.
          const QPointer<TfmUsageReport> self(this);
          // The operator confirmed a destructive command: say how it failed rather than vanish.
          if (!error.isEmpty()) TDialogMessage::Error(error);
          if (self && !FClosed) close();
        },
        Qt::QueuedConnection);
    return;
  }
  // A ready worker may have changed Open File Location's state and the rows' images.
  UpdateActions();
  stNames->viewport()->update();
  stDates->viewport()->update();
}

// ---------------------------------------------------------------------------
// Selection, period and chart

void TfmUsageReport::PeriodChanged() {
  // Remembered before the request, so the new reply selects the same application again.
  RememberRow();
  RequestProcessUsage();
}

void TfmUsageReport::RememberRow() {
  const QModelIndex focused = stNames->currentIndex();
  if (!focused.isValid()) return;
  const uint64_t rowId = GetNamedItem(RowData(*stNames, focused)).RowId();
  // The Total row's id is 0 and is not kept, so selecting Total keeps the last application as the
  // one to return to.
  if (rowId != 0) FRowId = rowId;
}

void TfmUsageReport::LoadFirstDateHours() {
  // With the chart hidden, no hours are asked for; ShowChart calls this again.
  if (FUsageChart->isHidden() || FDatedProxy->rowCount() == 0) return;
  const QModelIndex first = FDatedProxy->index(0, 0);
  // Selecting a new row requests its hours through the selection handler; a row already
  // selected is asked for here. Never both.
  if (stDates->currentIndex().row() == 0 && stDates->selectionModel()->isRowSelected(0)) {
    RequestUsageByHour();
    return;
  }
  stDates->selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Shows the chart and its handle, gives it room, then loads the first date's hours.
void TfmUsageReport::ShowChart() {
  FUsageChart->show();
  // The splitter follows its widgets only at its next layout; the handle goes with the chart now.
  spBottom()->show();
  GiveChartItsShare();
  LoadFirstDateHours();
}

void TfmUsageReport::GiveChartItsShare() {
  // A chart shown anew gets a third of the panes' height (at least its design height when
  // there is room), taken from the lists in proportion; a height the user gave it stays.
  QList<int> sizes = spMain->sizes();
  const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
  const int design = static_cast<int>(std::lround(ChartHeight * logicalDpiY() / 96.0));
  // Example: panes of 300, 200 and 0 at 96 dots per inch give a total of 500 and a chart of
  // max(166, min(120, 250)) = 166. The room of 334 is split as 300 × 334 / 500 = 200 and 134.
  const int chart = std::max(total / 3, std::min(design, total / 2));
  if (total <= 0 || sizes.size() != 3 || sizes[2] >= chart) return;
  const int lists = sizes[0] + sizes[1];
  const int room = total - chart;
  // 64-bit arithmetic keeps the product from overflowing; with no list height, the room is split
  // in halves.
  sizes[0] = lists > 0 ? int(int64_t(sizes[0]) * room / lists) : room / 2;
  sizes[1] = room - sizes[0];
  sizes[2] = chart;
  spMain->setSizes(sizes);
}

void TfmUsageReport::HideChart() {
  FUsageChart->hide();
  spBottom()->hide();
}

void TfmUsageReport::UpdateActions() {
  // The save actions need rows, and Open File Location a selection on a local worker.
  acSavePerApp->setEnabled(FNamedProxy->rowCount() > 0);
  acSavePerDay->setEnabled(FDatedProxy->rowCount() > 0);
  acOpenFileLocation->setEnabled(stNames->selectionModel()->hasSelection() && FNodeDevice->IsLocal());
}

// ---------------------------------------------------------------------------
// Reset, file location, reports

void TfmUsageReport::acResetExecute() {
  if (!TDialogMessage::Confirm(
          Translate(u"This will delete all past network usage records. Are you sure you want to do this?")))
    return;
  // Counted before the command is queued, so a worker failure in between reports its status text.
  ++FResetsPending;
  FNodeDevice->AddCommand(XmlResetUsage, {}, {}, Completion(&TfmUsageReport::ResetUsageComplete), NoContext());
}

void TfmUsageReport::acOpenFileLocationExecute() {
  const QModelIndexList rows = stNames->selectionModel()->selectedRows();
  // Single selection, so the first selected row is the only one.
  if (!rows.isEmpty()) OpenFileLocation(GetNamedItem(RowData(*stNames, rows.first())).FileName());
}

// Filter index 0 writes HTML, 1 text and any other CSV. CSV gets raw numbers, the others the
// list's cell texts. Rows follow the view's sorted order, and headings come in logical column
// order, whatever order the user dragged the headers into.
void TfmUsageReport::SaveReport(const TUsageListView& Tree, TRowWriter RowWriter) {
  const QStringList filters{Translate(u"HTML files") + QStringLiteral(" (*.htm)"),
                            Translate(u"Text files") + QStringLiteral(" (*.txt)"),
                            Translate(u"CSV files") + QStringLiteral(" (*.csv)")};
  const std::optional<TSaveDialogAnswer> answer = RunSaveDialog({.Owner = this, .NameFilters = filters});
  if (!answer) return;
  const int type = answer->FilterIndex;
  Assert(type >= 0 && type < filters.size(), UnitName, 302);
  const TReportWriterFactory createWriter = [type](QIODevice& Output) -> std::unique_ptr<IReportWriter> {
    if (type == 0) return std::make_unique<THTMLReportWriter>(Output);
    if (type == 1) return std::make_unique<TTextReportWriter>(Output);
    return std::make_unique<TCSVReportWriter>(Output);
  };
  const bool formatted = type != 2;
  const QAbstractItemModel& rows = *Tree.model();
  WriteReportFile(WithFilterExtension(answer->FileName, filters[type]), createWriter, [&](IReportWriter& Writer) {
    Writer.WriteHeader();
    Writer.NewGroup(windowTitle());
    QStringList headings;
    for (int column = 0; column < UsageListColumns; ++column)
      headings.append(rows.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    Writer.AddHeadings(headings);
    for (int row = 0; row < rows.rowCount(); ++row) {
      Writer.NewRow();
      RowWriter(Writer, RowData(Tree, rows.index(row, 0)), formatted);
      Writer.EndRow();
    }
    Writer.EndGroup();
    Writer.WriteFooter();
  });
}

namespace {

// Unformatted rows get the raw byte counts, including the saturated sum; formatted rows get the
// cells' texts, which are empty for 0.
void WriteSizes(IReportWriter& Writer, const TUsageBaseItem& Item, bool Formatted) {
  if (!Formatted) {
    Writer.AddValue(Item.RecvBytes());
    Writer.AddValue(Item.SendBytes());
    Writer.AddValue(Item.BothBytes());
    return;
  }
  for (int column : {ucRecv, ucSend, ucBoth})
    Writer.AddValue(UsageCellText(Item, column));
}

} // namespace

void TfmUsageReport::WriteApplicationRow(IReportWriter& Writer, const TUsageNodeData& Data, bool Formatted) {
  const TUsageNamedItem& item = GetNamedItem(Data);
  // The text shown in column 0: "Total", the description or the file name.
  Writer.AddValue(item.ToString());
  WriteSizes(Writer, item, Formatted);
}

// Writes a date row: the date itself, then the three sizes.
void TfmUsageReport::WriteDateRow(IReportWriter& Writer, const TUsageNodeData& Data, bool Formatted) {
  const TUsageDatedItem& item = GetDatedItem(Data);
  // The short date, never "Today" or "Yesterday": a report is read on other days.
  Writer.AddValue(item.Date());
  WriteSizes(Writer, item, Formatted);
}
