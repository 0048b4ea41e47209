/*
 * Shows the model's tree through a sort-and-filter proxy, with a delegate that paints each cell's
 * image, styles and, in the Chart column, a throughput graph. TTreeImages supplies the pictures: a
 * fixed set loaded once, flags drawn on first use and cached, and process icons taken from
 * TProcessIcon. The view gives the model callbacks that turn location codes and processes into
 * image indices through TTreeImages. Every index Qt hands the view is a proxy index and is mapped
 * to the source before the model's ids are looked up. A focus change reloads the bottom chart by
 * queuing a request on the owning device, selection is held to one tree level, and collapsing a
 * node drops its children from the model.
 */
#include "GUI.MainView.h"

#include "Common.Component.Throughput.h"
#include "Common.Lang.h"
#include "Common.UITypes.h"
#include "GUI.Images.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <cmath>

namespace {

// The constructor reads this by FTreeView's positions, so it must hold at least as many names as
// FTreeView has slots.
constexpr std::array TreeImageNames{u"pc-on", u"pc-off", u"hourglass", u"gear", u"console",
                                    u"speed", u"clock",  u"block",     u"sum"};

// Design widths of the columns in index order, in pixels at 96 dots per inch.
constexpr std::array DesignWidths{160, 56, 56, 80, 64, 64};
// Bounds for header sections, also applied to every width DefaultColumnWidth returns.
constexpr int MinColumnWidth = 8;
constexpr int MaxColumnWidth = 8000;
// Pixels of indentation per tree level.
constexpr int Indent = 14;

// Text colour of cells whose SilverRole is true.
const QColor SilverText(0xC0, 0xC0, 0xC0);
// Frame colour of the rate graphs in the dark style.
constexpr TColor DarkFrameColor = 0x808080;

// Rounds up, so an 18-pixel icon gives 22.5, which becomes 23.
int RowHeightFor(int IconSize) { return static_cast<int>(std::ceil(IconSize * 1.25)); }

// Only plain ASCII letters pass, so codes of any other length or with other characters get no flag
// and are never cached.
bool IsTwoAsciiLetters(const QString& Code) {
  const auto isLetter = [](QChar C) { return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z'); };
  return Code.size() == 2 && isLetter(Code[0]) && isLetter(Code[1]);
}

} // namespace

// ---------------------------------------------------------------------------
// TTreeImages

TTreeImages::TTreeImages(int IconSize, TProcessIcon& ProcessIcons) : FIconSize(IconSize), FProcessIcons(ProcessIcons) {
  // Each tree image is loaded once here, by its folder-prefixed name, at the icon size.
  for (size_t i = 0; i < FTreeView.size(); ++i)
    FTreeView[i] = DrawImage(QStringLiteral("TreeView\\") + QString::fromUtf16(TreeImageNames[i]), IconSize);
}

QPixmap TTreeImages::Pixmap(const TImageRef& Image) {
  // A negative index means no image in every list.
  if (Image.Index < 0) return {};
  switch (Image.List) {
  case ilTreeView:
    return size_t(Image.Index) < FTreeView.size() ? FTreeView[size_t(Image.Index)] : QPixmap();
  case ilGeo: {
    // Flags are drawn only on first request, at three quarters of the icon size (12 pixels for a
    // 16-pixel icon), and kept in FFlags from then on.
    if (Image.Index >= FlagCodes().size()) return {};
    auto found = FFlags.find(Image.Index);
    if (found == FFlags.end())
      found = FFlags.insert(Image.Index, FlagImage(FlagCodes()[Image.Index], FIconSize * 3 / 4));
    return found.value();
  }
  case ilProcessIcons:
    // Process icons are not cached here; each request goes back to TProcessIcon.
    return Image.Index < FProcessIcons.Count() ? FProcessIcons.Image(Image.Index) : QPixmap();
  default:
    return {};
  }
}

// Keys are lower case, so "US" and "us" share one entry, and the lookup's result is stored whether
// or not a flag was found.
int TTreeImages::GeoImageIndex(const QString& Code) {
  if (!IsTwoAsciiLetters(Code)) return -1;
  const QString key = Code.toLower();
  const auto found = FGeoCache.constFind(key);
  if (found != FGeoCache.constEnd()) return found.value();
  const int index = int(FlagCodes().indexOf(key));
  FGeoCache.insert(key, index);
  return index;
}

// ---------------------------------------------------------------------------
// TMainViewDelegate

TMainViewDelegate::TMainViewDelegate(TTreeModel& Model, TTreeProxyModel& Proxy, TTreeImages& Images, QObject* Parent)
    : QStyledItemDelegate(Parent), FModel(Model), FProxy(Proxy), FImages(Images),
      FRowHeight(RowHeightFor(Images.IconSize())) {}

// Keeps the base width but forces the fixed row height, in step with setUniformRowHeights in the
// view.
QSize TMainViewDelegate::sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  return {QStyledItemDelegate::sizeHint(Option, Index).width(), FRowHeight};
}

