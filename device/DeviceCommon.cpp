#include "device/DeviceCommon.h"

#include "device/DeviceState.h"

#include <cstring>
#include <string_view>
#include <vector>

bool IsAppleString(AppleObject* object)
{
    const AppleApi& api = Apple();
    return object != nullptr && api.CFGetTypeID(object) == api.CFStringGetTypeID();
}

bool IsAppleDictionary(AppleObject* object)
{
    const AppleApi& api = Apple();
    return object != nullptr && api.CFGetTypeID(object) == api.CFDictionaryGetTypeID();
}

bool CopyUtf8(AppleObject* string, std::string& text)
{
    if (!IsAppleString(string)) {
        return false;
    }
    const AppleApi& api = Apple();
    const AppleIndex units = api.CFStringGetLength(string);
    if (units < 0) {
        return false;
    }
    // A UTF-16 code unit never takes more than three bytes in UTF-8 (a pair of units takes four).
    std::vector<char> buffer(static_cast<std::size_t>(units) * 3 + 1, '\0');
    if (!api.CFStringGetCString(string, buffer.data(), static_cast<AppleIndex>(buffer.size()), kAppleEncodingUtf8)) {
        return false;
    }
    text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

bool CopyDictionaryText(AppleObject* dictionary, const char* key, std::string& text)
{
    if (!IsAppleDictionary(dictionary)) {
        return false;
    }
    const AppleApi& api = Apple();
    AppleObject* value = api.CFDictionaryGetValue(dictionary, api.__CFStringMakeConstantString(key));
    return CopyUtf8(value, text);
}

std::string PropertyListXml(AppleObject* object)
{
    if (object == nullptr) {
        return {};
    }
    const AppleApi& api = Apple();
    ScopedObject data(api.CFPropertyListCreateXMLData(nullptr, object));
    if (!data) {
        return {};
    }
    const std::uint8_t* bytes = api.CFDataGetBytePtr(data.Get());
    const AppleIndex length = api.CFDataGetLength(data.Get());
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

bool CopyBoolean(AppleObject* object, bool& value)
{
    const std::string text = PropertyListXml(object);
    const std::string_view xml(text);
    const std::size_t body = xml.find("<plist");
    const std::size_t open = body == std::string_view::npos ? body : xml.find('>', body);
    if (open == std::string_view::npos) {
        return false;
    }
    // The first element inside <plist ...> is the object itself.
    std::size_t element = xml.find('<', open + 1);
    if (element == std::string_view::npos) {
        return false;
    }
    if (xml.substr(element, 7) == "<true/>") {
        value = true;
        return true;
    }
    if (xml.substr(element, 8) == "<false/>") {
        value = false;
        return true;
    }
    return false;
}

void WipeBytes(void* bytes, std::size_t count)
{
    if (bytes != nullptr && count > 0) {
        explicit_bzero(bytes, count);
    }
}

bool BeginDeviceSession(AppleDevice* device, DeviceReading* failure)
{
    const AppleApi& api = Apple();
    DeviceReading why = DeviceReading::Failed;
    bool begun = false;
    if (device != nullptr && api.AMDeviceConnect(device) == 0) {
        if (api.AMDeviceIsPaired(device) == 0) {
            why = DeviceReading::NotTrusted;
        } else if (api.AMDeviceValidatePairing(device) != 0 || api.AMDeviceStartSession(device) != 0) {
            // A device that answers and still refuses the pair record has forgotten this computer; one that went
            // silent on the way says nothing about its trust.
            why = api.DeviceIsSilent(device) != 0 ? DeviceReading::Failed : DeviceReading::NotTrusted;
        } else {
            begun = true;
        }
    }
    if (!begun && failure != nullptr) {
        *failure = why;
    }
    return begun;
}

void LeaveDeviceSession(AppleDevice* device, bool begun)
{
    if (device != nullptr && (!begun || Apple().DeviceIsSilent(device) != 0)) {
        EndDeviceSession(device);
    }
}

void EndDeviceSession(AppleDevice* device)
{
    if (device == nullptr) {
        return;
    }
    // The connection is closed even when stopping the session fails (or none was started): nothing is left open.
    Apple().AMDeviceStopSession(device);
    Apple().AMDeviceDisconnect(device);
}
