#include "emulator/services/PlistFrames.h"

#include <cstdlib>
#include <vector>

namespace emu {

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
    plist_t node = nullptr;
    plist_from_memory(body.data(), length, &node);
    if (!node) {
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
    plist_to_xml_free(xml);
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
