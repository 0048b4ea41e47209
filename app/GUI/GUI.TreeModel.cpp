/*
 * Keeps the console tree of devices, their processes and those processes' connections, and serves
 * it to Qt views, with a proxy that sorts and filters it. Each node has an id, registered in
 * FNodes, that callers use instead of pointers. Qt indexes carry the node's own address. Every
 * change goes through AddChild or RemoveRange between the matching begin/end insert or remove
 * calls, so that the ids in FNodes, each node's Row and the views stay in step. Queries turn an id
 * back into its device, process or connection. The cell methods derive each column's text, image
 * and sort order from those objects. TTreeProxyModel sorts through CompareNodes and hides the
 * processes whose names lack the find text.
 */
#include "GUI.TreeModel.h"

#include "Common.Lang.h"
#include "Common.UITypes.h"

#include <QLocale>

#include <algorithm>
#include <utility>

namespace {

// Passed to every Assert so that a failure names this unit.
constexpr std::string_view UnitName = "GUI.TreeModel";

// Rates of 1024 bytes per second or less, and sizes of 0, show as empty cells.
constexpr int32_t RateBlankBelow = 1024;
constexpr int32_t SizeBlankBelow = 0;

QString RateText(const TFlowInfo& Flow) { return UISettings.FormatRate(Flow.GetRate(), RateBlankBelow); }

// The control image of a rate column for a control type and that direction's values.
TImageRef ControlImage(TCtrlType CtrlType, int32_t Limit, int32_t Delay) {
  switch (CtrlType) {
  case ctLimited:
    return Limit > 0 ? TImageRef{ilTreeView, tiSpeed} : TImageRef{};
  case ctDelayed:
    return Delay > 0 ? TImageRef{ilTreeView, tiClock} : TImageRef{};
  case ctBlocked:
    return {ilTreeView, tiBlock};
  default:
    return {};
  }
}

// Compares rather than subtracts, because the difference of two uint64_t values does not fit an
// int.
int CompareNumbers(uint64_t Left, uint64_t Right) { return Left < Right ? -1 : Left > Right ? 1 : 0; }

} // namespace

// Row must always equal the node's position in Parent->Children: IndexOfNode builds indexes from
// it without searching.
struct TTreeModel::TTreeNode {
  TNodeData Data;
  TTreeNode* Parent = nullptr;
  size_t Row = 0;
  // A process shows an expander while it is connected (kept here so that the model
  // says so consistently until the change reaches views).
  bool ShowsChildren = false;
  // Declared last: the children go before the node's own object.
  std::vector<std::unique_ptr<TTreeNode>> Children;
};

// The root stands for the invisible top of the tree: invalid indexes map to it and Node(0) returns
// it. It carries no object.
TTreeModel::TTreeModel(QObject* Parent) : QAbstractItemModel(Parent), FRoot(std::make_unique<TTreeNode>()) {}

TTreeModel::~TTreeModel() = default;

// ---------------------------------------------------------------------------
// Changes

TNodeId TTreeModel::AddChild(TTreeNode& Parent, TNodeData Data) {
  // Appends at the end, so Row is the parent's old child count, and takes a fresh id from FNextId.
  // It sends no signal; callers bracket it with beginInsertRows and endInsertRows.
  auto node = std::make_unique<TTreeNode>();
  node->Data = std::move(Data);
  node->Data.Id = FNextId++;
  node->Parent = &Parent;
  node->Row = Parent.Children.size();
  if (node->Data.Kind == nkProcess)
    node->ShowsChildren = std::get<std::unique_ptr<TNodeProcess>>(node->Data.Obj)->Connected;
  const TNodeId id = node->Data.Id;
  FNodes.emplace(id, node.get());
  Parent.Children.push_back(std::move(node));
  return id;
}

// A device always goes after the existing devices, as the last top-level row.
TNodeId TTreeModel::AddDevice(std::shared_ptr<TNodeDevice> Device) {
  Assert(Device != nullptr, UnitName, __LINE__);
  const int row = int(FRoot->Children.size());
  beginInsertRows({}, row, row);
  const TNodeId id = AddChild(*FRoot, TNodeData{nkDevice, 0, std::move(Device)});
  endInsertRows();
  return id;
}

