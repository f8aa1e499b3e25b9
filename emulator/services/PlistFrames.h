// Property-list messages on a service connection: a 4-byte big-endian length, then the plist.
#pragma once

#include "emulator/ServiceHost.h"

#include <cstdint>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <type_traits>

namespace emu {

struct PlistFree
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Largest request a plist service reads; a bigger length ends the connection.
constexpr uint32_t kMaxPlistFrame = 1024 * 1024;

enum class FrameRead
{
    Ok,
    Closed,   // the peer closed or the link failed
    TooLarge, // the length is above kMaxPlistFrame (or zero)
    BadPlist, // the body is neither an XML nor a binary property list
};

// Reads one message (XML or binary). On Ok, out holds the parsed node.
FrameRead ReadPlistFrame(Channel& channel, PlistPtr& out);
// Writes node as an XML property list.
bool WritePlistFrame(Channel& channel, plist_t node);

// The string value of key in dict; empty when absent or not a string.
std::string PlistDictString(plist_t dict, const char* key);

} // namespace emu