bool TMainViewDelegate::helpEvent(QHelpEvent* Event, QAbstractItemView* View, const QStyleOptionViewItem& Option,
                                  const QModelIndex& Index) {
  // Leaves to Qt anything but a tooltip over the Name column, and any cell whose model already
  // gives a tooltip.
  if (Event == nullptr || Event->type() != QEvent::ToolTip || !Index.isValid() || Index.column() != tcName ||
      Index.data(Qt::ToolTipRole).isValid())
    return QStyledItemDelegate::helpEvent(Event, View, Option, Index);
  // The width the cell would need for its image and whole text, against the width it has.
  if (QStyledItemDelegate::sizeHint(Option, Index).width() <= Option.rect.width()) {
    // Hides any tooltip still showing, so one from a cut cell does not linger over a cell whose
    // text fits.
    QToolTip::hideText();
    Event->ignore();
    return false;
  }
  // With the cell rectangle given, Qt hides the tooltip once the pointer leaves this cell.
  QToolTip::showText(Event->globalPos(), Index.data(Qt::DisplayRole).toString(), View->viewport(), Option.rect);
  return true;
}

void TMainViewDelegate::initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const {
  QStyledItemDelegate::initStyleOption(Option, Index);
  // Without the focus state the style draws no focus rectangle.
  Option->state &= ~QStyle::State_HasFocus;
  const TImageRef image{static_cast<TImageList>(Index.data(ImageListRole).toInt()), Index.data(ImageIndexRole).toInt()};
  const QPixmap pixmap = FImages.Pixmap(image);
  // Only a non-null pixmap turns the decoration on, and it takes the pixmap's own size, so flags
  // keep their smaller size.
  if (!pixmap.isNull()) {
    Option->features |= QStyleOptionViewItem::HasDecoration;
    Option->icon = QIcon(pixmap);
    Option->decorationSize = pixmap.size();
  }
  if (Index.data(UnderlineRole).toBool()) Option->font.setUnderline(true);
  if (Index.data(SilverRole).toBool()) Option->palette.setColor(QPalette::Text, SilverText);
}

void TMainViewDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  // The base paint draws background and selection first; the graph then goes over the Chart cell.
  QStyledItemDelegate::paint(Painter, Option, Index);
  if (Index.column() == tcChart) PaintChart(Painter, Option, FModel.IdOf(FProxy.mapToSource(Index)));
}

// Starts from the owning device's flows and switches to the process's or connection's own when the
// node is one.
void TMainViewDelegate::PaintChart(QPainter* Painter, const QStyleOptionViewItem& Option, TNodeId Id) const {
  const TNodeData& data = FModel.NodeData(Id);
  TNodeDevice& device = FModel.OwningDeviceOf(Id);
  const TFlowInfo* recv = &device.RecvFlow();
  const TFlowInfo* send = &device.SendFlow();
  if (data.Kind == nkProcess) {
    recv = &FModel.ProcessOf(Id).RecvFlow;
    send = &FModel.ProcessOf(Id).SendFlow;
  } else if (data.Kind == nkConnection) {
    recv = &FModel.ConnectionOf(Id).RecvFlow;
    send = &FModel.ConnectionOf(Id).SendFlow;
  }
  TThroughputGraph graph(*recv, *send);
  graph.FRecvColor = UISettings.RecvColor;
  graph.FSendColor = UISettings.SendColor;
  graph.FBarWidth = UISettings.TickWidth;
  // Every row of one device is drawn against the device's largest sample.
  graph.FMaxValue = device.GetMaxRate();
  if (FDarkStyle) {
    graph.FFrameColor = DarkFrameColor;
    graph.FBackColor = UISettings.BackColor;
  }
  // The graph is inset by one pixel on every side, hence the sizes minus 2 and the offset of 1
  // below.
  graph.SetSize(Option.rect.width() - 2, Option.rect.height() - 2);
  graph.Draw();
  Painter->drawImage(Option.rect.left() + 1, Option.rect.top() + 1, graph.Image());
}

// ---------------------------------------------------------------------------
// TMainView

