// The usage window's lists: reading the replies (with the Total row), the rows' texts
// and their order by every column.
#include "GUI.UsageLists.h"

#include "Common.Catalogue.h"
#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "Common.UITypes.h"
#include "GUI.TreeData.h"

#include "ConsoleWidgets/SelectedLanguage.h"
#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A reply envelope whose payload Write adds.
std::string Reply(const std::function<void(TXMLWriter&)>& Write) {
  // The payload is written first, then command and status; Save fills stream, which the tests hand
  // to TCommandReader.
  std::string stream;
  TCommandWriter writer(stream);
  Write(writer);
  writer.SetCommand(XmlGetProcessUsage);
  writer.SetStatus(true);
  writer.Save();
  return stream;
}

// A reply with "usage" holding one item per entry, each written by WriteItem.
template <typename T>
std::string UsageReply(const std::vector<T>& Items, const std::function<void(TXMLWriter&, const T&)>& WriteItem) {
  // Every item goes under one usage node, one item node each.
  return Reply([&](TXMLWriter& Writer) {
    Writer.OpenNode(NodeUsage);
    for (const T& item : Items) {
      // The pushed-node guard puts the writer back when each item ends, so the next item opens
      // beside it under usage and not inside it.
      const TXMLBaseIO::TPushedNode node(Writer);
      Writer.OpenNode(NodeItem);
      WriteItem(Writer, item);
    }
  });
}

struct TApp {
  uint64_t Row;
  int32_t Flags;
  const char* FileName;
  const char* Description;
  uint64_t Recv;
  uint64_t Send;
};

std::string ProcessUsageReply(const std::vector<TApp>& Apps) {
  return UsageReply<TApp>(Apps, [](TXMLWriter& Writer, const TApp& App) {
    Writer.WriteUInt64(NodeRow, App.Row);
    Writer.WriteInteger(NodeFlags, App.Flags);
    Writer.WriteString(NodeFileDesc, App.Description);
    Writer.WriteString(NodeFilename, App.FileName);
    Writer.WriteUInt64(NodeRecvTotal, App.Recv);
    Writer.WriteUInt64(NodeSendTotal, App.Send);
  });
}

// The rows ReadProcessUsage builds, led by the Total row whenever there is an application.
std::vector<std::unique_ptr<TUsageNamedItem>> ReadApps(const std::vector<TApp>& Apps) {
  TCommandReader reader(ProcessUsageReply(Apps));
  reader.Load();
  return ReadProcessUsage(reader);
}

// Sets the display settings' locale and clock for a test; restores them after.
class TDisplaySettingsScope {
public:
  TDisplaySettingsScope(const QLocale& Locale, TDate Today) {
    UISettings.SetNumberLocale(Locale);
    // The clock reads noon of Today, so DateToStr sees Today as the current day whatever the real
    // date.
    UISettings.SetClock([Today] { return TDateTime(Today) + std::chrono::hours(12); });
  }
  ~TDisplaySettingsScope() {
    // Puts back a default locale and an empty clock for the tests that follow.
    UISettings.SetNumberLocale(QLocale());
    UISettings.SetClock({});
  }
};

class TViewAsNameScope {
public:
  // ViewAsName is a global flag; the old value is kept so later tests see it unchanged.
  explicit TViewAsNameScope(bool Value) : FOld(ViewAsName) { ViewAsName = Value; }
  ~TViewAsNameScope() { ViewAsName = FOld; }

private:
  bool FOld;
};