// Kind - 1 requires the parent to be of the node kind just before Kind, so processes go under a
// device and connections under a process. The early return keeps an empty batch from signalling an
// insertion whose last row precedes its first. All entries are announced as one block.
template <typename TEntry>
void TTreeModel::AddChildren(TNodeId ParentId, TNodeKind Kind, std::vector<std::unique_ptr<TEntry>> Entries) {
  TTreeNode& parent = Node(ParentId);
  Assert(ParentId != 0 && parent.Data.Kind == Kind - 1, UnitName, __LINE__);
  if (Entries.empty()) return;
  const int first = int(parent.Children.size());
  beginInsertRows(IndexOfNode(parent, 0), first, first + int(Entries.size()) - 1);
  for (auto& entry : Entries)
    AddChild(parent, TNodeData{Kind, 0, std::move(entry)});
  endInsertRows();
}

void TTreeModel::AddProcesses(TNodeId Device, std::vector<std::unique_ptr<TNodeProcess>> Processes) {
  AddChildren(Device, nkProcess, std::move(Processes));
}

void TTreeModel::AddConnections(TNodeId Process, std::vector<std::unique_ptr<TNodeConnection>> Connections) {
  AddChildren(Process, nkConnection, std::move(Connections));
}

// Drops the ids of the whole subtree from FNodes, children first. The nodes themselves are freed
// when the caller erases them, and after that Node() fails its assertion for any of those ids.
void TTreeModel::Forget(TTreeNode& Node) {
  for (const auto& child : Node.Children)
    Forget(*child);
  FNodes.erase(Node.Data.Id);
}

// First and Last are inclusive. Removing rows 2..3 of six gives the former rows 4 and 5 the Row
// values 2 and 3; without this renumbering, later indexes would point at the wrong rows.
void TTreeModel::RemoveRange(TTreeNode& Parent, size_t First, size_t Last) {
  beginRemoveRows(IndexOfNode(Parent, 0), int(First), int(Last));
  for (size_t i = First; i <= Last; ++i)
    Forget(*Parent.Children[i]);
  Parent.Children.erase(Parent.Children.begin() + std::ptrdiff_t(First),
                        Parent.Children.begin() + std::ptrdiff_t(Last) + 1);
  for (size_t i = First; i < Parent.Children.size(); ++i)
    Parent.Children[i]->Row = i;
  endRemoveRows();
}

// Rows must be ascending and in range. Consecutive rows form one run, removed with a single
// signal: for {1, 2, 5}, row 5 goes first and then rows 1..2. Empty Rows removes nothing.
void TTreeModel::RemoveChildren(TNodeId ParentId, std::span<const size_t> Rows) {
  TTreeNode& parent = Node(ParentId);
  Assert(std::is_sorted(Rows.begin(), Rows.end()) && (Rows.empty() || Rows.back() < parent.Children.size()), UnitName,
         __LINE__);
  // Runs from the back, so that the rows of the runs before stay as given.
  size_t end = Rows.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && Rows[begin - 1] + 1 == Rows[begin])
      --begin;
    RemoveRange(parent, Rows[begin], Rows[end - 1]);
    end = begin;
  }
}

void TTreeModel::RemoveAllChildren(TNodeId ParentId) {
  TTreeNode& parent = Node(ParentId);
  // An empty parent is left alone: RemoveRange needs at least one row.
  if (!parent.Children.empty()) RemoveRange(parent, 0, parent.Children.size() - 1);
}

// Works for any non-root node; for a device, Parent is the root.
void TTreeModel::RemoveNode(TNodeId Id) {
  TTreeNode& node = Node(Id);
  RemoveRange(*node.Parent, node.Row, node.Row);
}

