#include "GUI.FindServers.h"

#include "AutoResetEvent.h"
#include "GUI.Types.h"
#include "UdpSocket.h"

#include <QHash>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view DiscoveryQuestion = "Quorvane";
constexpr qsizetype MaxHostNameLength = 253;

bool IsAcceptableAnswer(const QString& Name) {
  return Name.size() <= MaxHostNameLength && TValidator::IsValidHostName(Name);
}

// A send that failed because this computer has no way to the network finds nothing.
bool IsNoNetwork(const std::system_error& Error) {
  const int code = Error.code().value();
  return Error.code().category() == std::generic_category() &&
         (code == ENETUNREACH || code == EHOSTUNREACH || code == ENETDOWN || code == EADDRNOTAVAIL);
}

// The answers of one name (letter case ignored), in the order they came.
struct TNameAnswers {
  QString Name;
  QStringList Addresses;
};

QString AddressText(const sockaddr_in& Sender) {
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &Sender.sin_addr, text.data(), text.size());
  return QString::fromLatin1(text.data());
}

class TAnswers {
public:
  void Add(const QString& Name, const sockaddr_in& Sender) {
    const QString key = Name.toCaseFolded();
    const auto found = FIndex.constFind(key);
    if (found == FIndex.cend()) {
      FIndex.insert(key, FNames.size());
      FNames.push_back({Name, {AddressText(Sender)}});
      return;
    }
    QStringList& addresses = FNames[*found].Addresses;
    const QString address = AddressText(Sender);
    if (!addresses.contains(address)) addresses.append(address);
  }

  // A name answered from one address stands for its service; a name answered from
  // several (computers that share a name) gives each address, since the name would
  // reach only one of them.
  QStringList Entries() const {
    QStringList entries;
    for (const TNameAnswers& answers : FNames) {
      if (answers.Addresses.size() == 1)
        entries.append(answers.Name);
      else
        entries.append(answers.Addresses);
    }
    return entries;
  }

private:
  std::vector<TNameAnswers> FNames;
  QHash<QString, size_t> FIndex;
};

} // namespace

void FindServers(QStringList& List, const TDiscoveryOptions& Options) {
  using std::chrono::steady_clock;
  TUdpSocket socket;
  socket.EnableBroadcast();
  try {
    socket.SendTo(DiscoveryQuestion, MakeIPv4Address(Options.Target, Options.Port));
  } catch (const std::system_error& Error) {
    if (IsNoNetwork(Error)) return;
    throw;
  }

  const auto deadline = steady_clock::now() + Options.CollectTime;
  const std::array descriptors{socket.Descriptor()};
  TAnswers answers;
  // Rounded up, so that the collection never ends before its time.
  for (auto left = Options.CollectTime; left.count() > 0;
       left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now())) {
    if (WaitForReadable(descriptors, left) < 0) continue; // the clock decides when the time is up
    std::string datagram;
    sockaddr_in sender{};
    while (socket.TryReceive(datagram, sender)) {
      const QString name = QString::fromLatin1(datagram.data(), static_cast<qsizetype>(datagram.size()));
      if (!name.isEmpty() && IsAcceptableAnswer(name)) answers.Add(name, sender);
    }
  }
  for (const QString& entry : answers.Entries())
    if (!List.contains(entry, Qt::CaseInsensitive)) List.append(entry);
}
