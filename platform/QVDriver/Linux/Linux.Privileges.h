#pragma once

// Raises EDriverError (EPERM) with a clear message unless this process may change
// the network configuration (root or the CAP_NET_ADMIN capability).
void RequireNetworkAdministration();
