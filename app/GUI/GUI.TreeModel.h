#pragma once

#include "GUI.TreeData.h"

#include <QAbstractItemModel>
#include <QSortFilterProxyModel>

#include <functional>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

// The main tree's data: devices at the top, their processes below them and the
// connections of each process below that, each node with a stable id. Views reach it
// through TTreeProxyModel, which sorts and filters; images and text styles leave the
// model as plain values in roles of its own, so that it needs no screen.

enum TNodeKind : uint8_t { nkDevice = 0, nkProcess = 1, nkConnection = 2 };

// The columns by index; the index stays with a column wherever it is dragged.
enum TTreeColumn : int { tcName = 0, tcDownload = 1, tcUpload = 2, tcChart = 3, tcPriority = 4, tcSession = 5 };
constexpr int TreeColumnCount = 6;

// The image lists a cell's image comes from, and the images of ilTreeView.
enum TImageList : int { ilNone = 0, ilTreeView = 1, ilGeo = 2, ilProcessIcons = 3 };
enum TTreeImage : int {
  tiPcOn = 0,
  tiPcOff = 1,
  tiHourglass = 2,
  tiGear = 3,
  tiConsole = 4,
  tiSpeed = 5,
  tiClock = 6,
  tiBlock = 7,
  tiSum = 8
};
struct TImageRef {
  TImageList List = ilNone;
  int Index = -1;
  bool operator==(const TImageRef&) const = default;
};

// The model's roles beside Qt's display role.
enum TTreeRole : int {
  ImageListRole = Qt::UserRole + 1, // TImageList of the cell's image (ilNone: none)
  ImageIndexRole,                   // its index in that list
  UnderlineRole,                    // a pinned process: every cell underlined
  SilverRole,                       // a skipped process: every cell in silver
  NodeIdRole,                       // the node's TNodeId
};

// The record of every node; the node owns its object.
struct TNodeData {
  TNodeKind Kind = nkDevice;
  TNodeId Id = 0;
  std::variant<std::shared_ptr<TNodeDevice>, std::unique_ptr<TNodeProcess>, std::unique_ptr<TNodeConnection>> Obj;
};

class TTreeModel final : public QAbstractItemModel {
public:
  // The index in the program-icon list of a process's icon, -1 while there is none;
  // DeviceNode is the node of the process's device.
  using TProcessIconSource = std::function<int(const TNodeProcess&, TNodeId DeviceNode)>;
  // The index in the flag list of a location code, -1 when there is no flag.
  using TGeoSource = std::function<int(const QString&)>;

  explicit TTreeModel(QObject* Parent = nullptr);
  ~TTreeModel() override;
  Q_DISABLE_COPY_MOVE(TTreeModel)

  void SetProcessIconSource(TProcessIconSource Source) { FProcessIcons = std::move(Source); }
  void SetGeoSource(TGeoSource Source) { FGeo = std::move(Source); }

  // Changes. Each reaches views as exact inserts, removals and changes by row range.
  // A new device node at the end of the top level; its id.
  TNodeId AddDevice(std::shared_ptr<TNodeDevice> Device);
  // New children appended under Parent (a device, or a process) in one insertion.
  void AddProcesses(TNodeId Device, std::vector<std::unique_ptr<TNodeProcess>> Processes);
  void AddConnections(TNodeId Process, std::vector<std::unique_ptr<TNodeConnection>> Connections);
  // Deletes the children of Parent at Rows (ascending), each contiguous run in one removal.
  void RemoveChildren(TNodeId Parent, std::span<const size_t> Rows);
  void RemoveAllChildren(TNodeId Parent);
  // Deletes a node with everything below it.
  void RemoveNode(TNodeId Id);
  // Gives a device node (without children) another device object; the node keeps its id
  // and row, the old object is released (its worker ends once nothing else holds it).
  void ReplaceDevice(TNodeId Id, std::shared_ptr<TNodeDevice> Device);
  // The values of Parent's children First to Last changed; a process that is no longer
  // connected loses its connections, and its expander follows.
  void ChildrenChanged(TNodeId Parent, int First, int Last);
  // The node's own values changed (a device's state or totals).
  void NodeChanged(TNodeId Id);

