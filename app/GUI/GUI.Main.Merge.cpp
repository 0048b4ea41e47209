// Merging replies into the main tree: a process table in turns of the event loop, a
// process's connections at once.
#include "GUI.Main.h"

#include "Common.Exceptions.h"
#include "GUI.Desktop.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <type_traits>

namespace {

// How long one turn of a table's merge may hold the event loop: well below what an
// operator notices, so that the window answers within a tenth of a second.
constexpr std::chrono::milliseconds MergeTurnBudget{20};
// The entries one step of a turn updates or adds before the clock is read again; each
// step reaches the views as one change or one insertion.
constexpr size_t UpdatesPerStep = 2000;
constexpr size_t AdditionsPerStep = 1000;
constexpr size_t ReleasesPerStep = 5000;

// Suspends a widget's repaints for a scope, however it ends.
class TUpdatesSuspended {
public:
  explicit TUpdatesSuspended(QWidget& Widget) : FWidget(Widget), FWasEnabled(Widget.updatesEnabled()) {
    FWidget.setUpdatesEnabled(false);
  }
  ~TUpdatesSuspended() { FWidget.setUpdatesEnabled(FWasEnabled); }
  TUpdatesSuspended(const TUpdatesSuspended&) = delete;
  TUpdatesSuspended& operator=(const TUpdatesSuspended&) = delete;

private:
  QWidget& FWidget;
  bool FWasEnabled;
};

// Merges a reply's connections into a process's children by identity: updates, then the
// deletions in one call, then the additions in one insertion.
void MergeConnections(TTreeModel& Model, TNodeId Process, std::vector<std::unique_ptr<TNodeConnection>> Reply) {
  const std::vector<TNodeId> children = Model.ChildrenOf(Process);
  std::vector<const TNodeConnection*> current;
  current.reserve(children.size());
  for (const TNodeId child : children)
    current.push_back(&Model.ConnectionOf(child));
  const TMergePlan plan = MatchEntries(current, Reply);
  for (const TMergePlan::TUpdate& update : plan.Updates)
    Model.ConnectionOf(children[update.Current]).CopyValues(*Reply[update.Reply]);
  Model.RemoveChildren(Process, plan.Deletions);
  const int remaining = static_cast<int>(children.size() - plan.Deletions.size());
  if (remaining > 0) Model.ChildrenChanged(Process, 0, remaining - 1);
  std::vector<std::unique_ptr<TNodeConnection>> added;
  added.reserve(plan.Additions.size());
  for (const size_t position : plan.Additions)
    added.push_back(std::move(Reply[position]));
  if (!added.empty()) Model.AddConnections(Process, std::move(added));
}

// Clears a device's poll mark when its scope ends by an exception.
class TPollMarkOnFailure {
public:
  TPollMarkOnFailure(std::unordered_set<TNodeId>& Marks, TNodeId Device) : FMarks(Marks), FDevice(Device) {}
  ~TPollMarkOnFailure() {
    if (!FKept) FMarks.erase(FDevice);
  }
  TPollMarkOnFailure(const TPollMarkOnFailure&) = delete;
  TPollMarkOnFailure& operator=(const TPollMarkOnFailure&) = delete;
  void Keep() { FKept = true; }

private:
  std::unordered_set<TNodeId>& FMarks;
  TNodeId FDevice;
  bool FKept = false;
};

size_t ChildCount(const TTreeModel& Model, TNodeId Parent) {
  return static_cast<size_t>(Model.rowCount(Model.IndexOf(Parent)));
}

} // namespace

// What is left of a process table's merge. Nodes are named by id, so that a turn finds
// them wherever earlier turns moved them.
struct TfmQuorvane::TTableMerge {
  TNodeId Device = 0;
  std::weak_ptr<TNodeDevice> Sender;
  std::unique_ptr<TProcessRows> Reply;
  size_t Taken = 0;               // the rows the reply gave, before the additions move out
  std::vector<TNodeId> Children;  // the device's children when the reply came, in tree order
  size_t NextChild = 0;           // the first of them not yet matched
  std::vector<bool> Kept;         // by reply position: a current entry took its values
  std::vector<TNodeId> Deletions; // the children that the reply no longer lists
  bool Deleted = false;
  std::vector<size_t> Additions; // reply positions, ascending; known once every child is matched
  size_t NextAddition = 0;
  size_t NextRelease = 0; // the first reply position not yet looked at for release
  // The children the device has while the merge goes as planned; another count means the
  // operator collapsed it (its children went): the rest of the rows waits for the next reply.
  size_t ExpectedChildren = 0;
};