TMainView::TMainView(TTreeModel& Model, TProcessIcon& ProcessIcons, QWidget* Parent)
    : QTreeView(Parent), FModel(Model), FProxy(Model), FImages(ProcessIcons.IconSize(), ProcessIcons),
      FDelegate(Model, FProxy, FImages) {
  // These lambdas capture this, so the destructor must clear them before FImages goes away.
  FModel.SetGeoSource([this](const QString& Code) { return FImages.GeoImageIndex(Code); });
  FModel.SetProcessIconSource([this](const TNodeProcess& Process, TNodeId DeviceNode) {
    return FImages.ProcessIcons().GetImageIndex(Process, DeviceNode);
  });
  setModel(&FProxy);
  setItemDelegate(&FDelegate);
  setUniformRowHeights(true);
  const int iconSize = FImages.IconSize();
  setIconSize(QSize(iconSize, iconSize));
  setIndentation(Indent);
  setSelectionMode(ExtendedSelection);
  setSelectionBehavior(SelectRows);
  setAllColumnsShowFocus(true);
  // A double-click opens the node's settings or limits; it does not fold the node too.
  setExpandsOnDoubleClick(false);

  QHeaderView& columns = *header();
  columns.setSectionsMovable(true);
  columns.setSectionsClickable(true);
  columns.setSectionResizeMode(QHeaderView::Interactive);
  columns.setStretchLastSection(false);
  columns.setMinimumSectionSize(MinColumnWidth);
  columns.setMaximumSectionSize(MaxColumnWidth);
  columns.setSortIndicatorShown(true);
  // Widths are set before sorting is enabled and the header is shown.
  for (int column = 0; column < TreeColumnCount; ++column)
    columns.resizeSection(column, DefaultColumnWidth(column));
  // Without this, enabling sorting sorts by the first column at once.
  columns.setSortIndicator(-1, Qt::AscendingOrder);
  setSortingEnabled(true);

  connect(this, &QTreeView::expanded, this, &TMainView::NodeExpanded);
  connect(this, &QTreeView::collapsed, this, &TMainView::NodeCollapsed);
}

// Clears the callbacks so the model never calls into this view's destroyed members.
TMainView::~TMainView() {
  FModel.SetGeoSource({});
  FModel.SetProcessIconSource({});
}

int TMainView::DefaultColumnWidth(int Column) const { return DefaultColumnWidth(Column, UISettings); }

// Tests against the width in automatic units: a column at an automatic default of 70 when the
// chosen units need 90 grows to 90, but one narrowed to 60 stays at 60, and one already 90 or
// wider is left alone.
void TMainView::FitValueColumnsToUnits() {
  TSettings automatic = UISettings;
  automatic.RateFormat = vfAuto;
  automatic.SizeFormat = vfAuto;
  for (const int column : {int(tcDownload), int(tcUpload), int(tcSession)}) {
    const int chosen = DefaultColumnWidth(column);
    const int current = header()->sectionSize(column);
    if (current < chosen && current >= DefaultColumnWidth(column, automatic)) header()->resizeSection(column, chosen);
  }
}

int TMainView::DefaultColumnWidth(int Column, const TSettings& Settings) const {
  // At 144 dots per inch the scale is 1.5, so the first column's design width of 160 becomes 240.
  const double scale = logicalDpiX() / 96.0;
  int width = static_cast<int>(std::nearbyint(DesignWidths[size_t(Column)] * scale));
  // The design widths suit a small system font: a larger one, or a longer caption in
  // the language in force, widens the column to what it exists to show.
  width = std::max(width, header()->sectionSizeHint(Column));
  QStringList texts;
  // Each of WidestValues is formatted as Settings would show it; only the rate and size columns
  // use them.
  for (const uint64_t value : WidestValues) {
    if (Column == tcDownload || Column == tcUpload) texts.append(Settings.FormatRate(value, -1));
    if (Column == tcSession) texts.append(Settings.FormatSize(value, -1));
  }
  // The priority column measures each of its three texts.
  if (Column == tcPriority)
    for (const TPriority priority : {prNormal, prHigh, prLow})
      texts.append(TTreeModel::PriorityText(priority));
  QString widest;
  for (const QString& text : texts)
    if (fontMetrics().horizontalAdvance(text) > fontMetrics().horizontalAdvance(widest)) widest = text;
  if (!widest.isEmpty()) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.text = widest;
    option.features |= QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    option.decorationSize = iconSize();
    width = std::max(width, style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width());
  }
  return std::clamp(width, MinColumnWidth, MaxColumnWidth);
}