TEST(UsageListsTest, ProcessUsageStartsWithTheTotalRowOfTheSums) {
  // Totals: 1000 + 200 + 0 = 1200 received and 10 + 0 + 5 = 15 sent, 1215 in all.
  const auto rows = ReadApps({{7, 0, "/usr/bin/curl", "cURL", 1000, 10},
                              {3, 1, "/usr/sbin/sshd", "", 200, 0},
                              {9, 0, "/opt/a b/tool", "Tool", 0, 5}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0]->IsTotal());
  EXPECT_EQ(rows[0]->RowId(), 0u);
  EXPECT_EQ(rows[0]->RecvBytes(), 1200u);
  EXPECT_EQ(rows[0]->SendBytes(), 15u);
  EXPECT_EQ(rows[0]->BothBytes(), 1215u);
  EXPECT_TRUE(rows[0]->FileName().isEmpty());
  // The rest in reply order, with every field.
  EXPECT_EQ(rows[1]->RowId(), 7u);
  EXPECT_EQ(rows[1]->FileName(), QStringLiteral("/usr/bin/curl"));
  EXPECT_EQ(rows[1]->Description(), QStringLiteral("cURL"));
  EXPECT_FALSE(rows[1]->IsService());
  EXPECT_EQ(rows[2]->RowId(), 3u);
  // Flags 1 marks sshd as a service.
  EXPECT_TRUE(rows[2]->IsService());
  EXPECT_EQ(rows[3]->RecvBytes(), 0u);
  EXPECT_EQ(rows[3]->SendBytes(), 5u);
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_FALSE(rows[i]->IsTotal());
}

TEST(UsageListsTest, ReadersGiveNothingForAnEmptyReplyAndRaiseWithoutUsage) {
  // No application means no Total row either, so the list is empty.
  EXPECT_TRUE(ReadApps({}).empty()) << "no Total row without rows";
  // Command and status but no usage node; each of the three readers must throw Exception on it.
  const std::string withoutUsage = Reply([](TXMLWriter&) {});
  using TReadAny = std::function<void(TXMLReader&)>;
  for (const TReadAny& read :
       {TReadAny([](TXMLReader& R) { ReadProcessUsage(R); }), TReadAny([](TXMLReader& R) { ReadUsageByDate(R); }),
        TReadAny([](TXMLReader& R) { ReadUsageByHour(R); })}) {
    TCommandReader reader(withoutUsage);
    reader.Load();
    EXPECT_THROW(read(reader), Exception);
  }
}

TEST(UsageListsTest, DateAndHourRepliesKeepTheirOrder) {
  const TDate first = EncodeDate(2025, 2, 1);
  const TDate second = EncodeDate(2025, 1, 31);
  // The dates arrive newest first and must stay so: the reader keeps the reply's order.
  TCommandReader dates(UsageReply<TDate>({first, second}, [](TXMLWriter& Writer, const TDate& Date) {
    Writer.WriteDate(NodeDate, Date);
    Writer.WriteUInt64(NodeRecvTotal, 5);
    Writer.WriteUInt64(NodeSendTotal, 6);
  }));
  dates.Load();
  const auto rows = ReadUsageByDate(dates);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Date(), first);
  EXPECT_EQ(rows[1]->Date(), second);
  EXPECT_EQ(rows[1]->BothBytes(), 11u);

  TCommandReader hours(UsageReply<int>({0, 13}, [](TXMLWriter& Writer, const int& Hour) {
    Writer.WriteInteger(NodeHour, Hour);
    // Hour 13 carries 130 bytes, so the check shows the hour kept with its own bytes.
    Writer.WriteUInt64(NodeRecvTotal, uint64_t(Hour) * 10);
    Writer.WriteUInt64(NodeSendTotal, 1);
  }));
  hours.Load();
  const auto points = ReadUsageByHour(hours);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].Hour, 13);
  EXPECT_EQ(points[1].RecvBytes, 130u);
}

