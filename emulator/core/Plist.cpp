#include "emulator/core/Plist.h"

#include "compat/PlistCompat.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace emu {

namespace {

// libplist 2.2 keeps a string's length apart from its bytes: a string with an embedded NUL is copied
// short and then written out at its full length (a heap overflow in plist_to_xml), and read back it
// trips an assertion. Client property lists with such strings, or nested deeper than any message of
// these protocols, are refused as a whole. (Dictionary keys can carry a NUL too, from binary plists;
// nothing here reads a client's keys other than by lookup, or writes a client's dictionary back.)
constexpr int kMaxDepth = 32;

bool IsSafe(plist_t root)
{
    std::vector<std::pair<plist_t, int>> pending = {{root, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > kMaxDepth) {
            return false;
        }
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr || std::strlen(text) != length) {
                return false;
            }
            break;
        }
        case PLIST_ARRAY: {
            const uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                pending.emplace_back(plist_array_get_item(node, i), depth + 1);
            }
            break;
        }
        case PLIST_DICT: {
            // Keys are not read: libplist asserts on a key with an embedded NUL. Whole client trees are
            // never written back, so only the values matter.
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                plist_t value = nullptr;
                plist_dict_next_item(node, it, nullptr, &value);
                if (value == nullptr) {
                    break;
                }
                pending.emplace_back(value, depth + 1);
            }
            std::free(it);
            break;
        }
        default:
            break;
        }
    }
    return true;
}

} // namespace

Plist ParsePlist(const void* data, size_t size)
{
    if (data == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    Plist parsed(corvane::PlistFromXmlOrBinary(static_cast<const char*>(data), static_cast<uint32_t>(size)));
    if (parsed && !IsSafe(parsed.get())) {
        return nullptr;
    }
    return parsed;
}

std::string PlistToXml(plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    if (xml) {
        corvane::FreePlistBuffer(xml);
    }
    return out;
}

std::string PlistToBinary(plist_t node)
{
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string out = bin ? std::string(bin, length) : std::string();
    if (bin) {
        corvane::FreePlistBuffer(bin);
    }
    return out;
}

bool IsDict(plist_t node)
{
    return node != nullptr && plist_get_node_type(node) == PLIST_DICT;
}

std::string StringValue(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return {};
    }
    // plist_get_string_val asserts (and aborts) on a string with an embedded NUL, which a client can
    // send; the pointer form does not.
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    return value ? std::string(value, length) : std::string();
}

std::optional<std::string> DictString(plist_t dict, const char* key)
{
    if (!IsDict(dict)) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
        return std::nullopt;
    }
    return StringValue(item);
}

std::optional<uint64_t> DictUint(plist_t dict, const char* key)
{
    if (!IsDict(dict)) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_UINT) {
        return std::nullopt;
    }
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return value;
}

std::optional<bool> DictBool(plist_t dict, const char* key)
{
    if (!IsDict(dict)) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_BOOLEAN) {
        return std::nullopt;
    }
    uint8_t value = 0;
    plist_get_bool_val(item, &value);
    return value != 0;
}

std::optional<std::string> DictData(plist_t dict, const char* key)
{
    if (!IsDict(dict)) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr) {
        return std::nullopt;
    }
    if (plist_get_node_type(item) == PLIST_STRING) {
        return StringValue(item);
    }
    if (plist_get_node_type(item) != PLIST_DATA) {
        return std::nullopt;
    }
    char* value = nullptr;
    uint64_t length = 0;
    plist_get_data_val(item, &value, &length);
    std::string out = value ? std::string(value, length) : std::string();
    std::free(value);
    return out;
}

void DictSetString(plist_t dict, const char* key, const std::string& value)
{
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void DictSetData(plist_t dict, const char* key, const std::string& value)
{
    plist_dict_set_item(dict, key, plist_new_data(value.data(), value.size()));
}

} // namespace emu
