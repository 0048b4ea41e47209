#pragma once

#include "Common.DateTime.h"
#include "Common.Streaming.h"

#include <QAbstractTableModel>
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The usage report's lists: a service's usage by application (with a Total row) and by
// date, as its usage replies give them; their texts, their order and their models.

// Bytes received and sent over a period.
class TUsageBaseItem {
public:
  TUsageBaseItem(uint64_t RecvBytes, uint64_t SendBytes) : FRecvBytes(RecvBytes), FSendBytes(SendBytes) {}
  virtual ~TUsageBaseItem() = default;
  TUsageBaseItem(const TUsageBaseItem&) = delete;
  TUsageBaseItem& operator=(const TUsageBaseItem&) = delete;

  uint64_t RecvBytes() const { return FRecvBytes; }
  uint64_t SendBytes() const { return FSendBytes; }
  // Their sum; saturates rather than wrapping.
  uint64_t BothBytes() const;
  // The row's text in column 0.
  virtual QString ToString() const = 0;

protected:
  void AddBytes(uint64_t RecvBytes, uint64_t SendBytes);

private:
  uint64_t FRecvBytes;
  uint64_t FSendBytes;
};

// One application, or the Total row of all of them.
class TUsageNamedItem final : public TUsageBaseItem {
public:
  struct TFields {
    uint64_t RowId = 0;  // the executable's row in the service; 0 for the Total row
    int32_t Flags = 0;   // bit 0: it ran as a system service
    QString FileName;    // full path
    QString Description; // its desktop entry's name
    uint64_t RecvBytes = 0;
    uint64_t SendBytes = 0;
  };
  explicit TUsageNamedItem(const TFields& Fields);
  // The Total row, with no bytes yet.
  static std::unique_ptr<TUsageNamedItem> CreateTotal();

  uint64_t RowId() const { return FRowId; }
  int32_t Flags() const { return FFlags; }
  bool IsTotal() const { return FIsTotal; }
  bool IsService() const { return (FFlags & 1) != 0; }
  const QString& FileName() const { return FFileName; }
  const QString& Description() const { return FDescription; }

  // "Total" (never translated) for the Total row; the description when programs are shown
  // by description and it has one; else the file-name part of the path.
  QString ToString() const override;
  // Adds a row's bytes to the Total row.
  void AddRow(const TUsageNamedItem& Row) { AddBytes(Row.RecvBytes(), Row.SendBytes()); }

private:
  uint64_t FRowId;
  int32_t FFlags;
  bool FIsTotal = false;
  QString FFileName;
  QString FDescription;
};

// One date.
class TUsageDatedItem final : public TUsageBaseItem {
public:
  TUsageDatedItem(TDate Date, uint64_t RecvBytes, uint64_t SendBytes)
      : TUsageBaseItem(RecvBytes, SendBytes), FDate(Date) {}

  TDate Date() const { return FDate; }
  // The date as the display settings write it: "Today", "Yesterday", or the short date.
  QString ToString() const override;

private:
  TDate FDate;
};

// One hour of a day's chart.
struct TUsageHour {
  int32_t Hour = 0;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
};

// The replies' lists in reply order. The application list starts with the Total row
// (the sums of every row) when the reply has any row. A reply without "usage" raises.
std::vector<std::unique_ptr<TUsageNamedItem>> ReadProcessUsage(TXMLReader& Reader);
std::vector<std::unique_ptr<TUsageDatedItem>> ReadUsageByDate(TXMLReader& Reader);
std::vector<TUsageHour> ReadUsageByHour(TXMLReader& Reader);
// The caption of an hour's bar: the hour with zero minutes in Locale's short time format,
// hours and minutes only ("09:00", "9:00 AM").
QString HourCaption(const QLocale& Locale, int Hour);

// The list a row is in: its node data's kind.
enum TUsageListKind : uint8_t { ulkNamed = 0, ulkDated = 1 };

// The columns of both lists.
enum TUsageColumn : int { ucName = 0, ucRecv = 1, ucSend = 2, ucBoth = 3, UsageListColumns = 4 };

// A row's binding to its item (not owned).
struct TUsageNodeData {
  TUsageListKind Kind = ulkNamed;
  const TUsageBaseItem* Item = nullptr;
};
// The item of a row of the application list, or of the date list; a row of the other
// list is an assertion failure.
const TUsageNamedItem& GetNamedItem(const TUsageNodeData& Data);
const TUsageDatedItem& GetDatedItem(const TUsageNodeData& Data);

// A cell's text: column 0 the item's text, the others its sizes (empty for 0).
QString UsageCellText(const TUsageBaseItem& Item, int Column);

// The order of two rows by a column, as -1, 0 or 1. Names compare UTF-16 unit by unit
// with only A to Z folded, and the Total row counts as greater; dates compare as dates;
// sizes as unsigned numbers. Other columns compare equal.
int CompareUsageRows(const TUsageNodeData& Left, const TUsageNodeData& Right, int Column);

// Texts compared unit by unit, the letters A to Z taken as lower case; -1, 0 or 1.
int CompareFoldingAsciiCase(QStringView Left, QStringView Right);

// One of the two lists. Each reply replaces the list whole.
class TUsageListModel final : public QAbstractTableModel {
public:
  // Roles beside the display text.
  enum TRole : int {
    IsTotalRole = Qt::UserRole + 1, // bool: the Total row
    ShareRole,                      // double 0..1: the row's share of the Total row's value (columns 1, 2)
  };

  explicit TUsageListModel(TUsageListKind Kind, QObject* Parent = nullptr);

  TUsageListKind Kind() const { return FKind; }
  // Replaces the rows (any may be given; the application list takes TUsageNamedItem only).
  void SetItems(std::vector<std::unique_ptr<TUsageBaseItem>> Items);
  void Clear() { SetItems({}); }
  const TUsageBaseItem& Item(int Row) const { return *FItems.at(size_t(Row)); }
  TUsageNodeData NodeData(int Row) const { return {FKind, FItems.at(size_t(Row)).get()}; }
  // Column titles, in English.
  static QString ColumnTitle(TUsageListKind Kind, int Column);

  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

private:
  TUsageListKind FKind;
  std::vector<std::unique_ptr<TUsageBaseItem>> FItems;
};

// The sorted view of a list: the rows' comparison, equal rows in list order.
class TUsageProxyModel final : public QSortFilterProxyModel {
public:
  explicit TUsageProxyModel(TUsageListModel& Source, QObject* Parent = nullptr);

protected:
  bool lessThan(const QModelIndex& Left, const QModelIndex& Right) const override;

private:
  TUsageListModel& FSource;
};
