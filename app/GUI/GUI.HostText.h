#pragma once

#include <QStringView>

// The host text the operator types to reach a service: a host name, an IPv4 address or
// an IPv6 address, any of them followed by ":" and a port from 1 to 65535, or an IPv6
// address in brackets with or without a port. The text is taken as typed (not trimmed).
bool IsValidHostText(QStringView Text);

// A port as typed after a host: ASCII digits only (no sign, no blank), from 1 to 65535.
bool IsValidPortText(QStringView Text);
