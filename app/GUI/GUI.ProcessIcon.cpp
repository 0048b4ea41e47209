#include "GUI.ProcessIcon.h"

#include <QBuffer>
#include <QImageReader>

#include <atomic>
#include <cmath>
#include <limits>

namespace {

// Limits for what a service may send: the text, the memory one picture may take, and
// the size of a frame.
constexpr size_t MaxIconText = 1024 * 1024;
constexpr int DecodeLimitMB = 4;
constexpr int MaxFrameSide = 256;

// A device's icon requests not yet answered, failed or dropped; a poll of a table with
// many new programs must not queue one request per program.
constexpr int MaxIconRequestsWaiting = 8;

} // namespace

// The key of a request, carried in its context, which counts it as waiting while it
// lives (it goes on the main or the worker thread) and, unless answered, hands its key
// back to be asked again.
class TIconRequest final : public TContextObject {
public:
  using TKey = std::pair<TNodeId, QString>;
  TIconRequest(TKey Key, std::shared_ptr<std::atomic<int>> Waiting,
               std::shared_ptr<TProcessIcon::TUnanswered> Unanswered)
      : Key(std::move(Key)), FWaiting(std::move(Waiting)), FUnanswered(std::move(Unanswered)) {
    FWaiting->fetch_add(1);
  }
  ~TIconRequest() override {
    FWaiting->fetch_sub(1);
    if (Answered) return;
    const std::lock_guard lock(FUnanswered->Lock);
    FUnanswered->Keys.push_back(std::move(Key));
  }
  TIconRequest(const TIconRequest&) = delete;
  TIconRequest& operator=(const TIconRequest&) = delete;

  TKey Key;
  bool Answered = false; // set on the main thread by the completion

private:
  std::shared_ptr<std::atomic<int>> FWaiting;
  std::shared_ptr<TProcessIcon::TUnanswered> FUnanswered;
};

namespace {

// Sets QImageReader's allocation limit (it is global) for one decode.
class TAllocationLimit {
public:
  explicit TAllocationLimit(int MB) : FSaved(QImageReader::allocationLimit()) { QImageReader::setAllocationLimit(MB); }
  ~TAllocationLimit() { QImageReader::setAllocationLimit(FSaved); }
  TAllocationLimit(const TAllocationLimit&) = delete;
  TAllocationLimit& operator=(const TAllocationLimit&) = delete;

private:
  int FSaved;
};

} // namespace

TProcessIcon::TProcessIcon(int IconSize) : FIconSize(IconSize), FSelf(std::make_shared<TProcessIcon*>(this)) {}

TProcessIcon::~TProcessIcon() = default;

void TProcessIcon::ForgetUnanswered() {
  std::vector<TKey> keys;
  {
    const std::lock_guard lock(FUnanswered->Lock);
    keys.swap(FUnanswered->Keys);
  }
  for (const TKey& key : keys)
    if (FIndexes.value(key, 0) == -1) FIndexes.remove(key);
}

int TProcessIcon::GetImageIndex(const TNodeProcess& Process, TNodeId DeviceNode) {
  ForgetUnanswered();
  TKey key(DeviceNode, Process.FileName());
  const auto found = FIndexes.constFind(key);
  if (found != FIndexes.constEnd()) return found.value();
  // A device that is not ready would drop the request: asked once it is.
  if (Process.NodeDevice() == nullptr || Process.NodeDevice()->State() != dsReady) return -1;
  std::shared_ptr<std::atomic<int>>& waiting = FWaiting[DeviceNode];
  if (!waiting) waiting = std::make_shared<std::atomic<int>>(0);
  // Asked again when the row is painted next, once fewer wait.
  if (waiting->load() >= MaxIconRequestsWaiting) return -1;
  FIndexes.insert(key, -1);
  const std::weak_ptr<TProcessIcon*> self = FSelf;
  Process.AddCommand(
      XmlGetProcessIcon, {QStringLiteral("filename"), QStringLiteral("iconsize")},
      {Process.FileName(), int32_t(FIconSize)},
      [self](TNodeDevice&, TCommandReader& Reader, const TCommandContext& Context) {
        auto& request = static_cast<TIconRequest&>(Context.Data());
        request.Answered = true;
        const std::shared_ptr<TProcessIcon*> cache = self.lock();
        if (!cache) return;
        (*cache)->IconReceived(request.Key, Reader.ReadString("icon"));
      },
      TCommandContext::Object(std::make_unique<TIconRequest>(key, waiting, FUnanswered)),
      TCommandPriority::cpBackground);
  return -1;
}

void TProcessIcon::IconReceived(const TKey& Key, const std::string& Base64Text) {
  // Nothing that a service sends raises here: a bad picture must not cost the link.
  if (Base64Text.empty() || Base64Text.size() > MaxIconText) return;
  const QPixmap icon = DecodeIcon(QByteArray::fromBase64(QByteArray::fromStdString(Base64Text)), FIconSize);
  if (icon.isNull()) return;
  FImages.push_back(icon);
  FIndexes.insert(Key, int(FImages.size()) - 1);
}

QPixmap TProcessIcon::DecodeIcon(const QByteArray& Bytes, int IconSize) {
  const TAllocationLimit limit(DecodeLimitMB);
  QByteArray data = Bytes;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  reader.setDecideFormatFromContent(false);
  // The frame nearest the size asked for, among those not above the largest size.
  int best = -1;
  int bestDistance = std::numeric_limits<int>::max();
  const int count = reader.imageCount();
  for (int i = 0; i < count && reader.jumpToImage(i); ++i) {
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MaxFrameSide || size.height() > MaxFrameSide) continue;
    const int distance = std::abs(size.width() - IconSize) + std::abs(size.height() - IconSize);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  if (best < 0 || !reader.jumpToImage(best)) return {};
  const QImage image = reader.read();
  // A frame may hold a picture larger than its directory entry says.
  if (image.isNull() || image.width() > MaxFrameSide || image.height() > MaxFrameSide) return {};
  return QPixmap::fromImage(image.scaled(IconSize, IconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}
