/*
 * Turns usage replies into rows and serves them to a table view. Each reader walks the reply's
 * "usage" items in order and builds one of three row types. Per-process rows get a Total row
 * first, and that row sums every other row. Per-date rows and per-hour rows get no total.
 * UsageCellText and CompareUsageRows give each row's cell texts and sort order. TUsageListModel
 * owns the rows and replaces them all at once. TUsageProxyModel sorts by reading the source
 * model's NodeData at source row numbers. ShareRole assumes that the first item of a named list is
 * the Total row.
 */
#include "GUI.UsageLists.h"

#include "Common.Catalogue.h"
#include "Common.Exceptions.h"
#include "Common.Lang.h"
#include "Common.UITypes.h"
#include "GUI.TreeData.h"
#include "GUI.VisibleText.h"

#include <QRegularExpression>
#include <QTime>

#include <limits>

namespace {

// The usage window's own unit: its consistency failures carry its name.
constexpr std::string_view UsageReportUnit = "GUI.UsageReport";

// Sizes of 0 read as empty cells.
constexpr int32_t SizeBlankBelow = 0;

// Uses only operator<, so it works for dates as well as numbers. For example, Sign(3, 5) is -1 and
// Sign(5, 5) is 0.
int Sign(auto Left, auto Right) { return Left < Right ? -1 : (Right < Left ? 1 : 0); }

QString ReadText(const TXMLReader& Reader, const char* Name) { return QString::fromStdString(Reader.ReadString(Name)); }

// Runs Read with the cursor on each "item" of the reply's "usage", in reply order.
template <typename TRead> void ForEachUsageItem(TXMLReader& Reader, TRead Read) {
  const TXMLBaseIO::TPushedNode list(Reader);
  Reader.SelectNode(NodeUsage);
  const size_t count = Reader.ChildCount();
  // Read selects nothing itself; it only reads fields of the item chosen by SelectChild(i), for i
  // from 0 to count - 1.
  for (size_t i = 0; i < count; ++i) {
    const TXMLBaseIO::TPushedNode item(Reader);
    Reader.SelectChild(static_cast<int64_t>(i));
    Read();
  }
}

} // namespace

uint64_t TUsageBaseItem::BothBytes() const {
  // Saturates instead of wrapping. With FRecvBytes = max - 10, room is 10, so FSendBytes = 11
  // gives max and FSendBytes = 10 gives exactly max.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - FRecvBytes;
  return FSendBytes > room ? std::numeric_limits<uint64_t>::max() : FRecvBytes + FSendBytes;
}

void TUsageBaseItem::AddBytes(uint64_t RecvBytes, uint64_t SendBytes) {
  FRecvBytes += RecvBytes;
  FSendBytes += SendBytes;
}

TUsageNamedItem::TUsageNamedItem(const TFields& Fields)
    : TUsageBaseItem(Fields.RecvBytes, Fields.SendBytes), FRowId(Fields.RowId), FFlags(Fields.Flags),
      FFileName(Fields.FileName), FDescription(Fields.Description) {}

// Built from default fields. Only FIsTotal marks it, and ToString, CompareUsageRows and the
// model's IsTotalRole read that flag.
std::unique_ptr<TUsageNamedItem> TUsageNamedItem::CreateTotal() {
  auto total = std::make_unique<TUsageNamedItem>(TFields{});
  total->FIsTotal = true;
  return total;
}

QString TUsageNamedItem::ToString() const {
  if (FIsTotal) return QStringLiteral("Total");
  // The description is shown when ViewAsName is set or there is no file name. Otherwise the text
  // after the last '/' is shown: "/usr/bin/app" gives "app", and with no '/', lastIndexOf gives -1
  // and mid(0) keeps the whole name.
  if (!FDescription.isEmpty() && (ViewAsName || FFileName.isEmpty())) return VisibleText(FDescription);
  return VisibleText(FFileName.mid(FFileName.lastIndexOf(QLatin1Char('/')) + 1));
}

QString TUsageDatedItem::ToString() const { return UISettings.DateToStr(FDate); }

