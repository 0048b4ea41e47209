/*
 * Dispatches the command server's requests and decides who may log in. DoPost reads the envelope
 * into a TCommandReader, and ExecuteCommand looks its command up in the Handlers table filled
 * here. DoPost then turns any std::exception from the handler into a failed status carrying its
 * message before saving the reply. Logins are checked only for the user admin: CheckPostAuthAtOnce
 * answers without key derivation when it can, and CheckPostAuth may derive. AdmitLogin further
 * limits the empty password to loopback peers that IsServiceAdministrator accepts for the group,
 * whose name SetAdministratorsGroup may change under FAdministratorsLock.
 */
#include "Core.Main.h"

#include <arpa/inet.h>

#include "Common.Format.h"
#include "Core.Administrators.h"

namespace {

constexpr const char* AdminUser = "admin";
constexpr const char* UnimplementedCommandText = "Unimplemented command";
constexpr const char* NoPasswordRemoteText = "The service has no password, so it takes commands only from its own "
                                             "computer: set a password there to connect from another computer";
constexpr const char* NoPasswordUserText = "The service has no password, so it takes commands only from root and the "
                                           "group %s: set a password as root, or join the group %s";

bool IsLoopbackAddress(const std::string& Address) {
  in_addr ipv4{};
  if (inet_pton(AF_INET, Address.c_str(), &ipv4) == 1) return (ntohl(ipv4.s_addr) >> 24) == 127;
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, Address.c_str(), &ipv6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&ipv6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&ipv6) && ipv6.s6_addr[12] == 127;
}

} // namespace

// The array is value-initialised, so every ordinal not assigned below stays a null pointer, which
// ExecuteCommand refuses as unimplemented.
const std::array<THttpCommandServer::THandler, XmlSetDeviceLimit + 1> THttpCommandServer::Handlers = [] {
  std::array<THandler, XmlSetDeviceLimit + 1> handlers{};
  handlers[XmlSessionSetup] = &THttpCommandServer::HandleSessionSetup;
  handlers[XmlGetProcessTable] = &THttpCommandServer::HandleGetProcessTable;
  handlers[XmlGetProcessIcon] = &THttpCommandServer::HandleGetProcessIcon;
  handlers[XmlGetConnections] = &THttpCommandServer::HandleGetConnections;
  handlers[XmlSetProcessLimit] = &THttpCommandServer::HandleSetProcessLimit;
  handlers[XmlSetSettings] = &THttpCommandServer::HandleSetSettings;
  handlers[XmlSetProcessPriority] = &THttpCommandServer::HandleSetProcessPriority;
  handlers[XmlGetLargeFlow] = &THttpCommandServer::HandleGetLargeFlow;
  handlers[XmlEndProcess] = &THttpCommandServer::HandleEndProcess;
  handlers[XmlGetProcessUsage] = &THttpCommandServer::HandleGetProcessUsage;
  handlers[XmlGetUsageByDate] = &THttpCommandServer::HandleGetUsageByDate;
  handlers[XmlGetUsageByHour] = &THttpCommandServer::HandleGetUsageByHour;
  handlers[XmlGetAutoBlock] = &THttpCommandServer::HandleGetAutoBlock;
  handlers[XmlSetProcessPinned] = &THttpCommandServer::HandleSetProcessPinned;
  handlers[XmlAddAutoBlock] = &THttpCommandServer::HandleAddAutoBlock;
  handlers[XmlDelAutoBlock] = &THttpCommandServer::HandleDelAutoBlock;
  handlers[XmlSetProcessSkipped] = &THttpCommandServer::HandleSetProcessSkipped;
  handlers[XmlResetUsage] = &THttpCommandServer::HandleResetUsage;
  handlers[XmlSetDeviceLimit] = &THttpCommandServer::HandleSetDeviceLimit;
  return handlers;
}();