TEST(UsageListsTest, TextsOfBothItems) {
  // Today is 1 February 2025 in a German locale, so 31 January is Yesterday and other days are
  // short German dates.
  const TDisplaySettingsScope settings(QLocale(QLocale::German, QLocale::Germany), EncodeDate(2025, 2, 1));
  // In German "Total" reads "Gesamt" elsewhere; the Total row keeps the English word.
  const TSelectedLanguage german(QStringLiteral("German"));
  ASSERT_EQ(Translate(u"Total"), QStringLiteral("Gesamt"));
  const auto rows = ReadApps({{1, 0, "/usr/bin/curl", "cURL", 1, 1}, {2, 0, "/usr/bin/wget", "", 1, 1}});
  struct TCase {
    bool ViewAsName;
    const char* Total;
    const char* Described;
    const char* Undescribed;
  };
  // With ViewAsName off a row shows the file's base name; on, its description, or the base name
  // when the description is empty, as wget shows.
  for (const TCase& c : {TCase{false, "Total", "curl", "wget"}, TCase{true, "Total", "cURL", "wget"}}) {
    SCOPED_TRACE(c.ViewAsName);
    const TViewAsNameScope view(c.ViewAsName);
    EXPECT_EQ(rows[0]->ToString(), QString::fromLatin1(c.Total));
    EXPECT_EQ(rows[1]->ToString(), QString::fromLatin1(c.Described));
    EXPECT_EQ(rows[2]->ToString(), QString::fromLatin1(c.Undescribed));
  }
  EXPECT_EQ(TUsageDatedItem(EncodeDate(2025, 2, 1), 0, 0).ToString(), Translate(u"Today"));
  EXPECT_EQ(TUsageDatedItem(EncodeDate(2025, 1, 31), 0, 0).ToString(), Translate(u"Yesterday"));
  EXPECT_EQ(TUsageDatedItem(EncodeDate(2025, 1, 2), 0, 0).ToString(), QStringLiteral("02.01.25"));
}

TEST(UsageListsTest, CellsShowSizesAndLeaveZeroEmpty) {
  const auto rows = ReadApps({{1, 0, "/usr/bin/curl", "", 2048, 0}});
  // The name cell shows the base name; size cells use FormatSize with BlankBelow 0, so only zero
  // is blank.
  EXPECT_EQ(UsageCellText(*rows[1], ucName), QStringLiteral("curl"));
  EXPECT_EQ(UsageCellText(*rows[1], ucRecv), UISettings.FormatSize(2048, 0));
  EXPECT_FALSE(UsageCellText(*rows[1], ucRecv).isEmpty());
  EXPECT_TRUE(UsageCellText(*rows[1], ucSend).isEmpty()) << "an empty Uploaded cell for 0";
  EXPECT_EQ(UsageCellText(*rows[1], ucBoth), UISettings.FormatSize(2048, 0));
}

TEST(UsageListsTest, NamesFoldOnlyAsciiLetters) {
  struct TCase {
    const char16_t* Left;
    const char16_t* Right;
    int Order;
  };
  // Only A to Z fold, to lowercase: "_a" comes before "A" since '_' (0x5F) is below 'a' (0x61)
  // though above 'A'; "a_" comes before "aZ" as '_' is below 'z'. É and é stay apart and compare
  // by code unit, as z (0x7A) comes before é (0xE9); a prefix comes first.
  for (const TCase& c :
       {TCase{u"abc", u"ABC", 0}, TCase{u"Zeta", u"alpha", 1}, TCase{u"_a", u"A", -1}, TCase{u"a_", u"aZ", -1},
        TCase{u"ab", u"abc", -1}, TCase{u"É", u"é", -1}, TCase{u"z", u"é", -1}}) {
    SCOPED_TRACE((QString::fromUtf16(c.Left) + QStringLiteral(" / ") + QString::fromUtf16(c.Right)).toStdString());
    EXPECT_EQ(CompareFoldingAsciiCase(c.Left, c.Right), c.Order);
    // Swapping the sides must negate the result in every case.
    EXPECT_EQ(CompareFoldingAsciiCase(c.Right, c.Left), -c.Order);
  }
}

// The order a sorted view gives the application list, by column and direction, as names.
QStringList SortedNames(TUsageListModel& Model, int Column, Qt::SortOrder Order) {
  // Each call builds a fresh proxy over Model and reads the name column in sorted order.
  TUsageProxyModel proxy(Model);
  proxy.sort(Column, Order);
  QStringList names;
  for (int row = 0; row < proxy.rowCount(); ++row)
    names.append(proxy.index(row, ucName).data().toString());
  return names;
}

std::vector<std::unique_ptr<TUsageBaseItem>> AsBase(std::vector<std::unique_ptr<TUsageNamedItem>> Rows) {
  // Moves each row into the base-class vector, leaving Rows holding null pointers.
  return {std::make_move_iterator(Rows.begin()), std::make_move_iterator(Rows.end())};
}

