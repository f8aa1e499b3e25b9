// Stop requests from the system: SIGTERM (what logout and shutdown send), SIGINT and SIGHUP. Once the handlers are
// installed, such a signal no longer ends the process; it sets a flag that the save operations test between their
// device calls, so that an operation stops at its next safe point: before its rename phase it leaves the device as
// it was, inside it it finishes the renames first. A window watches the descriptor to close itself.
#pragma once

// Installs the handlers (once; later calls change nothing). True when they are in place.
bool InstallStopSignals();
// True once a stop was requested (by a signal, or RequestStop).
bool StopRequested();
// The signal that asked for the stop, or 0.
int StopSignalNumber();
// Asks for a stop as a signal would (tests, and the window when it is told to close by the session).
void RequestStop();
// Forgets a request (tests that run several operations in one process).
void ClearStopRequest();
// A descriptor that becomes readable when a stop is requested (read it empty to wait again); -1 before
// InstallStopSignals.
int StopSignalDescriptor();
