#pragma once

#include <array>
#include <filesystem>
#include <string_view>

// The files SQLite keeps beside a database: they hold its pages too.
inline constexpr std::array<std::string_view, 3> JournalSuffixes = {"-wal", "-shm", "-journal"};

// Which of a database's journals were there before it was opened, by the index of
// their suffix in JournalSuffixes.
using TJournalsFound = std::array<bool, JournalSuffixes.size()>;

// The data folder and the database file as the service takes them over before SQLite
// opens the file. They hold the hash of the service's password and every program's
// usage, so they must be the service's own: nothing is followed through a symbolic link,
// and what belongs to another user, or what others may write, is refused with an
// exception naming its path, before anything is created or changed.

// Makes the folder when missing (0700) and opens it without following a symbolic link;
// refuses a folder of another user; takes other users' access away from one of the
// service's own, through the open folder. A folder with the sticky bit (/tmp) is shared
// and keeps its mode.
void PrepareDataFolder(const std::filesystem::path& Folder);

// Creates the database file in its prepared folder when missing (0600, an empty file
// being a new database to SQLite). Refuses a file or journal that is a symbolic link or
// no regular file, that belongs to another user or that others may write; takes other
// users' read access away from the rest. Tells which journals were there.
TJournalsFound PrepareDatabaseFile(const std::filesystem::path& FileName);

// Removes the journals of FileName that were not there before it was opened (Found):
// a refused file is left as it was found, without the -wal and -shm that opening it
// made. Call it once the connection is closed.
void RemoveJournalsMadeSince(const std::filesystem::path& FileName, const TJournalsFound& Found);