QString HourCaption(const QLocale& Locale, int Hour) {
  // Some short formats carry seconds ("HH:mm:ss"): the seconds go with their separator.
  static const QRegularExpression seconds(QStringLiteral("[^hHmaApP ]?s{1,2}"));
  const QString format = Locale.timeFormat(QLocale::ShortFormat).remove(seconds).trimmed();
  return Locale.toString(QTime(Hour, 0), format);
}

std::vector<std::unique_ptr<TUsageNamedItem>> ReadProcessUsage(TXMLReader& Reader) {
  std::vector<std::unique_ptr<TUsageNamedItem>> rows;
  ForEachUsageItem(Reader, [&] {
    // The Total row is created only when the first item arrives. An empty reply therefore gives no
    // rows, and a non-empty one has Total at index 0, with each read row added into it.
    if (rows.empty()) rows.push_back(TUsageNamedItem::CreateTotal());
    rows.push_back(std::make_unique<TUsageNamedItem>(TUsageNamedItem::TFields{
        .RowId = Reader.ReadUInt64(NodeRow),
        .Flags = Reader.ReadInteger(NodeFlags),
        .FileName = ReadText(Reader, NodeFilename),
        .Description = ReadText(Reader, NodeFileDesc),
        .RecvBytes = Reader.ReadUInt64(NodeRecvTotal),
        .SendBytes = Reader.ReadUInt64(NodeSendTotal),
    }));
    rows.front()->AddRow(*rows.back());
  });
  return rows;
}

std::vector<std::unique_ptr<TUsageDatedItem>> ReadUsageByDate(TXMLReader& Reader) {
  std::vector<std::unique_ptr<TUsageDatedItem>> rows;
  ForEachUsageItem(Reader, [&] {
    // One row per item, in reply order, with no total row.
    rows.push_back(std::make_unique<TUsageDatedItem>(Reader.ReadDate(NodeDate), Reader.ReadUInt64(NodeRecvTotal),
                                                     Reader.ReadUInt64(NodeSendTotal)));
  });
  return rows;
}

std::vector<TUsageHour> ReadUsageByHour(TXMLReader& Reader) {
  std::vector<TUsageHour> hours;
  ForEachUsageItem(Reader, [&] {
    hours.push_back({Reader.ReadInteger(NodeHour), Reader.ReadUInt64(NodeRecvTotal), Reader.ReadUInt64(NodeSendTotal)});
  });
  return hours;
}

const TUsageNamedItem& GetNamedItem(const TUsageNodeData& Data) {
  Assert(Data.Kind == ulkNamed, UsageReportUnit, 1006);
  // The static cast is sound only for ulkNamed data, which the assertion checks first.
  return static_cast<const TUsageNamedItem&>(*Data.Item);
}

const TUsageDatedItem& GetDatedItem(const TUsageNodeData& Data) {
  Assert(Data.Kind == ulkDated, UsageReportUnit, 1000);
  return static_cast<const TUsageDatedItem&>(*Data.Item);
}

QString UsageCellText(const TUsageBaseItem& Item, int Column) {
  switch (Column) {
  case ucName:
    return Item.ToString();
  case ucRecv:
    return UISettings.FormatSize(Item.RecvBytes(), SizeBlankBelow);
  case ucSend:
    return UISettings.FormatSize(Item.SendBytes(), SizeBlankBelow);
  case ucBoth:
    // Both shows the saturated sum, so it never wraps past the largest value.
    return UISettings.FormatSize(Item.BothBytes(), SizeBlankBelow);
  default:
    return {};
  }
}

int CompareFoldingAsciiCase(QStringView Left, QStringView Right) {
  // Only 'A' to 'Z' fold (+32). For example, "abc" against "ABD" gives -1. When one text is a
  // prefix of the other, the shorter sorts first: "ab" comes before "abc".
  const auto fold = [](char16_t Unit) -> char16_t { return Unit >= u'A' && Unit <= u'Z' ? Unit + 32 : Unit; };
  const qsizetype common = std::min(Left.size(), Right.size());
  for (qsizetype i = 0; i < common; ++i)
    if (const int order = Sign(fold(Left[i].unicode()), fold(Right[i].unicode())); order != 0) return order;
  return Sign(Left.size(), Right.size());
}

