#pragma once

#include "GUI.TreeData.h"

#include <QHash>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// In the console's namespace, as Common.UITypes.h explains.
inline namespace QVConsole {

// The programs' icons, fetched once from the service that runs each program. Keyed by
// the device's tree node and the path: one path on two computers can be two programs.
// Runs on the main thread only (completions arrive through the device's hand-over).
class TProcessIcon final {
public:
  // IconSize: the small-icon size in device pixels, which is also what is asked for.
  explicit TProcessIcon(int IconSize);
  ~TProcessIcon();
  TProcessIcon(const TProcessIcon&) = delete;
  TProcessIcon& operator=(const TProcessIcon&) = delete;

  // The index of the program's icon, or -1 while it is requested or when there is none.
  // The first call for a device and path asks the process's device for the icon, behind
  // its other commands; while the device is not ready or a few of its requests wait, it
  // asks nothing and a later call asks. A request that went unanswered (dropped, its
  // queue cleared by a failure or a reconnect) is asked again by a later call. Callers
  // ask for the rows they show.
  int GetImageIndex(const TNodeProcess& Process, TNodeId DeviceNode);
  // The icon at Index, IconSize pixels square.
  const QPixmap& Image(int Index) const { return FImages.at(size_t(Index)); }
  int Count() const { return int(FImages.size()); }
  int IconSize() const { return FIconSize; }

  // The icon in the bytes of an .ico file as a picture of IconSize, or a null pixmap
  // when they are not one, are too large or hold only frames above 256 x 256.
  static QPixmap DecodeIcon(const QByteArray& Bytes, int IconSize);

  // The keys of requests that went unanswered; filled on any thread.
  using TKey = std::pair<TNodeId, QString>;
  struct TUnanswered {
    std::mutex Lock;
    std::vector<TKey> Keys;
  };

private:
  void IconReceived(const TKey& Key, const std::string& Base64Text);
  void ForgetUnanswered();

  int FIconSize;
  QHash<TKey, int> FIndexes;
  // Each device's requests waiting, counted by their contexts.
  std::unordered_map<TNodeId, std::shared_ptr<std::atomic<int>>> FWaiting;
  std::vector<QPixmap> FImages;
  std::shared_ptr<TUnanswered> FUnanswered = std::make_shared<TUnanswered>();
  // Completions that arrive after this cache is gone find this expired and do nothing.
  std::shared_ptr<TProcessIcon*> FSelf;
};

} // namespace QVConsole
