// The command line's status report (--status) and the reason a wait for a ready device was in vain.
#pragma once

#include <QString>

// Why the monitor has no ready device, as a line of text; empty when a device is ready.
QString NotReadyReason();

// What the program finds, one fact a line; status 0 when the operations can run now. Writes nothing anywhere.
int PrintStatus(int waitSeconds);
