#pragma once

#include <filesystem>

#include "Core.DB.h"
#include "Core.UsageQueue.h"
#include "Support/FullDiskVfs.h"
#include "Support/TempFolder.h"

// A real database file in a temporary folder, over the layer that can make its disk
// full, with the usage queue published as the engine does: what a process table's
// tests stand on.
struct TUsageDatabase {
  // Before the database opens: a full disk reaches only connections opened after it.
  const bool DiskLayer = (qvtest::FullDiskVfs::Install(), true);
  qvtest::TempFolder Folder;
  std::filesystem::path FileName = Folder.Path() / "Quorvane.DB";
  TDatabase Database{FileName};
  TUsageQueue Usage{Database};
  TPublishedComponent<TUsageQueue> PublishedUsage{GUsageQueue, Usage};
};
