// Small helpers shared by the device logic: property-list objects held by scope, UTF-8 text out of string
// objects, wiping buffers that held file contents, and the steps that open and end a device's lockdown session.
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
// The object's XML property-list text; empty when it has none (a null object, a failed conversion).
std::string PropertyListXml(AppleObject* object);
// The value of a boolean object; false (value untouched) for null or anything that is not a boolean. The table has
// no boolean accessors: the object's XML form tells it.
bool CopyBoolean(AppleObject* object, bool& value);
// Overwrites count bytes with zero in a way the compiler keeps.
void WipeBytes(void* bytes, std::size_t count);

enum class DeviceReading;

// ---- the lockdown session of a device ------------------------------------------------------------------------------
//
// A device's lockdown connection and its session serve every use of the device while it stays selected: the
// information read, the service starts of the monitor and of the operations. A use begins with BeginDeviceSession
// and ends with LeaveDeviceSession, holding LockDeviceSession() (DeviceState.h) in between; the session is opened
// once and then found open (the binding replaces a connection that idled too long or failed). A selection begins
// with EndDeviceSession, so that it starts on a fresh connection; the session still open at the end goes with the
// device object (the binding closes its connection without waiting for the device).

// On device: connect, pairing check, session, stopping at the first failure. True when all succeeded (at once when
// the session is open already); otherwise failure (when given) tells whether the device does not trust this
// computer (no pair record, or a record the device refuses while it answers) or could not be asked
// (DeviceReading::Failed).
bool BeginDeviceSession(AppleDevice* device, DeviceReading* failure = nullptr);
// Ends a use: the session stays open for the next use when it began (begun) and the device still answers;
// otherwise it is ended, so that a refused or failed attempt leaves nothing open.
void LeaveDeviceSession(AppleDevice* device, bool begun);
// Stops the session (if one runs) and closes the connection.
void EndDeviceSession(AppleDevice* device);
