// Property-list data from a device (house_arrest replies travel this way): parsing any bytes must neither crash
// nor leak, and what parses must serialise to XML that parses back to the same XML.
#include "device/AppleApi.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const AppleApi& Api()
{
    return LibimobiledeviceAppleApi();
}

AppleObject* Parse(const std::uint8_t* bytes, std::size_t size)
{
    AppleObject* data = Api().CFDataCreate(nullptr, bytes, static_cast<AppleIndex>(size));
    AppleObject* parsed = Api().CFPropertyListCreateFromXMLData(nullptr, data, kApplePlistMutableContainers, nullptr);
    Api().CFRelease(data);
    return parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    AppleObject* parsed = Parse(bytes, size);
    if (parsed == nullptr) {
        return 0;
    }
    AppleObject* xml = Api().CFPropertyListCreateXMLData(nullptr, parsed);
    if (xml != nullptr) {
        AppleObject* again = Parse(Api().CFDataGetBytePtr(xml), static_cast<std::size_t>(Api().CFDataGetLength(xml)));
        if (again == nullptr) {
            std::abort(); // our own XML must parse
        }
        AppleObject* xml2 = Api().CFPropertyListCreateXMLData(nullptr, again);
        if (xml2 == nullptr || Api().CFDataGetLength(xml2) != Api().CFDataGetLength(xml) ||
            std::memcmp(Api().CFDataGetBytePtr(xml2),
                        Api().CFDataGetBytePtr(xml),
                        static_cast<std::size_t>(Api().CFDataGetLength(xml))) != 0) {
            std::abort(); // a second round trip must not change anything
        }
        Api().CFRelease(xml2);
        Api().CFRelease(again);
        Api().CFRelease(xml);
    }
    Api().CFRelease(parsed);
    return 0;
}
