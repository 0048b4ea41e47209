#pragma once

#include "Common.Streaming.h"
#include "GUI.TreeData.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

// The automatic-block lists of several services as the blocking window shows them: one
// group per service in the order their lists arrived, each entry sorted by its text. The
// lists change only when a service confirms a change. Groups hold their devices weakly:
// a device that goes (removed, reconnected, freed at exit) loses its group and is never
// asked again.

struct TAutoBlockEntry {
  QString FileName;
  // Whether the file or folder exists on the service's computer; none for an entry added
  // while the window is open.
  std::optional<bool> Exists;
  bool operator==(const TAutoBlockEntry&) const = default;
};

struct TAutoBlockGroup {
  std::weak_ptr<TNodeDevice> Device;
  QString Header; // the device's display name when its list arrived
  std::vector<TAutoBlockEntry> Entries;
};

// The entries of an XmlGetAutoBlock reply ("item"s of "autoblock"); the reader's position is kept.
std::vector<TAutoBlockEntry> ReadAutoBlockEntries(TXMLReader& Reader);

// The entry that blocks every program in Folder: its path, a "/" unless it ends in one, and "*".
QString FolderEntry(const QString& Folder);

class TAutoBlockLists final {
public:
  // Adds Device's group after the others, headed by its display name.
  void AddGroup(const std::shared_ptr<TNodeDevice>& Device, std::vector<TAutoBlockEntry> Entries);

  // Whether Device's group has an entry of exactly Name (letter case counts).
  bool HasEntry(const TNodeDevice& Device, const QString& Name) const;
  // The live devices that lack Name (those an add goes to), and those that have it (a remove).
  std::vector<std::shared_ptr<TNodeDevice>> DevicesWithout(const QString& Name) const;
  std::vector<std::shared_ptr<TNodeDevice>> DevicesWith(const QString& Name) const;

  // Sender stored Name: its group gets the entry (no exists flag). False when Sender has
  // no group or the entry is there already.
  bool AddConfirmed(const TNodeDevice& Sender, const QString& Name);
  // Sender deleted Name: its group loses every entry of that text; false when none went.
  bool DelConfirmed(const TNodeDevice& Sender, const QString& Name);
  // Drops the groups of devices that are gone; true when any went.
  bool DropGoneDevices();

  bool HasLiveGroups() const;
  const std::vector<TAutoBlockGroup>& Groups() const { return FGroups; }

private:
  TAutoBlockGroup* GroupOf(const TNodeDevice& Device);
  const TAutoBlockGroup* GroupOf(const TNodeDevice& Device) const;

  std::vector<TAutoBlockGroup> FGroups;
};