void TfmQuorvane::ProcessTableReply(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context) {
  // The poll is answered, whatever becomes of its reply.
  if (Context.Kind() == ckNode) FPollsInFlight.erase(Context.NodeId());
  ValidateContext(Context, nkDevice);
  auto merge = std::make_shared<TTableMerge>();
  merge->Device = Context.NodeId();
  merge->Sender = Sender.weak_from_this();
  if (dynamic_cast<TProcessRows*>(Context.Prepared()) != nullptr) {
    merge->Reply.reset(static_cast<TProcessRows*>(Context.TakePrepared().release()));
  } else {
    size_t sent = 0;
    std::vector<std::unique_ptr<TNodeProcess>> rows = ReadProcessRows(Reader, &Sender, &sent);
    merge->Reply = std::make_unique<TProcessRows>(std::move(rows), sent);
  }
  merge->Taken = merge->Reply->Rows.size();
  merge->Children = FModel->ChildrenOf(merge->Device);
  merge->Kept.assign(merge->Taken, false);
  merge->ExpectedChildren = merge->Children.size();
  // The next poll waits until the whole table is in.
  FPollsInFlight.insert(merge->Device);
  MergeTableTurn(merge);
}

void TfmQuorvane::MergeTableTurn(const std::shared_ptr<TTableMerge>& Merge) {
  // Rows of a device that went or was replaced meanwhile go with it.
  const std::shared_ptr<TNodeDevice> sender = Merge->Sender.lock();
  const TNodeId device = Merge->Device;
  if (!sender || !FModel->Contains(device) || FModel->NodeKind(device) != nkDevice ||
      &FModel->DeviceOf(device) != sender.get()) {
    FPollsInFlight.erase(device);
    return;
  }
  TProcessRows& reply = *Merge->Reply;
  bool treeDone = ChildCount(*FModel, device) != Merge->ExpectedChildren;
  QElapsedTimer clock;
  clock.start();
  const auto timeLeft = [&clock] { return clock.elapsed() < MergeTurnBudget.count(); };
  {
    const TUpdatesSuspended suspended(*FMainView);
    // Every current entry takes the values of the first reply entry with its identity, or goes.
    while (!treeDone && Merge->NextChild < Merge->Children.size() && timeLeft()) {
      const size_t first = Merge->NextChild;
      const size_t end = std::min(Merge->Children.size(), first + UpdatesPerStep);
      for (size_t i = first; i < end; ++i) {
        TNodeProcess& process = FModel->ProcessOf(Merge->Children[i]);
        const std::optional<size_t> found = reply.FirstOf(process);
        if (!found) {
          Merge->Deletions.push_back(Merge->Children[i]);
          continue;
        }
        process.CopyValues(*reply.Rows[*found]);
        Merge->Kept[*found] = true;
      }
      Merge->NextChild = end;
      // Nothing was deleted yet: the children keep their rows. A process no longer
      // connected loses its connections here, which leaves the count as it is.
      FModel->ChildrenChanged(device, static_cast<int>(first), static_cast<int>(end - 1));
    }
    if (!treeDone && Merge->NextChild == Merge->Children.size() && !Merge->Deleted && timeLeft()) {
      std::vector<size_t> deleted;
      deleted.reserve(Merge->Deletions.size());
      for (const TNodeId node : Merge->Deletions)
        deleted.push_back(static_cast<size_t>(FModel->IndexOf(node).row()));
      std::sort(deleted.begin(), deleted.end());
      FModel->RemoveChildren(device, deleted);
      Merge->ExpectedChildren -= deleted.size();
      Merge->Deleted = true;
      // Each reply entry whose identity no remaining entry has becomes a node, duplicates included.
      for (size_t i = 0; i < Merge->Taken; ++i)
        if (!Merge->Kept[reply.FirstPosition[i]]) Merge->Additions.push_back(i);
    }
    // The entries that only lent their values go a slice at a time: all at once they
    // would hold a large table's last turn.
    while (!treeDone && Merge->Deleted && Merge->NextRelease < Merge->Taken && timeLeft()) {
      const size_t end = std::min(Merge->Taken, Merge->NextRelease + ReleasesPerStep);
      for (size_t i = Merge->NextRelease; i < end; ++i)
        if (Merge->Kept[reply.FirstPosition[i]]) reply.Rows[i].reset();
      Merge->NextRelease = end;
    }
    while (!treeDone && Merge->Deleted && Merge->NextAddition < Merge->Additions.size() && timeLeft()) {
      const size_t end = std::min(Merge->Additions.size(), Merge->NextAddition + AdditionsPerStep);
      std::vector<std::unique_ptr<TNodeProcess>> added;
      added.reserve(end - Merge->NextAddition);
      for (size_t i = Merge->NextAddition; i < end; ++i)
        added.push_back(std::move(reply.Rows[Merge->Additions[i]]));
      Merge->NextAddition = end;
      Merge->ExpectedChildren += added.size();
      FModel->AddProcesses(device, std::move(added));
    }
    treeDone = treeDone ||
               (Merge->Deleted && Merge->NextAddition == Merge->Additions.size() && Merge->NextRelease == Merge->Taken);
  }
  // The totals of a large table take a while too: they come in a turn of their own.
  QTimer::singleShot(0, this, [this, Merge, treeDone] {
    RunWithErrorBox([&] {
      // A merge that fails lets the next poll go.
      TPollMarkOnFailure mark(FPollsInFlight, Merge->Device);
      if (!treeDone) {
        MergeTableTurn(Merge);
        mark.Keep();
        return;
      }
      FPollsInFlight.erase(Merge->Device);
      const std::shared_ptr<TNodeDevice> owner = Merge->Sender.lock();
      if (owner && FModel->Contains(Merge->Device) && FModel->NodeKind(Merge->Device) == nkDevice &&
          &FModel->DeviceOf(Merge->Device) == owner.get()) {
        owner->SetTableRows(Merge->Taken, Merge->Reply->Sent);
        ProcessTableMerged(Merge->Device, *Merge->Reply);
      }
    });
  });
}