  // Queries.
  bool Contains(TNodeId Id) const { return FNodes.contains(Id); }
  const TNodeData& NodeData(TNodeId Id) const;
  TNodeKind NodeKind(TNodeId Id) const { return NodeData(Id).Kind; }
  // The node's object; an assertion failure for a node of another kind.
  TNodeDevice& DeviceOf(TNodeId Id) const;
  TNodeProcess& ProcessOf(TNodeId Id) const;
  TNodeConnection& ConnectionOf(TNodeId Id) const;
  // The device a node belongs to (itself for a device).
  TNodeDevice& OwningDeviceOf(TNodeId Id) const;
  // The parent's id (0 for a device) and the children's ids in order.
  TNodeId ParentOf(TNodeId Id) const;
  std::vector<TNodeId> ChildrenOf(TNodeId Parent) const;
  std::vector<TNodeId> Devices() const { return ChildrenOf(0); }
  // A device's process nodes with their objects, in order: one pass for large tables.
  std::vector<std::pair<TNodeId, TNodeProcess*>> ProcessesOf(TNodeId Device) const;
  TNodeId IdOf(const QModelIndex& Index) const;
  QModelIndex IndexOf(TNodeId Id, int Column = 0) const;

  // What the cells show.
  QString CellText(TNodeId Id, int Column) const;
  TImageRef CellImage(TNodeId Id, int Column) const;
  // Gear for the system process and services; else the program's icon, or the console.
  TImageRef ProcessImageIndex(const TNodeProcess& Process, TNodeId DeviceNode) const;
  // Negative, 0 or positive; nodes of one kind only (assertion failure otherwise).
  int CompareNodes(TNodeId Left, TNodeId Right, int Column) const;

  // QAbstractItemModel.
  QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
  QModelIndex parent(const QModelIndex& Child) const override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  bool hasChildren(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;

  // The titles of the columns in index order, untranslated.
  static QString ColumnTitle(int Column);
  // A priority's name in the Priority column, translated; empty for an unknown value.
  static QString PriorityText(TPriority Priority);

private:
  struct TTreeNode;
  TTreeNode& Node(TNodeId Id) const;
  TTreeNode* NodeAt(const QModelIndex& Index) const;
  QModelIndex IndexOfNode(const TTreeNode& Node, int Column) const;
  TNodeId AddChild(TTreeNode& Parent, TNodeData Data);
  template <typename TEntry>
  void AddChildren(TNodeId Parent, TNodeKind Kind, std::vector<std::unique_ptr<TEntry>> Entries);
  void RemoveRange(TTreeNode& Parent, size_t First, size_t Last);
  void Forget(TTreeNode& Node);
  TFlowHoldingClass& FlowsOf(const TTreeNode& Node) const;

  std::unique_ptr<TTreeNode> FRoot;
  std::unordered_map<TNodeId, TTreeNode*> FNodes;
  TNodeId FNextId = 1;
  TProcessIconSource FProcessIcons;
  TGeoSource FGeo;
};

// Sorts the tree by the model's comparison (again whenever nodes change) and hides the
// processes whose Name lacks the find text, with their connections; devices stay.
class TTreeProxyModel final : public QSortFilterProxyModel {
public:
  explicit TTreeProxyModel(TTreeModel& Model, QObject* Parent = nullptr);
  Q_DISABLE_COPY_MOVE(TTreeProxyModel)

  const QString& FindText() const { return FFindText; }
  // Filters every process node again.
  void SetFindText(const QString& Text);
  // Name begins with Text, letter case ignored: the incremental search's test.
  static bool NameBeginsWith(const QString& Name, const QString& Text);

  // A connected process has an expander before its connections arrive.
  bool hasChildren(const QModelIndex& Parent = {}) const override;

protected:
  bool lessThan(const QModelIndex& Left, const QModelIndex& Right) const override;
  bool filterAcceptsRow(int SourceRow, const QModelIndex& SourceParent) const override;

private:
  TTreeModel& FModel;
  QString FFindText;
  QString FFindFolded; // FFindText in lower case
};
