#include "GUI.FindServers.h"

#include "AutoResetEvent.h"
#include "GUI.Types.h"
#include "UdpSocket.h"

#include <array>
#include <string_view>

namespace {

constexpr std::string_view DiscoveryQuestion = "Quorvane";
constexpr qsizetype MaxHostNameLength = 253;

bool IsAcceptableAnswer(const QString& Name) {
  return Name.size() <= MaxHostNameLength && TValidator::IsValidHostName(Name);
}

} // namespace

void FindServers(QStringList& List, const TDiscoveryOptions& Options) {
  using std::chrono::steady_clock;
  TUdpSocket socket;
  socket.EnableBroadcast();
  socket.SendTo(DiscoveryQuestion, MakeIPv4Address(Options.Target, Options.Port));

  const auto deadline = steady_clock::now() + Options.CollectTime;
  const std::array descriptors{socket.Descriptor()};
  for (auto left = Options.CollectTime; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now())) {
    if (WaitForReadable(descriptors, left) < 0) break;
    std::string datagram;
    sockaddr_in sender{};
    while (socket.TryReceive(datagram, sender)) {
      const QString name = QString::fromLatin1(datagram.data(), static_cast<qsizetype>(datagram.size()));
      if (!name.isEmpty() && IsAcceptableAnswer(name) && !List.contains(name, Qt::CaseInsensitive)) List.append(name);
    }
  }
}
