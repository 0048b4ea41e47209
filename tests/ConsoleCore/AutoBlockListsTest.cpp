// The automatic-block lists behind the blocking window: who gets an add or a delete, what
// each confirmation changes, and folder entries.
#include "GUI.AutoBlockLists.h"

#include "Common.Catalogue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A device known only by its host name; calls with one name still give distinct objects, which the
// confirmation test relies on.
std::shared_ptr<TNodeDevice> MakeDevice(const char* Host) { return TNodeDevice::Create(QString::fromLatin1(Host), {}); }

// Entries whose Exists flag is true.
std::vector<TAutoBlockEntry> Entries(std::initializer_list<const char*> Names) {
  std::vector<TAutoBlockEntry> entries;
  for (const char* name : Names)
    entries.push_back({QString::fromLatin1(name), true});
  return entries;
}

// The file names of a group in stored order, so tests can check sorting and membership.
QStringList Names(const TAutoBlockGroup& Group) {
  QStringList names;
  for (const TAutoBlockEntry& entry : Group.Entries)
    names.append(entry.FileName);
  return names;
}

TEST(AutoBlockListsTest, HasEntryIsExactAndCaseSensitive) {
  const auto device = MakeDevice("a");
  TAutoBlockLists lists;
  lists.AddGroup(device, Entries({"/usr/bin/wget"}));
  struct TCase {
    const char* Name;
    bool Listed;
  };
  // Only the exact text matches: a change of case, a missing last letter or a trailing space each
  // counts as unlisted, and DevicesWithout then returns the one device as needing the add.
  for (const TCase& c : {TCase{"/usr/bin/wget", true}, TCase{"/usr/bin/WGET", false}, TCase{"/usr/bin/wge", false},
                         TCase{"/usr/bin/wget ", false}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(lists.HasEntry(*device, QString::fromLatin1(c.Name)), c.Listed);
    EXPECT_EQ(lists.DevicesWithout(QString::fromLatin1(c.Name)).size(), c.Listed ? 0u : 1u)
        << "a name in other case is sent";
  }
}

TEST(AutoBlockListsTest, AddGoesToDevicesLackingTheNameAndRemoveToThoseListingIt) {
  const auto first = MakeDevice("a");
  const auto second = MakeDevice("b");
  TAutoBlockLists lists;
  lists.AddGroup(first, Entries({"/opt/x"}));
  lists.AddGroup(second, Entries({"/opt/x", "/opt/y"}));
  struct TCase {
    const char* Name;
    std::vector<TNodeDevice*> Adds;
    std::vector<TNodeDevice*> Removes;
  };
  // Each case pairs the devices an add goes to (those lacking the name) with those a delete goes
  // to (those listing it); "/opt/y" is listed by the second device only.
  const std::vector<TCase> cases = {{"/opt/x", {}, {first.get(), second.get()}},
                                    {"/opt/y", {first.get()}, {second.get()}},
                                    {"/opt/z", {first.get(), second.get()}, {}}};
  // Drops the shared ownership so the results compare as plain pointers, in the order DevicesWith
  // and DevicesWithout return them.
  const auto raw = [](const std::vector<std::shared_ptr<TNodeDevice>>& Devices) {
    std::vector<TNodeDevice*> result;
    for (const auto& device : Devices)
      result.push_back(device.get());
    return result;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(raw(lists.DevicesWithout(QString::fromLatin1(c.Name))), c.Adds);
    EXPECT_EQ(raw(lists.DevicesWith(QString::fromLatin1(c.Name))), c.Removes);
  }
}

TEST(AutoBlockListsTest, ConfirmationsChangeOnlyTheSendersGroupEvenUnderOneName) {
  // Two computers of one name head two groups alike.
  const auto first = MakeDevice("same");
  // Same host name, so the headers match and only object identity tells the two groups apart.
  const auto second = MakeDevice("same");
  TAutoBlockLists lists;
  lists.AddGroup(first, Entries({"/opt/x"}));
  lists.AddGroup(second, Entries({"/opt/x"}));
  ASSERT_EQ(lists.Groups()[0].Header, lists.Groups()[1].Header);

  // The confirmation goes by the device object, not the header: only the second group gets
  // "/opt/new", sorted before "/opt/x".
  EXPECT_TRUE(lists.AddConfirmed(*second, QStringLiteral("/opt/new")));
  EXPECT_EQ(Names(lists.Groups()[0]), QStringList{QStringLiteral("/opt/x")});
  EXPECT_EQ(Names(lists.Groups()[1]), (QStringList{QStringLiteral("/opt/new"), QStringLiteral("/opt/x")}));
  // An entry added through a confirmation holds no Exists value, unlike those read from a reply.
  EXPECT_EQ(lists.Groups()[1].Entries[0].Exists, std::nullopt) << "a new entry carries no flag";

  // Deleting from the first group leaves the second group's "/opt/x" in place, though both headers
  // are equal.
  EXPECT_TRUE(lists.DelConfirmed(*first, QStringLiteral("/opt/x")));
  EXPECT_TRUE(Names(lists.Groups()[0]).isEmpty());
  EXPECT_EQ(Names(lists.Groups()[1]), (QStringList{QStringLiteral("/opt/new"), QStringLiteral("/opt/x")}));

  // A third device of the same name but with no group: both confirmations return false.
  const auto stranger = MakeDevice("same");
  EXPECT_FALSE(lists.AddConfirmed(*stranger, QStringLiteral("/opt/z"))) << "a device without a group adds nothing";
  EXPECT_FALSE(lists.DelConfirmed(*stranger, QStringLiteral("/opt/x")));
}

TEST(AutoBlockListsTest, EntriesSortByTextIgnoringCase) {
  const auto device = MakeDevice("a");
  TAutoBlockLists lists;
  lists.AddGroup(device, Entries({"/usr/bin/b", "/usr/bin/C", "/usr/bin/a"}));
  // Sorting ignores case, so "B2" falls between "b" and "C" instead of before all the lowercase
  // names.
  lists.AddConfirmed(*device, QStringLiteral("/usr/bin/B2"));
  EXPECT_EQ(Names(lists.Groups()[0]), (QStringList{QStringLiteral("/usr/bin/a"), QStringLiteral("/usr/bin/b"),
                                                   QStringLiteral("/usr/bin/B2"), QStringLiteral("/usr/bin/C")}));
}

TEST(AutoBlockListsTest, GoneDeviceLosesItsGroupAndGetsNoCommand) {
  auto first = MakeDevice("a");
  const auto second = MakeDevice("b");
  TAutoBlockLists lists;
  lists.AddGroup(first, Entries({"/opt/x"}));
  lists.AddGroup(second, Entries({"/opt/x"}));
  // Once the last outside reference is released, the lists stop counting its group at once, before
  // DropGoneDevices runs, as the counts of one below show.
  first.reset();
  EXPECT_EQ(lists.DevicesWith(QStringLiteral("/opt/x")).size(), 1u);
  EXPECT_EQ(lists.DevicesWithout(QStringLiteral("/opt/y")).size(), 1u);
  // True when a group was removed; the second call returns false because nothing is left to drop.
  EXPECT_TRUE(lists.DropGoneDevices());
  ASSERT_EQ(lists.Groups().size(), 1u);
  EXPECT_EQ(lists.Groups()[0].Header, QStringLiteral("b"));
  EXPECT_TRUE(lists.HasLiveGroups());
  EXPECT_FALSE(lists.DropGoneDevices());
}

TEST(AutoBlockListsTest, FolderEntryEndsInOneDelimiterAndStar) {
  struct TCase {
    const char* Folder;
    const char* Entry;
  };
  for (const TCase& c : {TCase{"/opt/apps", "/opt/apps/*"}, TCase{"/opt/apps/", "/opt/apps/*"}, TCase{"/", "/*"}})
    EXPECT_EQ(FolderEntry(QString::fromLatin1(c.Folder)), QString::fromLatin1(c.Entry)) << c.Folder;
}

TEST(AutoBlockListsTest, ReadsTheReplysItemsWithTheirExistsFlags) {
  std::string stream;
  // Builds a reply in memory with the command writer, then reads it back, so the parser sees one
  // auto-block node holding item nodes of a file name and a status each.
  TCommandWriter writer(stream);
  writer.SetCommand(XmlGetAutoBlock);
  writer.SetStatus(true);
  {
    const TXMLBaseIO::TPushedNode list(writer);
    writer.OpenNode(NodeAutoBlock);
    // Each item's status becomes its entry's Exists flag; "/opt/gone" is written as false.
    for (const auto& [name, exists] : {std::pair{"/opt/gone", false}, std::pair{"/usr/bin/*", true}}) {
      const TXMLBaseIO::TPushedNode item(writer);
      writer.OpenNode(NodeItem);
      writer.WriteString(NodeFilename, name);
      writer.WriteBool(NodeStatus, exists);
    }
  }
  writer.Save();
  TCommandReader reader(stream);
  reader.Load();
  // The entries keep the reply's order and their flags.
  EXPECT_EQ(ReadAutoBlockEntries(reader),
            (std::vector<TAutoBlockEntry>{{QStringLiteral("/opt/gone"), false}, {QStringLiteral("/usr/bin/*"), true}}));
}

} // namespace
