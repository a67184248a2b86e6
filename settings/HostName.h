#pragma once
// The computer's user-visible name, under which the agent registers with the signalling server.

#include <QString>

namespace korventa {

// The pretty host name (PRETTY_HOSTNAME in /etc/machine-info) when it is set, else the host name,
// else "Mac".
QString computerName();

// The same rule over explicit sources, for tests: the text of a machine-info file (empty when there is
// none) and the system's host name (empty when it reports none).
QString computerNameFrom(const QString& machineInfo, const QString& hostName);

}  // namespace korventa
