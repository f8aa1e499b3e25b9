// Small owning helpers over libplist nodes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace emu {

struct PlistDeleter
{
    void operator()(void* node) const
    {
        if (node) {
            plist_free(static_cast<plist_t>(node));
        }
    }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Parses an XML or binary property list; null when the bytes are not one.
Plist ParsePlist(const void* data, size_t size);
std::string PlistToXml(plist_t node);
std::string PlistToBinary(plist_t node);

bool IsDict(plist_t node);
// The string at key of a dict; nullopt when absent or not a string.
std::optional<std::string> DictString(plist_t dict, const char* key);
std::optional<uint64_t> DictUint(plist_t dict, const char* key);
std::optional<bool> DictBool(plist_t dict, const char* key);
// The data (or string) bytes at key.
std::optional<std::string> DictData(plist_t dict, const char* key);
std::string StringValue(plist_t node); // "" unless a string node

void DictSetString(plist_t dict, const char* key, const std::string& value);
void DictSetData(plist_t dict, const char* key, const std::string& value);

} // namespace emu