// For each process in rows First..Last, a process that is no longer connected loses its connection
// rows; those removals are signalled before the change itself. When Connected differs from
// ShowsChildren, the row is also noted for a separate expander update.
void TTreeModel::ChildrenChanged(TNodeId ParentId, int First, int Last) {
  TTreeNode& parent = Node(ParentId);
  Assert(First >= 0 && First <= Last && size_t(Last) < parent.Children.size(), UnitName, __LINE__);
  std::vector<int> expanderChanged;
  for (int row = First; row <= Last; ++row) {
    TTreeNode& child = *parent.Children[size_t(row)];
    if (child.Data.Kind != nkProcess) continue;
    const bool connected = std::get<std::unique_ptr<TNodeProcess>>(child.Data.Obj)->Connected;
    if (!connected && !child.Children.empty()) RemoveRange(child, 0, child.Children.size() - 1);
    if (connected != child.ShowsChildren) {
      child.ShowsChildren = connected;
      expanderChanged.push_back(row);
    }
  }
  const QModelIndex parentIndex = IndexOfNode(parent, 0);
  emit dataChanged(index(First, 0, parentIndex), index(Last, TreeColumnCount - 1, parentIndex));
  // A view that caches a row's expander takes it afresh from a change of that row alone.
  for (const int row : expanderChanged)
    emit dataChanged(index(row, 0, parentIndex), index(row, 0, parentIndex));
}

// The device node must have no children, so its processes are removed before the device is
// replaced.
void TTreeModel::ReplaceDevice(TNodeId Id, std::shared_ptr<TNodeDevice> Device) {
  TTreeNode& node = Node(Id);
  Assert(Device != nullptr && node.Data.Kind == nkDevice && node.Children.empty(), UnitName, __LINE__);
  // Swapped out first, released after: the old worker's end may take a moment, and the
  // node never shows a freed device meanwhile.
  std::shared_ptr<TNodeDevice> old =
      std::exchange(std::get<std::shared_ptr<TNodeDevice>>(node.Data.Obj), std::move(Device));
  NodeChanged(Id);
  old.reset();
}

// Signals every column of the node's row.
void TTreeModel::NodeChanged(TNodeId Id) {
  const TTreeNode& node = Node(Id);
  emit dataChanged(IndexOfNode(node, 0), IndexOfNode(node, TreeColumnCount - 1));
}

// ---------------------------------------------------------------------------
// Queries

TTreeModel::TTreeNode& TTreeModel::Node(TNodeId Id) const {
  // Id 0 always means the root; an id that was never given, or was forgotten, fails the assertion.
  if (Id == 0) return *FRoot;
  const auto found = FNodes.find(Id);
  Assert(found != FNodes.end(), UnitName, __LINE__);
  return *found->second;
}

TTreeModel::TTreeNode* TTreeModel::NodeAt(const QModelIndex& Index) const {
  // The internal pointer is the node itself, as set by index() and IndexOfNode.
  return Index.isValid() ? static_cast<TTreeNode*>(Index.internalPointer()) : FRoot.get();
}

QModelIndex TTreeModel::IndexOfNode(const TTreeNode& Node, int Column) const {
  // Qt represents the top of a tree with an invalid index, so the root never gets a real one.
  if (&Node == FRoot.get()) return {};
  return createIndex(int(Node.Row), Column, &Node);
}

const TNodeData& TTreeModel::NodeData(TNodeId Id) const {
  // The root has no object, so its data is never asked for.
  Assert(Id != 0, UnitName, __LINE__);
  return Node(Id).Data;
}

TNodeDevice& TTreeModel::DeviceOf(TNodeId Id) const {
  const TNodeData& data = NodeData(Id);
  Assert(data.Kind == nkDevice, UnitName, __LINE__);
  return *std::get<std::shared_ptr<TNodeDevice>>(data.Obj);
}

TNodeProcess& TTreeModel::ProcessOf(TNodeId Id) const {
  const TNodeData& data = NodeData(Id);
  Assert(data.Kind == nkProcess, UnitName, __LINE__);
  return *std::get<std::unique_ptr<TNodeProcess>>(data.Obj);
}

TNodeConnection& TTreeModel::ConnectionOf(TNodeId Id) const {
  const TNodeData& data = NodeData(Id);
  Assert(data.Kind == nkConnection, UnitName, __LINE__);
  return *std::get<std::unique_ptr<TNodeConnection>>(data.Obj);
}

TNodeDevice& TTreeModel::OwningDeviceOf(TNodeId Id) const {
  const TTreeNode* node = &Node(Id);
  // Walks up until the parent is the root; for a device node this returns that device.
  while (node->Parent != FRoot.get())
    node = node->Parent;
  return DeviceOf(node->Data.Id);
}

// For a device this is the root's id.
TNodeId TTreeModel::ParentOf(TNodeId Id) const { return Node(Id).Parent->Data.Id; }