void TfmQuorvane::ProcessTableMerged(TNodeId Device, const TProcessRows& Reply) {
  {
    const TUpdatesSuspended suspended(*FMainView);
    StepBottomChart(nkProcess, Device);
    SumDeviceFlows(Device, Reply);
    for (const auto& [node, process] : FModel->ProcessesOf(Device))
      if (process->Connected && FMainView->isExpanded(FMainView->Proxy().mapFromSource(FModel->IndexOf(node))))
        RequestConnections(node);
    if (FModel->Devices().size() == 1 && !FMainView->Collapsed())
      FMainView->expand(FMainView->Proxy().mapFromSource(FModel->IndexOf(Device)));
    // The device's text may say that the table was cut.
    FModel->NodeChanged(Device);
  }
  UpdateActionsSoon();
  // The floating graph ranks every process of every service: a turn of its own.
  QTimer::singleShot(0, this, [this] { RunWithErrorBox([this] { UpdateFloatingGraph(); }); });
}

void TfmQuorvane::SumDeviceFlows(TNodeId DeviceNode, const TProcessRows& Reply) {
  TNodeDevice& device = FModel->DeviceOf(DeviceNode);
  device.RecvFlow().SetData(Reply.RecvSum.GetData());
  device.SendFlow().SetData(Reply.SendSum.GetData());
  StepBottomChart(nkDevice, DeviceNode);
}

void TfmQuorvane::ConnectionsReply(TNodeDevice&, TCommandReader& Reader, const TCommandContext& Context) {
  ValidateContext(Context, nkProcess);
  const TNodeId process = Context.NodeId();
  std::vector<std::unique_ptr<TNodeConnection>> reply = ReadConnectionRows(Reader, &FModel->ProcessOf(process));
  const TUpdatesSuspended suspended(*FMainView);
  MergeConnections(*FModel, process, std::move(reply));
  StepBottomChart(nkConnection, process);
  // Also when the operator collapsed it after the request: the reply opens it again.
  FMainView->expand(FMainView->Proxy().mapFromSource(FModel->IndexOf(process)));
  UpdateActionsSoon();
}
