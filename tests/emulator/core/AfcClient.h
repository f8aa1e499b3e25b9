// A small libimobiledevice AFC session for the emulator tests: a trusted handshake, the service started
// through lockdownd, and the client freed at the end.
#pragma once

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <string>

namespace corvane::test {

// Opens an AFC connection to one device in its constructor, through steps that each need the one
// before: device handle, lockdown handshake, service start, AFC client. The first failure is kept
// in m_error and ends the sequence, so callers check error() before they use get(), writeFile() or
// readFile(). Both file calls share the m_afc connection and open and close their own file handle.
class AfcClient
{
public:
    // service: "com.apple.afc" or "com.apple.afc2". error() is the first failure (0 when connected).
    AfcClient(const std::string& udid, const char* service = "com.apple.afc")
    {
        if (idevice_new(&m_device, udid.c_str()) != IDEVICE_E_SUCCESS) {
            // The idevice error code is replaced by this value; later steps store the lockdown or
            // AFC status itself.
            m_error = -1000;
            return;
        }
        lockdownd_client_t lockdown = nullptr;
        m_error = lockdownd_client_new_with_handshake(m_device, &lockdown, "corvane-test");
        if (m_error != 0) {
            return;
        }
        lockdownd_service_descriptor_t descriptor = nullptr;
        m_error = lockdownd_start_service(lockdown, service, &descriptor);
        // Freed before the result is checked, so a refused service releases the session too.
        lockdownd_client_free(lockdown);
        if (m_error != 0) {
            return;
        }
        m_error = afc_client_new(m_device, descriptor, &m_afc);
        lockdownd_service_descriptor_free(descriptor);
    }
    ~AfcClient()
    {
        // The client goes before the device it was made from; either may be null after an early
        // return.
        if (m_afc) {
            afc_client_free(m_afc);
        }
        if (m_device) {
            idevice_free(m_device);
        }
    }
    // A copy would free the same two handles again.
    AfcClient(const AfcClient&) = delete;
    AfcClient& operator=(const AfcClient&) = delete;

    int error() const { return m_error; }
    afc_client_t get() const { return m_afc; }

    // Writes data to path in one call; the AFC status.
    afc_error_t writeFile(const std::string& path, const std::string& data)
    {
        uint64_t handle = 0;
        afc_error_t result = afc_file_open(m_afc, path.c_str(), AFC_FOPEN_WRONLY, &handle);
        if (result != AFC_E_SUCCESS) {
            return result;
        }
        uint32_t written = 0;
        result = afc_file_write(m_afc, handle, data.data(), static_cast<uint32_t>(data.size()), &written);
        const afc_error_t closed = afc_file_close(m_afc, handle);
        // The file is closed even after a failed write, and the write's error wins over the
        // close's.
        return result != AFC_E_SUCCESS ? result : closed;
    }

    afc_error_t readFile(const std::string& path, std::string& out)
    {
        // After a failed open the caller finds an empty string, not the previous file's content.
        out.clear();
        uint64_t handle = 0;
        afc_error_t result = afc_file_open(m_afc, path.c_str(), AFC_FOPEN_RDONLY, &handle);
        if (result != AFC_E_SUCCESS) {
            return result;
        }
        char buffer[65536];
        for (;;) {
            uint32_t got = 0;
            result = afc_file_read(m_afc, handle, buffer, sizeof buffer, &got);
            // Success with zero bytes is the end of the file; an error keeps what was already
            // appended.
            if (result != AFC_E_SUCCESS || got == 0) {
                break;
            }
            out.append(buffer, got);
        }
        afc_file_close(m_afc, handle);
        return result;
    }

private:
    idevice_t m_device = nullptr;
    afc_client_t m_afc = nullptr;
    int m_error = 0;
};

} // namespace corvane::test
