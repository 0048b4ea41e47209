#pragma once

#include "GUI.AutoBlockLists.h"
#include "GUI.TreeData.h"

#include <QWidget>

class QAction;
class QLabel;
class QStandardItemModel;
class QTreeView;

// The automatic-block lists of the services selected when it was opened, one group per
// service, with actions that add a program or a folder to all of them and remove an entry
// from all that list it. Its list changes only when a service confirms a change. A
// window of its own owned by the main window; frees itself when closed. Completions it
// hands out do nothing once it is gone.
class TfmApplicationBlocking final : public QWidget {
  Q_OBJECT

public:
  explicit TfmApplicationBlocking(QWidget* Owner);

  // The completion of the XmlGetAutoBlock queued on each selected device.
  TCommandCompleteEvent GetAutoBlockHandler();

  void RequestAddAutoBlock(const QString& Name);
  void RequestDelAutoBlock(const QString& Name);
  bool HasEntry(const TNodeDevice& Device, const QString& Name) const { return FLists.HasEntry(Device, Name); }
  const TAutoBlockLists& Lists() const { return FLists; }

  QAction* acAddFileName;
  QAction* acAddFilePath;
  QAction* acRemove;
  QLabel* lbInfo;
  QTreeView* lvLocations;

  // The model's role holding an entry's exists flag (absent for headers and new entries).
  static constexpr int ExistsRole = Qt::UserRole + 1;
  // The entry as the service keeps it (the text shows it with its disguising characters
  // spelled out).
  static constexpr int EntryRole = Qt::UserRole + 2;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  using TCompletion = void (TfmApplicationBlocking::*)(TNodeDevice&, TCommandReader&, const TCommandContext&);
  TCommandCompleteEvent Completion(TCompletion Method);

  void GetAutoBlockComplete(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void AddAutoBlockComplete(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);
  void DelAutoBlockComplete(TNodeDevice& Sender, TCommandReader& Reader, const TCommandContext& Context);

  void acAddFileNameExecute();
  void acAddFilePathExecute();
  void acRemoveExecute();

  struct TSelectedEntry {
    std::weak_ptr<TNodeDevice> Device;
    QString Text; // empty when no entry is selected
  };

  // Drops the groups of devices that went, then shows the lists anew.
  void RefreshLists();
  // Shows the lists as they are now, selecting Selected again where it still is.
  void ShowLists(const TSelectedEntry& Selected);
  void UpdateActions();
  TSelectedEntry SelectedEntry() const;

  TAutoBlockLists FLists;
  QStandardItemModel* FModel;
  bool FCentred = false;
};
