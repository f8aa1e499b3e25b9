// One AFC connection: reads request packets from a Channel, acts on the files under a root folder and
// answers as the device's AFC service does. Holds the connection's open file handles.
#pragma once

#include "emulator/ServiceHost.h"
#include "emulator/services/AfcPaths.h"
#include "emulator/services/AfcProtocol.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace emu::afc {

class AfcSession
{
public:
    // service: the name the client started ("com.apple.afc", "com.apple.afc2",
    // "com.apple.mobile.house_arrest"), used in the request log. confinedTo: see PathResolver.
    AfcSession(Channel& channel,
               const std::filesystem::path& root,
               ServiceContext& context,
               std::string service,
               std::string confinedTo = {});
    ~AfcSession(); // closes the files the client left open
    AfcSession(const AfcSession&) = delete;
    AfcSession& operator=(const AfcSession&) = delete;

    // Serves packets until the client closes the connection, the link fails or a frame is malformed.
    void run();
    // Serves one packet; false when the connection is over.
    bool serveOne();

    // Largest header data accepted (the arguments before the payload: handles, sizes, two paths).
    static constexpr uint64_t kMaxHeaderData = 64 * 1024;
    // Payloads are moved in pieces of this size, never as a whole.
    static constexpr size_t kChunk = 1024 * 1024;
    // Open files per connection.
    static constexpr size_t kMaxHandles = 256;

private:
    struct OpenFile
    {
        int fd = -1;
        uint64_t mode = 0;
        std::string clientPath;
        std::string hostPath;
    };

    bool dispatch(const std::string& args);
    bool handleReadDir(std::string_view path);
    bool handleFileInfo(std::string_view path);
    bool handleDevInfo();
    bool handleMakeDir(std::string_view path);
    bool handleRemove(std::string_view path, bool withContents);
    bool handleRename(const std::string& args);
    bool handleTruncate(const std::string& args);
    bool handleSetModTime(const std::string& args);
    bool handleOpen(const std::string& args);
    bool handleRead(const std::string& args);
    bool handleWrite(const std::string& args);
    bool handleSeek(const std::string& args);
    bool handleTell(const std::string& args);
    bool handleSetSize(const std::string& args);
    bool handleLock(const std::string& args);
    bool handleClose(const std::string& args);

    // Looks up the handle in the first 8 bytes of args; null (and the log names it) when unknown.
    OpenFile* findHandle(const std::string& args);
    uint64_t resolve(std::string_view clientPath, bool followLast, std::string& out, bool& atRoot);
    bool wouldExceedDisk(uint64_t oldSize, uint64_t newSize) const;
    // True when data protection refuses the host path now (the device is locked and the path protected).
    bool protectionDenies(const std::string& hostPath) const;

    bool drain(uint64_t bytes);
    // The transfer buffer, at least needed bytes (needed <= kHeaderSize + kChunk); its contents are not kept.
    char* buffer(size_t needed);
    void stall() const;
    void log(const std::string& result) const;
    bool replyStatus(uint64_t code);
    bool replyData(const std::string& data);
    bool replyValue(uint64_t operation, uint64_t value);

    Channel& m_channel;
    PathResolver m_paths;
    ServiceContext& m_context;
    std::string m_service;
    std::map<uint64_t, OpenFile> m_files;
    uint64_t m_nextHandle = 1;
    std::unique_ptr<char[]> m_buffer; // m_bufferSize bytes, made and grown on use
    size_t m_bufferSize = 0;

    // The packet being served.
    PacketHeader m_request;
    uint64_t m_payload = 0;   // payload bytes still unread
    std::string m_logSubject; // path or handle named in the log
};

} // namespace emu::afc
