/*
 * Checks the host text typed for a service: a bare IPv6 address is bracketed, a valid trailing
 * port is removed, then the brackets, and what remains must be a host name or an address.
 */
#include "GUI.HostText.h"

#include "GUI.Types.h"

#include <QString>

#include <algorithm>

bool IsValidPortText(QStringView Text) {
  if (Text.isEmpty() || !std::all_of(Text.begin(), Text.end(), [](QChar C) { return C >= u'0' && C <= u'9'; })) {
    return false;
  }
  bool converted = false;
  const uint port = Text.toUInt(&converted);
  return converted && port >= 1 && port <= 65535;
}

bool IsValidHostText(QStringView Text) {
  QString host = Text.toString();
  // A bare IPv6 address: its last group is no port.
  if (TValidator::IsValidIPv6Addr(host)) host = QStringLiteral("[") + host + u']';
  const qsizetype colon = host.lastIndexOf(u':');
  // For "[::1]" the last colon leaves "1]", which is no port, so only the brackets are removed.
  if (colon >= 0 && IsValidPortText(QStringView(host).mid(colon + 1))) host.truncate(colon);
  if (host.size() >= 2 && host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  return TValidator::IsValidHostName(host) || TValidator::IsValidIPv4Addr(host) || TValidator::IsValidIPv6Addr(host);
}