std::vector<TNodeId> TTreeModel::ChildrenOf(TNodeId Parent) const {
  std::vector<TNodeId> ids;
  for (const auto& child : Node(Parent).Children)
    ids.push_back(child->Data.Id);
  return ids;
}

// Pairs each process with its node id, in row order; the device must be a real device node.
std::vector<std::pair<TNodeId, TNodeProcess*>> TTreeModel::ProcessesOf(TNodeId Device) const {
  const TTreeNode& device = Node(Device);
  Assert(Device != 0 && device.Data.Kind == nkDevice, UnitName, __LINE__);
  std::vector<std::pair<TNodeId, TNodeProcess*>> processes;
  processes.reserve(device.Children.size());
  for (const auto& child : device.Children)
    processes.emplace_back(child->Data.Id, std::get<std::unique_ptr<TNodeProcess>>(child->Data.Obj).get());
  return processes;
}

TNodeId TTreeModel::IdOf(const QModelIndex& Index) const { return NodeAt(Index)->Data.Id; }

QModelIndex TTreeModel::IndexOf(TNodeId Id, int Column) const { return IndexOfNode(Node(Id), Column); }

// Anything that is not a process is taken as a connection, so device nodes must never reach here:
// std::get would throw on their shared device handle.
TFlowHoldingClass& TTreeModel::FlowsOf(const TTreeNode& Node) const {
  if (Node.Data.Kind == nkProcess) return *std::get<std::unique_ptr<TNodeProcess>>(Node.Data.Obj);
  return *std::get<std::unique_ptr<TNodeConnection>>(Node.Data.Obj);
}

// ---------------------------------------------------------------------------
// Cells

QString TTreeModel::ColumnTitle(int Column) {
  // The titles are untranslated and indexed by column number; headerData translates them.
  static const std::array titles{u"Name", u"Download", u"Upload", u"Chart", u"Priority", u"Session"};
  Assert(Column >= 0 && Column < TreeColumnCount, UnitName, __LINE__);
  return QString::fromUtf16(titles[size_t(Column)]);
}

// A priority ordinal beyond this table gives an empty text.
QString TTreeModel::PriorityText(TPriority Priority) {
  static const std::array names{u"Normal", u"High", u"Low"};
  return Priority < names.size() ? Translate(QString::fromUtf16(names[Priority])) : QString();
}

// Devices show only their name and their two rates. Processes and connections also show the
// session total, and processes the priority, which stays empty for a blocked process. The chart
// column has no text for any kind.
QString TTreeModel::CellText(TNodeId Id, int Column) const {
  const TTreeNode& node = Node(Id);
  if (node.Data.Kind == nkDevice) {
    TNodeDevice& device = DeviceOf(Id);
    switch (Column) {
    case tcName:
      return device.ToString();
    case tcDownload:
      return RateText(device.RecvFlow());
    case tcUpload:
      return RateText(device.SendFlow());
    default:
      return {};
    }
  }
  const TFlowHoldingClass& flows = FlowsOf(node);
  switch (Column) {
  case tcName:
    return node.Data.Kind == nkProcess ? ProcessOf(Id).ToString() : ConnectionOf(Id).ToString();
  case tcDownload:
    return RateText(flows.RecvFlow);
  case tcUpload:
    return RateText(flows.SendFlow);
  case tcPriority: {
    if (node.Data.Kind != nkProcess) return {};
    const TNodeProcess& process = ProcessOf(Id);
    return process.CtrlType == ctBlocked ? QString() : PriorityText(process.Priority);
  }
  case tcSession:
    return UISettings.FormatSize(flows.GetTotalBytes(), SizeBlankBelow);
  default:
    return {};
  }
}

// A process whose id is SystemProcessId, or one marked as a service, shows the gear. For the rest,
// the FProcessIcons callback is asked; a missing callback or a negative answer gives the console
// image.
TImageRef TTreeModel::ProcessImageIndex(const TNodeProcess& Process, TNodeId DeviceNode) const {
  constexpr uint32_t SystemProcessId = 4;
  if (Process.ProcessID() == SystemProcessId || Process.IsService()) return {ilTreeView, tiGear};
  const int icon = FProcessIcons ? FProcessIcons(Process, DeviceNode) : -1;
  return icon >= 0 ? TImageRef{ilProcessIcons, icon} : TImageRef{ilTreeView, tiConsole};
}

