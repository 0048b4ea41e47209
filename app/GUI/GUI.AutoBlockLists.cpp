/*
 * Keeps the automatic-block groups for the blocking window and reads them from replies. Entries go
 * through InsertSorted both when a group is added and when an add is confirmed, so each group
 * stays in collator order. Lookups by device go through GroupOf, which matches only a device that
 * is still alive. Names are matched exactly, while sorting ignores letter case.
 */
#include "GUI.AutoBlockLists.h"

#include "Common.Catalogue.h"

#include <QCollator>

#include <algorithm>

namespace {

// The order of the desktop's lists: the user's locale, letter case ignored.
bool SortsBefore(const QString& Left, const QString& Right) {
  // Built once on first use, with the locale in force at that moment.
  static const QCollator collator = [] {
    QCollator result;
    result.setCaseSensitivity(Qt::CaseInsensitive);
    return result;
  }();
  return collator.compare(Left, Right) < 0;
}

void InsertSorted(std::vector<TAutoBlockEntry>& Entries, TAutoBlockEntry Entry) {
  // upper_bound puts an entry after every entry that sorts equal to it, so readme.exe arriving
  // after README.EXE goes below it.
  const auto place = std::upper_bound(Entries.begin(), Entries.end(), Entry, [](const auto& Left, const auto& Right) {
    return SortsBefore(Left.FileName, Right.FileName);
  });
  Entries.insert(place, std::move(Entry));
}

bool Contains(const TAutoBlockGroup& Group, const QString& Name) {
  // An exact, case-sensitive comparison, unlike the sort: README.EXE and readme.exe count as two
  // entries.
  return std::any_of(Group.Entries.begin(), Group.Entries.end(),
                     [&](const TAutoBlockEntry& Entry) { return Entry.FileName == Name; });
}

} // namespace

std::vector<TAutoBlockEntry> ReadAutoBlockEntries(TXMLReader& Reader) {
  const TXMLBaseIO::TPushedNode list(Reader);
  Reader.SelectNode(NodeAutoBlock);
  std::vector<TAutoBlockEntry> entries;
  const size_t count = Reader.ChildCount();
  for (size_t i = 0; i < count; ++i) {
    const TXMLBaseIO::TPushedNode item(Reader);
    Reader.SelectChild(static_cast<int64_t>(i));
    // Every item read from a reply gets an exists flag, taken from its status node.
    entries.push_back({QString::fromStdString(Reader.ReadString(NodeFilename)), Reader.ReadBool(NodeStatus)});
  }
  return entries;
}

QString FolderEntry(const QString& Folder) {
  return Folder.endsWith(QLatin1Char('/')) ? Folder + QLatin1Char('*') : Folder + QStringLiteral("/*");
}

void TAutoBlockLists::AddGroup(const std::shared_ptr<TNodeDevice>& Device, std::vector<TAutoBlockEntry> Entries) {
  // Device is dereferenced here, so it must not be null; the header is fixed at this moment.
  TAutoBlockGroup group{Device, Device->DisplayHost(), {}};
  for (TAutoBlockEntry& entry : Entries)
    InsertSorted(group.Entries, std::move(entry));
  FGroups.push_back(std::move(group));
}

TAutoBlockGroup* TAutoBlockLists::GroupOf(const TNodeDevice& Device) {
  return const_cast<TAutoBlockGroup*>(std::as_const(*this).GroupOf(Device));
}

const TAutoBlockGroup* TAutoBlockLists::GroupOf(const TNodeDevice& Device) const {
  // The address alone is no proof: a gone device's may have been reused; a live handle is.
  for (const TAutoBlockGroup& group : FGroups)
    if (const auto device = group.Device.lock(); device.get() == &Device) return &group;
  return nullptr;
}

bool TAutoBlockLists::HasEntry(const TNodeDevice& Device, const QString& Name) const {
  const TAutoBlockGroup* group = GroupOf(Device);
  return group != nullptr && Contains(*group, Name);
}

std::vector<std::shared_ptr<TNodeDevice>> TAutoBlockLists::DevicesWithout(const QString& Name) const {
  std::vector<std::shared_ptr<TNodeDevice>> devices;
  for (const TAutoBlockGroup& group : FGroups)
    if (auto device = group.Device.lock(); device && !Contains(group, Name)) devices.push_back(std::move(device));
  return devices;
}

std::vector<std::shared_ptr<TNodeDevice>> TAutoBlockLists::DevicesWith(const QString& Name) const {
  std::vector<std::shared_ptr<TNodeDevice>> devices;
  for (const TAutoBlockGroup& group : FGroups)
    if (auto device = group.Device.lock(); device && Contains(group, Name)) devices.push_back(std::move(device));
  return devices;
}

bool TAutoBlockLists::AddConfirmed(const TNodeDevice& Sender, const QString& Name) {
  TAutoBlockGroup* group = GroupOf(Sender);
  if (group == nullptr || Contains(*group, Name)) return false;
  // The exists flag is left empty, because only the name is known here.
  InsertSorted(group->Entries, {Name, std::nullopt});
  return true;
}

bool TAutoBlockLists::DelConfirmed(const TNodeDevice& Sender, const QString& Name) {
  TAutoBlockGroup* group = GroupOf(Sender);
  if (group == nullptr) return false;
  // erase_if returns how many entries went, so a name with no entry gives false and no rebuild.
  return std::erase_if(group->Entries, [&](const TAutoBlockEntry& Entry) { return Entry.FileName == Name; }) > 0;
}

bool TAutoBlockLists::DropGoneDevices() {
  return std::erase_if(FGroups, [](const TAutoBlockGroup& Group) { return Group.Device.expired(); }) > 0;
}

bool TAutoBlockLists::HasLiveGroups() const {
  return std::any_of(FGroups.begin(), FGroups.end(),
                     [](const TAutoBlockGroup& Group) { return !Group.Device.expired(); });
}
