// The app container channel: opens a game's container through the house_arrest service.
//
// A request goes to "com.apple.mobile.house_arrest" as one message: a 4-byte big-endian body length followed by
// an XML property list {"Command": "VendContainer" (or "VendDocuments"), "Identifier": bundle id}. The reply comes back
// in the same frame; when its "Status" is "Complete" (in any case) an AFC connection is opened over the same service
// handle, and the container becomes the active file system of every file operation (AfcFileSystem.h) until it is
// closed.
//
// Runs on the thread of the save operation that opens the container (the window's worker thread, or the command
// line's main thread).
#pragma once

#include "device/AppleApi.h"

#include <cstdint>

// The largest reply body accepted; a house_arrest reply is a few hundred bytes.
inline constexpr std::uint32_t kMaxPlistMessageBody = 1024 * 1024;

// OpenCurrentContainer and CloseCurrentContainer are declared with the file calls (AfcFileSystem.h).

// The framing, over the service handle's own traffic.
bool SendAll(ServiceHandle service, const void* bytes, std::uint32_t length);
bool SendPlistMessage(ServiceHandle service, AppleObject* dictionary);
// The reply dictionary (caller releases), or null when the frame cannot be read in full, is larger than
// kMaxPlistMessageBody, or does not parse to a dictionary.
AppleObject* ReceivePlistMessage(ServiceHandle service);