TEST(UsageListsTest, TotalSortsLastAscendingAndFirstDescendingInEveryColumn) {
  // "zz" is larger than "Total" by its letters; the numbers make every row differ.
  TUsageListModel model(ulkNamed);
  model.SetItems(AsBase(
      ReadApps({{1, 0, "/bin/zz", "", 300, 1}, {2, 0, "/bin/Alpha", "", 100, 30}, {3, 0, "/bin/mid", "", 200, 20}})));
  struct TCase {
    int Column;
    QStringList Ascending;
  };
  const QString total = QStringLiteral("Total");
  // Ascending by numbers: received 100, 200, 300; sent zz 1, mid 20, Alpha 30; both 130, 220, 301.
  // Total's sums exceed every row, so in number columns it comes last by value; by name Total
  // still comes after zz.
  for (const TCase& c : {TCase{ucName, {"Alpha", "mid", "zz", total}}, TCase{ucRecv, {"Alpha", "mid", "zz", total}},
                         TCase{ucSend, {"zz", "mid", "Alpha", total}}, TCase{ucBoth, {"Alpha", "mid", "zz", total}}}) {
    SCOPED_TRACE(c.Column);
    EXPECT_EQ(SortedNames(model, c.Column, Qt::AscendingOrder), c.Ascending);
    QStringList descending = c.Ascending;
    std::reverse(descending.begin(), descending.end());
    // Descending is the exact reverse, Total first.
    EXPECT_EQ(SortedNames(model, c.Column, Qt::DescendingOrder), descending);
  }
}

TEST(UsageListsTest, OneApplicationEqualsTheTotalRowInTheNumbers) {
  TUsageListModel model(ulkNamed);
  model.SetItems(AsBase(ReadApps({{1, 0, "/bin/zz", "", 300, 1}})));
  for (int column : {ucRecv, ucSend, ucBoth}) {
    SCOPED_TRACE(column);
    // With one application the Total row's numbers equal that row's, so CompareUsageRows reports 0
    // in each number column.
    EXPECT_EQ(CompareUsageRows(model.NodeData(0), model.NodeData(1), column), 0);
    // Equal rows keep the list's order both ways.
    const QStringList order{QStringLiteral("Total"), QStringLiteral("zz")};
    EXPECT_EQ(SortedNames(model, column, Qt::AscendingOrder), order);
    EXPECT_EQ(SortedNames(model, column, Qt::DescendingOrder), order);
  }
  // By name the Total row is greater than any name, whatever its letters.
  EXPECT_EQ(CompareUsageRows(model.NodeData(0), model.NodeData(1), ucName), 1) << "Total after any name";
  EXPECT_EQ(CompareUsageRows(model.NodeData(0), model.NodeData(0), 7), 0) << "other columns compare equal";
}

TEST(UsageListsTest, DatesSortAsDatesWhateverTheirText) {
  // Day-first short dates: "01.02.25" would come before "31.01.25" by text, and "Today"
  // and "Yesterday" would sort by their letters.
  const TDisplaySettingsScope settings(QLocale(QLocale::German, QLocale::Germany), EncodeDate(2025, 2, 3));
  TUsageListModel model(ulkDated);
  std::vector<std::unique_ptr<TUsageBaseItem>> rows;
  // The rows are added newest first, the reverse of the expected ascending order.
  for (const TDate date : {EncodeDate(2025, 2, 3), EncodeDate(2025, 2, 2), EncodeDate(2025, 2, 1),
                           EncodeDate(2025, 1, 31), EncodeDate(2024, 12, 31)})
    rows.push_back(std::make_unique<TUsageDatedItem>(date, 1, 1));
  model.SetItems(std::move(rows));
  const QStringList ascending{QStringLiteral("31.12.24"), QStringLiteral("31.01.25"), QStringLiteral("01.02.25"),
                              Translate(u"Yesterday"), Translate(u"Today")};
  EXPECT_EQ(SortedNames(model, ucName, Qt::AscendingOrder), ascending);
  QStringList descending = ascending;
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(SortedNames(model, ucName, Qt::DescendingOrder), descending);
}