// A connection shows only its country flag, in the name column, when FGeo maps its Location to a
// non-negative image. A device's name image follows its state: ready, connecting, and otherwise
// the off image, which also covers a version mismatch.
TImageRef TTreeModel::CellImage(TNodeId Id, int Column) const {
  const TNodeKind kind = NodeKind(Id);
  if (kind == nkConnection) {
    if (Column != tcName || !FGeo) return {};
    const int flag = FGeo(ConnectionOf(Id).Location);
    return flag >= 0 ? TImageRef{ilGeo, flag} : TImageRef{};
  }
  if (kind == nkDevice) {
    const TNodeDevice& device = DeviceOf(Id);
    switch (Column) {
    case tcName:
      return {ilTreeView, device.State() == dsReady ? tiPcOn : device.State() == dsConnecting ? tiHourglass : tiPcOff};
    case tcDownload:
      return ControlImage(device.CtrlType, device.RecvLimit, device.RecvDelay);
    case tcUpload:
      return ControlImage(device.CtrlType, device.SendLimit, device.SendDelay);
    default:
      return {};
    }
  }
  const TNodeProcess& process = ProcessOf(Id);
  switch (Column) {
  case tcName:
    return ProcessImageIndex(process, ParentOf(Id));
  case tcDownload:
    return ControlImage(process.CtrlType, process.RecvLimit, process.RecvDelay);
  case tcUpload:
    return ControlImage(process.CtrlType, process.SendLimit, process.SendDelay);
  default:
    return {};
  }
}

// Both nodes must be of the same kind. The rate columns compare raw rates, so 2048 sorts above
// 1000 even though the rate of 1000 shows as an empty cell. The chart compares the larger of the
// two means, and priority compares process ordinals. The rest, including a device's priority and
// session cells (empty text, so equal), compare the cell texts naturally.
int TTreeModel::CompareNodes(TNodeId Left, TNodeId Right, int Column) const {
  const TTreeNode& left = Node(Left);
  const TTreeNode& right = Node(Right);
  Assert(left.Data.Kind == right.Data.Kind, UnitName, __LINE__);
  const TNodeKind kind = left.Data.Kind;
  const auto flows = [&](const TTreeNode& Node) -> const TFlowHoldingClass* {
    return kind == nkDevice ? nullptr : &FlowsOf(Node);
  };
  const auto recv = [&](const TTreeNode& Node) -> const TFlowInfo& {
    return kind == nkDevice ? std::get<std::shared_ptr<TNodeDevice>>(Node.Data.Obj)->RecvFlow() : flows(Node)->RecvFlow;
  };
  const auto send = [&](const TTreeNode& Node) -> const TFlowInfo& {
    return kind == nkDevice ? std::get<std::shared_ptr<TNodeDevice>>(Node.Data.Obj)->SendFlow() : flows(Node)->SendFlow;
  };
  switch (Column) {
  case tcDownload:
    return CompareNumbers(recv(left).GetRate(), recv(right).GetRate());
  case tcUpload:
    return CompareNumbers(send(left).GetRate(), send(right).GetRate());
  case tcChart:
    return CompareNumbers(std::max(recv(left).GetMean(), send(left).GetMean()),
                          std::max(recv(right).GetMean(), send(right).GetMean()));
  case tcPriority:
    if (kind == nkProcess) return CompareNumbers(ProcessOf(Left).Priority, ProcessOf(Right).Priority);
    break;
  case tcSession:
    if (kind != nkDevice) return CompareNumbers(flows(left)->GetTotalBytes(), flows(right)->GetTotalBytes());
    break;
  default:
    break;
  }
  return CompareNatural(CellText(Left, Column).toUtf8().toStdString(), CellText(Right, Column).toUtf8().toStdString());
}

// ---------------------------------------------------------------------------
// QAbstractItemModel

QModelIndex TTreeModel::index(int Row, int Column, const QModelIndex& Parent) const {
  // Only column 0 has children, so any other parent column gives no index, as does a row or column
  // out of range.
  const TTreeNode* parent = NodeAt(Parent);
  if (Row < 0 || size_t(Row) >= parent->Children.size() || Column < 0 || Column >= TreeColumnCount ||
      Parent.column() > 0)
    return {};
  return createIndex(Row, Column, parent->Children[size_t(Row)].get());
}

