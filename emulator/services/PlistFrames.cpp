#include "emulator/services/PlistFrames.h"

#include "compat/PlistCompat.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace emu {
namespace {

// libplist 2.2 asserts (aborting the emulator) when it copies out a string with an embedded NUL, which a
// client can send; such frames are refused as bad plists.
bool HasNulString(plist_t root)
{
    // An explicit stack walks the tree, so deep nesting costs this function heap memory rather
    // than call stack.
    std::vector<plist_t> pending = {root};
    while (!pending.empty()) {
        plist_t node = pending.back();
        pending.pop_back();
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_STRING) {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            // strlen stops at the first NUL: a 3-byte string "a", NUL, "b" measures 1 against a
            // length of 3 and is refused.
            if (!text || std::strlen(text) != length) {
                return true;
            }
        } else if (type == PLIST_ARRAY) {
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                pending.push_back(plist_array_get_item(node, i));
            }
        } else if (type == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            // The iterator signals the end with a null value; it was allocated by
            // plist_dict_new_iter and is freed after the loop.
            for (plist_t value = nullptr;;) {
                plist_dict_next_item(node, it, nullptr, &value);
                if (!value) {
                    break;
                }
                pending.push_back(value);
            }
            std::free(it);
        }
    }
    return false;
}

} // namespace

FrameRead ReadPlistFrame(Channel& channel, PlistPtr& out)
{
    uint8_t prefix[4];
    if (!channel.readExact(prefix, sizeof prefix)) {
        return FrameRead::Closed;
    }
    uint32_t length =
        (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    if (length == 0 || length > kMaxPlistFrame) {
        return FrameRead::TooLarge;
    }
    std::vector<char> body(length);
    if (!channel.readExact(body.data(), body.size())) {
        return FrameRead::Closed;
    }
    plist_t node = corvane::PlistFromXmlOrBinary(body.data(), length);
    if (!node) {
        return FrameRead::BadPlist;
    }
    if (HasNulString(node)) {
        plist_free(node);
        return FrameRead::BadPlist;
    }
    out.reset(node);
    return FrameRead::Ok;
}

bool WritePlistFrame(Channel& channel, plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) {
        return false;
    }
    std::vector<uint8_t> out(4 + length);
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    std::copy(xml, xml + length, out.begin() + 4);
    corvane::FreePlistBuffer(xml);
    return channel.writeAll(out.data(), out.size());
}

std::string PlistDictString(plist_t dict, const char* key)
{
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) {
        return {};
    }
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) {
        return {};
    }
    char* value = nullptr;
    plist_get_string_val(item, &value);
    std::string text = value ? value : "";
    std::free(value);
    return text;
}

} // namespace emu