TEST(UsageListsTest, NodeDataOfTheOtherListIsAnAssertionFailure) {
  TUsageListModel named(ulkNamed);
  named.SetItems(AsBase(ReadApps({{1, 0, "/bin/a", "", 1, 1}})));
  TUsageListModel dated(ulkDated);
  std::vector<std::unique_ptr<TUsageBaseItem>> rows;
  rows.push_back(std::make_unique<TUsageDatedItem>(EncodeDate(2025, 1, 1), 1, 1));
  dated.SetItems(std::move(rows));
  // Returns what() of any Exception, or an empty string when the call returns, so a missing
  // assertion fails the comparison.
  const auto message = [](const std::function<void()>& Call) {
    try {
      Call();
    } catch (const Exception& Error) {
      return std::string(Error.what());
    }
    return std::string();
  };
  // Each accessor checks the list kind: a named node asked for a dated item, or a dated node for a
  // named one, raises an Exception naming the failing unit.
  EXPECT_EQ(message([&] { GetDatedItem(named.NodeData(0)); }), "Assertion failure (GUI.UsageReport, line 1000)");
  EXPECT_EQ(message([&] { GetNamedItem(dated.NodeData(0)); }), "Assertion failure (GUI.UsageReport, line 1006)");
}

TEST(UsageListsTest, ShareOfTheTotalRow) {
  TUsageListModel model(ulkNamed);
  // 300 and 100 received make a Total of 400, and nothing is sent.
  model.SetItems(AsBase(ReadApps({{1, 0, "/bin/a", "", 300, 0}, {2, 0, "/bin/b", "", 100, 0}})));
  const auto share = [&](int Row, int Column) {
    // ShareRole gives a cell's value as a fraction of the Total row's value in the same column.
    return model.index(Row, Column).data(TUsageListModel::ShareRole).toDouble();
  };
  EXPECT_DOUBLE_EQ(share(0, ucRecv), 1.0) << "the Total row fills its cell";
  // 300 / 400 = 0.75 and 100 / 400 = 0.25.
  EXPECT_DOUBLE_EQ(share(1, ucRecv), 0.75);
  EXPECT_DOUBLE_EQ(share(2, ucRecv), 0.25);
  EXPECT_DOUBLE_EQ(share(0, ucSend), 0.0) << "nothing sent at all: no bar, not a division by 0";
  // Only the Total row carries IsTotalRole.
  EXPECT_TRUE(model.index(0, ucName).data(TUsageListModel::IsTotalRole).toBool());
  EXPECT_FALSE(model.index(1, ucName).data(TUsageListModel::IsTotalRole).toBool());
}

} // namespace

// HourCaption writes an hour with its minutes at zero in the locale's time format.
TEST(UsageListsTest, HourCaptionsShowHoursAndMinutesOnly) {
  struct TCase {
    const char* Locale;
    const char* Expected; // nullptr: only that the minutes show once and no seconds
  };
  // C and de_DE use a colon and fi_FI a dot; for en_US and ja_JP the exact text follows the locale
  // data, so only the minutes and the hour digit are checked.
  for (const TCase& c : {TCase{"C", "13:00"}, TCase{"de_DE", "13:00"}, TCase{"fi_FI", "13.00"}, TCase{"en_US", nullptr},
                         TCase{"ja_JP", nullptr}}) {
    SCOPED_TRACE(c.Locale);
    const QLocale locale(QString::fromLatin1(c.Locale));
    const QString caption = HourCaption(locale, 13);
    if (c.Expected != nullptr) {
      EXPECT_EQ(caption, QString::fromLatin1(c.Expected));
    }
    // Exactly one "00" means the minutes show once and no seconds follow, which would add a second
    // "00".
    EXPECT_EQ(caption.count(QStringLiteral("00")), 1) << caption.toStdString();
    // Only '1' is required, so a 12-hour clock that writes 13 as 1 still passes.
    EXPECT_TRUE(caption.contains(u'1')) << caption.toStdString();
  }
}
