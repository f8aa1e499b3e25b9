// Small helpers shared by the device logic: property-list objects held by scope, UTF-8 text out of string
// objects, and wiping buffers that held file contents.
#pragma once

#include "device/AppleApi.h"

#include <cstddef>
#include <string>

// Releases a property-list object when the scope ends.
class ScopedObject
{
public:
    explicit ScopedObject(AppleObject* object = nullptr) : m_object(object) {}
    ~ScopedObject() { Reset(); }
    ScopedObject(const ScopedObject&) = delete;
    ScopedObject& operator=(const ScopedObject&) = delete;

    AppleObject* Get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void Reset(AppleObject* object = nullptr)
    {
        if (m_object != nullptr && Apple().CFRelease != nullptr) {
            Apple().CFRelease(m_object);
        }
        m_object = object;
    }

private:
    AppleObject* m_object;
};

// True when object is a string object.
bool IsAppleString(AppleObject* object);
// True when object is a dictionary object.
bool IsAppleDictionary(AppleObject* object);
// The complete UTF-8 text of a string object; false (text untouched) for null or anything that is not a string.
bool CopyUtf8(AppleObject* string, std::string& text);
// The UTF-8 text of dictionary[key] when that value is a string.
bool CopyDictionaryText(AppleObject* dictionary, const char* key, std::string& text);
// Overwrites count bytes with zero in a way the compiler keeps.
void WipeBytes(void* bytes, std::size_t count);