QModelIndex TTreeModel::parent(const QModelIndex& Child) const {
  if (!Child.isValid()) return {};
  // A top-level row's parent is the root, which yields the invalid index.
  return IndexOfNode(*NodeAt(Child)->Parent, 0);
}

int TTreeModel::rowCount(const QModelIndex& Parent) const {
  if (Parent.column() > 0) return 0;
  return int(NodeAt(Parent)->Children.size());
}

int TTreeModel::columnCount(const QModelIndex&) const { return TreeColumnCount; }

// A connected process reports children even before its connections are added. The view can then
// show an expander and ask for them, as ShowsChildren records.
bool TTreeModel::hasChildren(const QModelIndex& Parent) const {
  if (Parent.column() > 0) return false;
  const TTreeNode* node = NodeAt(Parent);
  if (!node->Children.empty()) return true;
  return node != FRoot.get() && node->Data.Kind == nkProcess && node->ShowsChildren;
}

QVariant TTreeModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid()) return {};
  const TTreeNode& node = *NodeAt(Index);
  const TNodeId id = node.Data.Id;
  switch (Role) {
  case Qt::DisplayRole:
    return CellText(id, Index.column());
  case ImageListRole:
    // The image is split into its list and its index, and each role computes CellImage on its own.
    return int(CellImage(id, Index.column()).List);
  case ImageIndexRole:
    return CellImage(id, Index.column()).Index;
  case UnderlineRole:
    return node.Data.Kind == nkProcess && ProcessOf(id).Pinned;
  case SilverRole:
    return node.Data.Kind == nkProcess && ProcessOf(id).Skipped;
  case NodeIdRole:
    return QVariant::fromValue<qulonglong>(id);
  default:
    return {};
  }
}

QVariant TTreeModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole || Section < 0 || Section >= TreeColumnCount) return {};
  return Translate(ColumnTitle(Section));
}

Qt::ItemFlags TTreeModel::flags(const QModelIndex& Index) const {
  return Index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---------------------------------------------------------------------------
// TTreeProxyModel

TTreeProxyModel::TTreeProxyModel(TTreeModel& Model, QObject* Parent) : QSortFilterProxyModel(Parent), FModel(Model) {
  // The dynamic setting re-sorts and re-filters the affected rows whenever the source model
  // signals a change.
  setSourceModel(&Model);
  setDynamicSortFilter(true);
}

void TTreeProxyModel::SetFindText(const QString& Text) {
  if (Text == FFindText) return;
  FFindText = Text;
  // Lowercased once here, so each row test has to lowercase only the name.
  FFindFolded = QLocale().toLower(Text);
  invalidateFilter();
}

// Compares from the start of the name, with both strings lowercased for the current locale.
bool TTreeProxyModel::NameBeginsWith(const QString& Name, const QString& Text) {
  const QLocale locale;
  return locale.toLower(Name).startsWith(locale.toLower(Text));
}

bool TTreeProxyModel::hasChildren(const QModelIndex& Parent) const {
  // The base class counts only rows it has mapped; connections are never filtered out.
  const QModelIndex source = mapToSource(Parent);
  // Asks the source for processes: their expander follows ShowsChildren even before any connection
  // row exists in the proxy.
  if (Parent.isValid() && FModel.NodeKind(FModel.IdOf(source)) == nkProcess) return FModel.hasChildren(source);
  return QSortFilterProxyModel::hasChildren(Parent);
}

bool TTreeProxyModel::lessThan(const QModelIndex& Left, const QModelIndex& Right) const {
  // Sorts by the column of the left index; for the proxy, both indexes are in the same column.
  return FModel.CompareNodes(FModel.IdOf(Left), FModel.IdOf(Right), Left.column()) < 0;
}

bool TTreeProxyModel::filterAcceptsRow(int SourceRow, const QModelIndex& SourceParent) const {
  // With no find text, every row is shown.
  if (FFindText.isEmpty()) return true;
  const TNodeId id = FModel.IdOf(FModel.index(SourceRow, 0, SourceParent));
  // Devices are never hidden; connections go with their process.
  if (FModel.NodeKind(id) != nkProcess) return true;
  // The find text may occur anywhere in the process name, not only at its start.
  return QLocale().toLower(FModel.CellText(id, tcName)).contains(FFindFolded);
}