int CompareUsageRows(const TUsageNodeData& Left, const TUsageNodeData& Right, int Column) {
  switch (Column) {
  case ucName:
    // Dates compare as dates: their texts ("Today", day-first dates) do not sort in time.
    if (Left.Kind == ulkDated) return Sign(GetDatedItem(Left).Date(), GetDatedItem(Right).Date());
    // Total compares greater than every other row, so it ends up last in ascending order and first
    // in descending order.
    if (GetNamedItem(Left).IsTotal()) return GetNamedItem(Right).IsTotal() ? 0 : 1;
    if (GetNamedItem(Right).IsTotal()) return -1;
    return CompareFoldingAsciiCase(Left.Item->ToString(), Right.Item->ToString());
  case ucRecv:
    return Sign(Left.Item->RecvBytes(), Right.Item->RecvBytes());
  case ucSend:
    return Sign(Left.Item->SendBytes(), Right.Item->SendBytes());
  case ucBoth:
    return Sign(Left.Item->BothBytes(), Right.Item->BothBytes());
  default:
    return 0;
  }
}

TUsageListModel::TUsageListModel(TUsageListKind Kind, QObject* Parent) : QAbstractTableModel(Parent), FKind(Kind) {}

void TUsageListModel::SetItems(std::vector<std::unique_ptr<TUsageBaseItem>> Items) {
  // A full reset, so every index the views and the proxy hold is dropped before the new items
  // arrive.
  beginResetModel();
  FItems = std::move(Items);
  endResetModel();
}

QString TUsageListModel::ColumnTitle(TUsageListKind Kind, int Column) {
  switch (Column) {
  case ucName:
    return Kind == ulkNamed ? QStringLiteral("Name") : QStringLiteral("Date");
  case ucRecv:
    return QStringLiteral("Downloaded");
  case ucSend:
    return QStringLiteral("Uploaded");
  case ucBoth:
    return QStringLiteral("Total");
  default:
    return {};
  }
}

int TUsageListModel::rowCount(const QModelIndex& Parent) const {
  // The model is a flat table: a valid parent has no rows, and no columns either.
  return Parent.isValid() ? 0 : static_cast<int>(FItems.size());
}

int TUsageListModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : UsageListColumns; }

QVariant TUsageListModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= rowCount()) return {};
  const TUsageBaseItem& item = Item(Index.row());
  // Only named lists hold a Total row, so a dated list never reaches GetNamedItem here.
  const bool isTotal = FKind == ulkNamed && GetNamedItem(NodeData(Index.row())).IsTotal();
  switch (Role) {
  case Qt::DisplayRole:
    return UsageCellText(item, Index.column());
  case IsTotalRole:
    return isTotal;
  case ShareRole: {
    if (FKind != ulkNamed || FItems.empty()) return {};
    const TUsageBaseItem& total = *FItems.front();
    // For example, share(50, 200) gives 0.25, and a zero total gives 0.0 instead of dividing. The
    // Both and Name columns get no share.
    const auto share = [](uint64_t Value, uint64_t Whole) { return Whole == 0 ? 0.0 : double(Value) / double(Whole); };
    // The Total row is the first item: its bars fill their cells.
    if (Index.column() == ucRecv) return share(item.RecvBytes(), total.RecvBytes());
    if (Index.column() == ucSend) return share(item.SendBytes(), total.SendBytes());
    return {};
  }
  default:
    return {};
  }
}

QVariant TUsageListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole) return {};
  // Titles are translated again on each request.
  return Translate(ColumnTitle(FKind, Section));
}

TUsageProxyModel::TUsageProxyModel(TUsageListModel& Source, QObject* Parent)
    : QSortFilterProxyModel(Parent), FSource(Source) {
  setSourceModel(&Source);
  // With dynamic sorting, the proxy sorts again after the source resets or its data changes.
  setDynamicSortFilter(true);
}

bool TUsageProxyModel::lessThan(const QModelIndex& Left, const QModelIndex& Right) const {
  // The row numbers here are source rows, read straight from FSource. The column comes from Left
  // alone.
  return CompareUsageRows(FSource.NodeData(Left.row()), FSource.NodeData(Right.row()), Left.column()) < 0;
}
