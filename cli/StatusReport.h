// The command line's status report (--status) and the reason a wait for a ready device was in vain.
#pragma once

#include <QString>

#include <string>

// Why the monitor has no ready device, as a line of text; empty when a device is ready.
QString NotReadyReason(const std::string& udid);

// What the program finds, one fact a line; status 0 when the operations can run now. Writes nothing anywhere.
// udid: the device to report on (empty: the first attached one); every attached device gets a line.
int PrintStatus(int waitSeconds, const std::string& udid);
