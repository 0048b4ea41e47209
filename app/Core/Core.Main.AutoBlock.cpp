// The command server's list of executables and folders whose programs are blocked
// automatically, and the reload of stored controls into every running instance of
// an executable.
#include <filesystem>
#include <string>
#include <vector>

#include "Common.Catalogue.h"
#include "Core.DB.h"
#include "Core.Main.h"
#include "Core.ProcessTable.h"

namespace {

constexpr const char* InsertAutoBlockSQL = "INSERT INTO AUTOBLOCK (FILE_NAME) VALUES (:FILE_NAME)";
constexpr const char* DeleteAutoBlockSQL = "DELETE FROM AUTOBLOCK WHERE FILE_NAME = :FILE_NAME";
// The rows of the executables an entry matches, ignoring case for every letter.
constexpr const char* SetMatchingControlSQL =
    "UPDATE PROCESS SET CTRL_TYPE = :CTRL_TYPE WHERE uupper(FILE_NAME) LIKE uupper(:PATTERN) ESCAPE '\\'";
constexpr char LikeEscape = '\\';
// An entry that ends with it covers every executable whose path begins with the rest.
constexpr char Wildcard = '*';

bool IsFolderEntry(std::string_view Entry) { return !Entry.empty() && Entry.back() == Wildcard; }

// The LIKE pattern of an entry: its characters stand for themselves, "%", "_" and the
// escape character included; only a final "*" stands for any ending.
std::string LikePattern(std::string_view Entry) {
  const bool folder = IsFolderEntry(Entry);
  if (folder) Entry.remove_suffix(1);
  std::string pattern;
  pattern.reserve(Entry.size() + 8);
  for (const char c : Entry) {
    if (c == '%' || c == '_' || c == LikeEscape) pattern += LikeEscape;
    pattern += c;
  }
  if (folder) pattern += '%';
  return pattern;
}

// Runs SQL with the entry as its parameter FILE_NAME; the number of rows it changed.
int32_t ExecForEntry(TSQLiteDB& Database, const char* SQL, const std::string& Entry) {
  TSQLiteQuery query(Database, SQL);
  Database.SetParamByNameAsString("FILE_NAME", Entry);
  Database.Exec();
  const int32_t changed = Database.RowsAffected();
  query.Free();
  return changed;
}

// Stores Control in the row of every executable that Entry matches.
void SetMatchingRowsControl(TSQLiteDB& Database, std::string_view Entry, TCtrlType Control) {
  TSQLiteQuery query(Database, SetMatchingControlSQL);
  Database.SetParamByNameAsInt("CTRL_TYPE", Control);
  Database.SetParamByNameAsString("PATTERN", LikePattern(Entry));
  Database.Exec();
  query.Free();
}

// Gives Control to every process of the table that Entry matches, in memory and in its row.
void SetMatchingProcessesControl(TProcessDictionary& Table, const TAutoBlockItem& Entry, TCtrlType Control) {
  for (int32_t i = 0; i < Table.Count(); ++i) {
    TProcessItem& process = Table.Item(i);
    if (process.FileName().empty() || !Entry.Matches(process.FileName())) continue;
    process.ShapingParams().SetCtrlType(Control);
    process.UpdateProcessParams();
  }
}

// Whether the folder (for a folder entry) or the file an entry names exists now.
bool EntryExists(std::string_view Entry) {
  std::error_code error;
  if (IsFolderEntry(Entry)) return std::filesystem::is_directory(Entry.substr(0, Entry.size() - 1), error);
  return std::filesystem::is_regular_file(Entry, error);
}

} // namespace

void THttpCommandServer::HandleGetAutoBlock(TCommandReader&, TCommandWriter& Writer) {
  std::vector<std::string> entries;
  {
    TProcessDictionary& table = *GProcessTable;
    TLockGuard guard(table);
    for (const auto& entry : table.AutoBlock(guard))
      entries.push_back(entry->FileName());
  }
  // The file system is asked without the table lock: a slow mount stalls no packet.
  TXMLBaseIO::TPushedNode container(Writer);
  Writer.OpenNode(NodeAutoBlock);
  for (const std::string& entry : entries) {
    TXMLBaseIO::TPushedNode item(Writer);
    Writer.OpenNode(NodeItem);
    Writer.WriteString(NodeFilename, entry);
    Writer.WriteBool(NodeStatus, EntryExists(entry));
  }
}

void THttpCommandServer::HandleAddAutoBlock(TCommandReader& Reader, TCommandWriter&) {
  // A stored entry goes back to every console as text: one that is no UTF-8 would make
  // the whole list unreadable.
  const std::string fileName = Reader.ReadValidText(NodeFilename);
  {
    TDatabase& database = *GDatabase;
    TLockGuard guard(database);
    // A listed or empty entry fails on the table's key before any row changes.
    TSQLiteTransaction transaction(database);
    ExecForEntry(database, InsertAutoBlockSQL, fileName);
    SetMatchingRowsControl(database, fileName, ctBlocked);
    transaction.Commit();
  }
  // An item whose row was read before the update and that joins the table after the
  // loop below reads its row again.
  TProcessDictionary::NoteStoredControlsChanged();
  TProcessDictionary& table = *GProcessTable;
  TLockGuard guard(table);
  const TAutoBlockItem& entry = table.AutoBlock(guard).Add(std::make_unique<TAutoBlockItem>(fileName));
  SetMatchingProcessesControl(table, entry, ctBlocked);
}

void THttpCommandServer::HandleDelAutoBlock(TCommandReader& Reader, TCommandWriter&) {
  const std::string fileName = Reader.ReadString(NodeFilename);
  {
    TDatabase& database = *GDatabase;
    TLockGuard guard(database);
    TSQLiteTransaction transaction(database);
    // A text that is not listed changes nothing: removing a never-added "*" would
    // otherwise free every program of its control.
    if (ExecForEntry(database, DeleteAutoBlockSQL, fileName) == 0) return;
    SetMatchingRowsControl(database, fileName, ctRegular);
    transaction.Commit();
  }
  TProcessDictionary::NoteStoredControlsChanged();
  TProcessDictionary& table = *GProcessTable;
  TLockGuard guard(table);
  TAutoBlockList& list = table.AutoBlock(guard);
  for (size_t i = list.Count(); i-- > 0;) {
    if (list[i].FileName() != fileName) continue;
    SetMatchingProcessesControl(table, list[i], ctRegular);
    list.Delete(i);
  }
}

void THttpCommandServer::ReloadSiblings(const TLockGuard<TProcessDictionary>& Held, TProcessItem& Process) {
  TProcessDictionary& table = *GProcessTable;
  if (!Held.Holds(table)) RaiseAssertionFailure("Core.Main.AutoBlock", __LINE__);
  if (Process.RowId() == 0) return; // no row to follow
  for (int32_t i = 0; i < table.Count(); ++i) {
    TProcessItem& other = table.Item(i);
    if (&other != &Process && other.RowId() == Process.RowId()) other.LoadProcessParams();
  }
}
