// Keeps this process's sockets out of the programs it starts. libusbmuxd opens the usbmuxd event socket and every
// device connection without close-on-exec, and some of them (the event socket, made on libusbmuxd's own thread)
// are out of reach of its API; a browser started from the window would inherit them and hold the device links open.
// The binding marks them after every connection it makes, and the window marks them again right before it starts
// another program.
#pragma once

namespace imd {

// Sets FD_CLOEXEC on every socket descriptor above 2 of this process that lacks it. Returns how many it marked, or
// -1 when the process's descriptor list cannot be read. Any thread.
int MarkSocketsCloseOnExec();

} // namespace imd