// Scales by the device pixel ratio and rounds up, so a 16-pixel metric at a ratio of 1.5 gives 24.
int TMainView::SmallIconSize(const QWidget& Widget) {
  return static_cast<int>(
      std::ceil(Widget.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &Widget) * Widget.devicePixelRatioF()));
}

TNodeId TMainView::FocusedNode() const {
  const QModelIndex current = currentIndex();
  // 0 stands for no focused node throughout this class.
  return current.isValid() ? FModel.IdOf(FProxy.mapToSource(current)) : 0;
}

std::vector<TNodeId> TMainView::SelectedNodes() const {
  std::vector<TNodeId> ids;
  QModelIndexList rows = selectionModel()->selectedRows();
  // The selection model keeps rows in selection order; sorting by each row's on-screen top gives
  // display order.
  std::sort(rows.begin(), rows.end(), [this](const QModelIndex& Left, const QModelIndex& Right) {
    return visualRect(Left).top() < visualRect(Right).top();
  });
  for (const QModelIndex& row : rows)
    ids.push_back(FModel.IdOf(FProxy.mapToSource(row)));
  return ids;
}

void TMainView::ApplyFilter(const QString& FindText) {
  // Updates are held off while the proxy refilters, so the view repaints once at the end.
  setUpdatesEnabled(false);
  FProxy.SetFindText(FindText);
  setUpdatesEnabled(true);
}

void TMainView::BuildColumnsMenu(QMenu& Menu) {
  FColumnItems.clear();
  for (int column = 0; column < TreeColumnCount; ++column) {
    // English: the window's translation pass takes the captions as they are now for the
    // originals of every later language.
    QAction* item = Menu.addAction(TTreeModel::ColumnTitle(column));
    item->setCheckable(true);
    item->setChecked(!isColumnHidden(column));
    // The column index in the item's data is what ApplyColumnsMenu reads back.
    item->setData(column);
    connect(item, &QAction::triggered, this, &TMainView::ApplyColumnsMenu);
    FColumnItems.push_back(item);
  }
}

void TMainView::ApplyColumnsMenu() {
  header()->setUpdatesEnabled(false);
  // Any item's trigger reapplies every item's state.
  for (const QAction* item : FColumnItems)
    setColumnHidden(item->data().toInt(), !item->isChecked());
  header()->setUpdatesEnabled(true);
}

void TMainView::SetPopupMenus(QMenu* Device, QMenu* Process, QMenu* Connection) {
  // contextMenuEvent indexes this array by node kind, so the order must follow the kind values.
  FPopupMenus = {Device, Process, Connection};
}

void TMainView::currentChanged(const QModelIndex& Current, const QModelIndex& Previous) {
  QTreeView::currentChanged(Current, Previous);
  // The chart is reloaded before the focus callback runs.
  ReloadBottomChart();
  if (!FOnFocusKind) return;
  const TNodeId focused = FocusedNode();
  FOnFocusKind(focused != 0 ? std::optional(FModel.NodeKind(focused)) : std::nullopt);
}

void TMainView::RetitleBottomChart() {
  if (!FBottomChart) return;
  const TNodeId focused = FocusedNode();
  FBottomChart->SetTitle(focused != 0 ? FModel.CellText(focused, tcName) : QString());
}

void TMainView::ReloadBottomChart() {
  // With no focused node or no completion handler, the chart stays cleared and only its title is
  // set.
  if (FBottomChart) FBottomChart->Clear();
  RetitleBottomChart();
  const TNodeId id = FocusedNode();
  if (id == 0 || !FLargeFlowCompletion) return;
  // The request sends a type field plus one key: "h" alone for a device, "p" with the process id,
  // "c" with the connection hash.
  QStringList names{QStringLiteral("type")};
  TVariantDynArray values;
  switch (FModel.NodeKind(id)) {
  case nkDevice:
    values = {QStringLiteral("h")};
    break;
  case nkProcess:
    names.append(QStringLiteral("pid"));
    values = {QStringLiteral("p"), FModel.ProcessOf(id).ProcessID()};
    break;
  case nkConnection:
    names.append(QStringLiteral("hash"));
    values = {QStringLiteral("c"), FModel.ConnectionOf(id).Hash()};
    break;
  }
  // A device that is not ready drops it: its session setup reloads the chart.
  FModel.OwningDeviceOf(id).AddCommand(XmlGetLargeFlow, names, std::move(values), FLargeFlowCompletion,
                                       TCommandContext::Node(id));
}

// Counts ancestors, so a top-level row has depth 0.
int TMainView::Depth(const QModelIndex& Index) {
  int depth = 0;
  for (QModelIndex parent = Index.parent(); parent.isValid(); parent = parent.parent())
    ++depth;
  return depth;
}