THttpCommandServer::THttpCommandServer(TPasswordCheck CheckPassword, uint16_t Port, THttpListener::TLimits Limits)
    : THttpServer(Limits), FCheckPassword(std::move(CheckPassword)), FAdministratorsGroup(AdministratorsGroup) {
  SetKeepAlive(true);
  SetPort(Port);
}

THttpCommandServer::~THttpCommandServer() { Stop(); }

namespace {

// Whether a login may be checked against the password at all.
bool MayLogIn(const std::string& User) { return User == AdminUser; }

} // namespace

// Any user but admin is refused before the password is looked at, so no key derivation is spent on
// it.
bool THttpCommandServer::CheckPostAuth(const std::string& User, const std::string& Password, const std::string&) {
  return MayLogIn(User) && FCheckPassword.Full(Password);
}

std::optional<bool> THttpCommandServer::CheckPostAuthAtOnce(const std::string& User, const std::string& Password,
                                                            const std::string&) {
  if (!MayLogIn(User)) return false;
  // Without an AtOnce check the answer is nullopt: nothing can be decided without the full check.
  return FCheckPassword.AtOnce ? FCheckPassword.AtOnce(Password) : std::nullopt;
}

void THttpCommandServer::SetAdministratorsGroup(std::string Group) {
  std::lock_guard guard(FAdministratorsLock);
  FAdministratorsGroup = std::move(Group);
}

// Reached after the password was accepted. A non-empty one needs nothing further, and the checks
// below run only for the empty password.
void THttpCommandServer::AdmitLogin(const THttpRequest& Request, const std::string&, const std::string& Password) {
  // Only the empty password is accepted while none is set. A service nobody has
  // protected yet is open neither to the network nor to every user of this computer.
  if (!Password.empty()) return;
  if (!IsLoopbackAddress(Request.RemoteIP())) RaiseHttpRefusal(NoPasswordRemoteText);
  std::string group;
  {
    std::lock_guard guard(FAdministratorsLock);
    // Copied under the lock so that a concurrent SetAdministratorsGroup cannot change the group
    // between the membership check and the refusal text that quotes it.
    group = FAdministratorsGroup;
  }
  const std::optional<uint32_t> user = Request.PeerUser();
  // A peer whose user cannot be determined is refused just like one outside the group.
  if (!user || !IsServiceAdministrator(*user, group))
    RaiseHttpRefusal(Format(NoPasswordUserText, group.c_str(), group.c_str()));
}

void THttpCommandServer::DoPost(THttpRequest& Request, THttpResponse& Response) {
  // A request without a body is read as an empty envelope.
  TCommandReader reader(Request.PostStream() != nullptr ? *Request.PostStream() : std::string());
  TCommandWriter writer(Response.FContentStream);
  reader.Load(); // an unreadable envelope is answered with HTTP 500
  try {
    ExecuteCommand(reader, writer);
    writer.SetStatus(true);
  } catch (const std::exception& error) {
    // Only std::exception is caught; the failure is reported inside a normal reply that still
    // carries the command and is saved.
    writer.SetStatus(false);
    writer.SetMessage(error.what());
  }
  writer.SetCommand(reader.Command());
  writer.Save();
  // A handler that left a push without its pop is answered with HTTP 500 and
  // "Non-empty XML stack" rather than ending a debug build at release.
  writer.Finish();
  reader.Finish();
}

void THttpCommandServer::ExecuteCommand(TCommandReader& Reader, TCommandWriter& Writer) {
  Reader.SelectRoot();
  const TXMLCommand command = Reader.Command();
  // An ordinal past the table and an empty entry are treated alike. For example, XmlSetDeviceLimit
  // + 1 is out of range, gives nullptr and raises.
  const THandler handler = command < Handlers.size() ? Handlers[command] : nullptr;
  if (handler == nullptr) throw EHttpException(UnimplementedCommandText);
  (this->*handler)(Reader, Writer);
}
