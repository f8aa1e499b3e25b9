/*
 * Gives readers one positioned Read over memory, files, an unlinked temporary file, cached blocks
 * and windows onto another source. Read cuts a request at the end of its source and may return
 * fewer bytes than asked, which is why ReadExact loops. Sources stack: a window adds its offset
 * and passes the request to its base, and CReadAheadSource fills its blocks from another source,
 * so an error below comes up through the same return value. The two file-backed sources share
 * ReadFileRange, whose pread leaves the descriptor's offset alone.
 */
#include "package/ByteSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads up to count bytes at position of a file of size bytes open as fd: what pread gives (a signal does not cut
// it short), 0 at or past the end, -1 for a negative position or count.
qint64 ReadFileRange(int fd, qint64 size, qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0) {
        return -1;
    }
    if (position >= size || count == 0) {
        return 0;
    }
    // size is the length the caller recorded, so bytes a file gains later stay out of reach; if
    // the file shrank, pread returns less than count.
    count = std::min(count, size - position);
    for (;;) {
        const ssize_t n = ::pread(fd, out, static_cast<size_t>(count), static_cast<off_t>(position));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

} // namespace

bool CByteSource::ReadExact(qint64 position, void* out, qint64 count)
{
    auto* dest = static_cast<char*>(out);
    qint64 done = 0;
    while (done < count) {
        const qint64 n = Read(position + done, dest + done, count - done);
        // Reaching the end of the source is a failure here just as an error is; out may then
        // already hold the first done bytes.
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Null data forces the size to 0, so Read returns before it could touch the pointer.
CMemorySource::CMemorySource(const void* data, qint64 size)
    : m_data(static_cast<const unsigned char*>(data)), m_size(data ? std::max<qint64>(size, 0) : 0)
{}

qint64 CMemorySource::Read(qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0) {
        return -1;
    }
    if (position >= m_size || count == 0) {
        return 0;
    }
    const qint64 n = std::min(count, m_size - position);
    std::memcpy(out, m_data + position, static_cast<size_t>(n));
    return n;
}

CFileSource::CFileSource(const QString& path) : m_file(path)
{
    m_open = m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (m_open) {
        // m_file stays a member because it owns this descriptor; the reads themselves bypass it.
        m_fd = m_file.handle();
        m_size = std::max<qint64>(m_file.size(), 0);
        m_open = m_fd >= 0;
    }
}

qint64 CFileSource::Read(qint64 position, void* out, qint64 count)
{
    if (!m_open) {
        return -1;
    }
    return ReadFileRange(m_fd, m_size, position, out, count);
}

CNamelessFile::~CNamelessFile()
{
    if (m_fd >= 0) {
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, 0);
        ::close(m_fd);
    }
}

bool CNamelessFile::Open(const QString& folder)
{
    // An empty folder (what the system gives for a temporary folder that does not exist) would mean the root.
    if (m_fd >= 0 || folder.isEmpty()) {
        return false;
    }
    QByteArray name = QFile::encodeName(folder) + "/.corvane-copy-XXXXXX";
    // mkostemp writes the name it chose over the six X in place, so the unlink that follows
    // removes the right file.
    m_fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (m_fd < 0) {
        return false;
    }
    ::unlink(name.constData());
    m_size = 0;
    m_failed = false;
    return true;
}

bool CNamelessFile::Append(const void* bytes, qint64 count)
{
    if (m_fd < 0 || m_failed || count < 0 || (bytes == nullptr && count > 0)) {
        // A bad argument spoils the file just as a failed write does: later Append and Read calls
        // fail, so contents that miss a piece are not read as if complete.
        m_failed = true;
        return false;
    }
    const auto* from = static_cast<const char*>(bytes);
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(m_fd, from + done, static_cast<size_t>(count - done), static_cast<off_t>(m_size));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_failed = true;
            return false;
        }
        done += n;
        // m_size moves with each partial write because it is also the offset of the next pwrite.
        m_size += n;
    }
    return true;
}

qint64 CNamelessFile::Read(qint64 position, void* out, qint64 count)
{
    if (m_fd < 0 || m_failed) {
        return -1;
    }
    return ReadFileRange(m_fd, m_size, position, out, count);
}

CReadAheadSource::~CReadAheadSource()
{
    for (Block& block : m_blocks) {
        if (!block.bytes.isEmpty()) {
            explicit_bzero(block.bytes.data(), static_cast<size_t>(block.bytes.size()));
        }
    }
}

qint64 CReadAheadSource::Read(qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0) {
        return -1;
    }
    const qint64 size = m_base.Size();
    if (position >= size || count == 0) {
        return 0;
    }
    count = std::min(count, size - position);
    int use = m_blocks[0].Holds(position) ? 0 : m_blocks[1].Holds(position) ? 1 : -1;
    if (use < 0) {
        // Going through a block would only add a copy here and push out what the block holds.
        if (count >= kBlock) {
            return m_base.Read(position, out, count);
        }
        const Block& recent = m_blocks[m_recent];
        // With the recent block holding bytes 0 to 8191, a small read at 8192 refills that same
        // block, so a sequential reader leaves the other one alone. A read at 500000 would take
        // the other block instead.
        use = recent.start >= 0 && position == recent.start + recent.length ? m_recent : 1 - m_recent;
        Block& block = m_blocks[use];
        if (block.bytes.isEmpty()) {
            block.bytes.resize(kBlock);
        }
        const qint64 n = m_base.Read(position, block.bytes.data(), std::min(kBlock, size - position));
        if (n <= 0) {
            // The failed read may have overwritten part of the buffer, so the block must stop
            // claiming its old range.
            block.start = -1;
            block.length = 0;
            return n;
        }
        block.start = position;
        block.length = n;
    }
    m_recent = use;
    const Block& block = m_blocks[use];
    const qint64 offset = position - block.start;
    // A request that crosses the block's end gets only the part held: with a block of 8192 bytes
    // starting at 0, asking for 20 bytes at 8190 returns 2.
    const qint64 n = std::min(count, block.length - offset);
    std::memcpy(out, block.bytes.constData() + offset, static_cast<size_t>(n));
    return n;
}

CWindowSource::CWindowSource(CByteSource& base, qint64 offset, qint64 size) : m_base(base)
{
    const qint64 baseSize = base.Size();
    // The window is cut to fit its base once, here: for a base of 100 bytes, offset 90 and size 50
    // give a window of 10 bytes, and offset 120 gives an empty one at 100.
    m_offset = std::clamp<qint64>(offset, 0, baseSize);
    m_size = std::clamp<qint64>(size, 0, baseSize - m_offset);
}

qint64 CWindowSource::Read(qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0) {
        return -1;
    }
    if (position >= m_size || count == 0) {
        return 0;
    }
    return m_base.Read(m_offset + position, out, std::min(count, m_size - position));
}

CSharedWindowSource::CSharedWindowSource(std::shared_ptr<CByteSource> base, qint64 offset, qint64 size)
    : m_base(std::move(base))
{
    // A null base gives an empty window, whose Read returns before it would use m_base.
    const qint64 baseSize = m_base ? m_base->Size() : 0;
    m_offset = std::clamp<qint64>(offset, 0, baseSize);
    m_size = std::clamp<qint64>(size, 0, baseSize - m_offset);
}

qint64 CSharedWindowSource::Read(qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0) {
        return -1;
    }
    if (position >= m_size || count == 0) {
        return 0;
    }
    return m_base->Read(m_offset + position, out, std::min(count, m_size - position));
}