void TMainView::selectionChanged(const QItemSelection& Selected, const QItemSelection& Deselected) {
  QTreeView::selectionChanged(Selected, Deselected);
  // FTrimmingSelection stops the deselection below from running this trim again.
  if (FTrimmingSelection || Selected.isEmpty()) return;
  // One level at a time: the level of what was selected before, or else of the first
  // row added; additions at another level are dropped.
  QItemSelection before = selectionModel()->selection();
  // Taking away what was just added leaves what was selected before.
  before.merge(Selected, QItemSelectionModel::Deselect);
  const QModelIndexList earlier = before.indexes();
  // If a process at depth 1 was selected and a Ctrl-click adds a device at depth 0, the device is
  // deselected again.
  const int level = Depth(earlier.isEmpty() ? Selected.indexes().first() : earlier.first());
  QItemSelection dropped;
  for (const QModelIndex& index : Selected.indexes())
    if (index.column() == 0 && Depth(index) != level) dropped.select(index, index);
  if (dropped.isEmpty()) return;
  FTrimmingSelection = true;
  selectionModel()->select(dropped, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  FTrimmingSelection = false;
}

void TMainView::mousePressEvent(QMouseEvent* Event) {
  // A right click selects the row under the pointer (unless it is selected already).
  if (Event->button() == Qt::RightButton) {
    // Returns without the base handler, so a right click on a selected row keeps a multi-row
    // selection intact.
    const QModelIndex index = indexAt(Event->position().toPoint());
    if (index.isValid() && !selectionModel()->isSelected(index))
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return;
  }
  QTreeView::mousePressEvent(Event);
}

void TMainView::mouseDoubleClickEvent(QMouseEvent* Event) {
  QTreeView::mouseDoubleClickEvent(Event);
  const TNodeId focused = FocusedNode();
  // The focused node is read after the base handler; connections get no double-click action.
  if (focused == 0 || !FOnDoubleClick) return;
  const TNodeKind kind = FModel.NodeKind(focused);
  if (kind != nkConnection) FOnDoubleClick(kind);
}

void TMainView::contextMenuEvent(QContextMenuEvent* Event) {
  const QModelIndex index = indexAt(Event->pos());
  // A click outside any row, or on a kind with no menu set, shows nothing.
  if (!index.isValid()) return;
  QMenu* menu = FPopupMenus[FModel.NodeKind(FModel.IdOf(FProxy.mapToSource(index)))];
  if (menu) menu->popup(Event->globalPos());
}

void TMainView::NodeExpanded(const QModelIndex& Index) {
  const TNodeId id = FModel.IdOf(FProxy.mapToSource(Index));
  // Only processes report their expansion.
  if (FModel.NodeKind(id) == nkProcess && FOnExpandProcess) FOnExpandProcess(id);
}

void TMainView::NodeCollapsed(const QModelIndex& Index) {
  const TNodeId id = FModel.IdOf(FProxy.mapToSource(Index));
  // Once set, the flag stays set; expanding again does not clear it.
  if (FModel.NodeKind(id) == nkDevice) FCollapsed = true;
  // A collapsed node lets its children go; the next reply brings them back.
  if (FModel.NodeKind(id) != nkConnection) FModel.RemoveAllChildren(id);
}

void TMainView::keyboardSearch(const QString& Search) {
  if (Search.isEmpty()) return;
  // A pause longer than the platform's keyboard input interval starts a new text; otherwise the
  // keystroke extends it, so typing "fi" quickly searches for "fi" rather than "i".
  if (!FSearchTimer.isValid() || FSearchTimer.elapsed() > QApplication::keyboardInputInterval()) FSearchText.clear();
  FSearchText += Search;
  FSearchTimer.start();
  FindFromTop({}, FSearchText);
}

// Depth first in display order: each row is tested before its children, so the first match from
// the top wins. Collapsed devices and processes have had their children removed, so only rows the
// model still holds are searched.
bool TMainView::FindFromTop(const QModelIndex& Parent, const QString& Text) {
  for (int row = 0; row < FProxy.rowCount(Parent); ++row) {
    const QModelIndex index = FProxy.index(row, tcName, Parent);
    if (TTreeProxyModel::NameBeginsWith(index.data().toString(), Text)) {
      // The match's ancestors are expanded so the selected row is visible.
      for (QModelIndex parent = Parent; parent.isValid(); parent = parent.parent())
        expand(parent);
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      scrollTo(index);
      return true;
    }
    if (FindFromTop(index, Text)) return true;
  }
  return false;
}
