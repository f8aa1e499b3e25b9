#include "package/ByteSource.h"

#include <algorithm>
#include <cstring>

bool CByteSource::ReadExact(qint64 position, void* out, qint64 count)
{
    auto* dest = static_cast<char*>(out);
    qint64 done = 0;
    while (done < count) {
        const qint64 n = Read(position + done, dest + done, count - done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

CMemorySource::CMemorySource(const void* data, qint64 size)
    : m_data(static_cast<const unsigned char*>(data)), m_size(data ? std::max<qint64>(size, 0) : 0)
{}

qint64 CMemorySource::Read(qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0)
        return -1;
    if (position >= m_size || count == 0)
        return 0;
    const qint64 n = std::min(count, m_size - position);
    std::memcpy(out, m_data + position, static_cast<size_t>(n));
    return n;
}

CFileSource::CFileSource(const QString& path) : m_file(path)
{
    m_open = m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (m_open)
        m_size = std::max<qint64>(m_file.size(), 0);
}

qint64 CFileSource::ReadFile(qint64 position, char* out, qint64 count)
{
    if (m_file.pos() != position && !m_file.seek(position))
        return -1;
    return m_file.read(out, count);
}

qint64 CFileSource::Read(qint64 position, void* out, qint64 count)
{
    if (!m_open || position < 0 || count < 0)
        return -1;
    if (position >= m_size || count == 0)
        return 0;
    count = std::min(count, m_size - position);
    auto* dest = static_cast<char*>(out);
    const bool inBlock = m_blockStart >= 0 && position >= m_blockStart && position < m_blockStart + m_block.size();
    if (!inBlock) {
        if (count >= kBlock)
            return ReadFile(position, dest, count);
        m_block.resize(kBlock);
        const qint64 n = ReadFile(position, m_block.data(), std::min(kBlock, m_size - position));
        if (n <= 0) {
            m_blockStart = -1;
            m_block.clear();
            return n;
        }
        m_block.resize(n);
        m_blockStart = position;
    }
    const qint64 offset = position - m_blockStart;
    const qint64 n = std::min(count, m_block.size() - offset);
    std::memcpy(dest, m_block.constData() + offset, static_cast<size_t>(n));
    return n;
}

CWindowSource::CWindowSource(CByteSource& base, qint64 offset, qint64 size) : m_base(base)
{
    const qint64 baseSize = base.Size();
    m_offset = std::clamp<qint64>(offset, 0, baseSize);
    m_size = std::clamp<qint64>(size, 0, baseSize - m_offset);
}

qint64 CWindowSource::Read(qint64 position, void* out, qint64 count)
{
    if (position < 0 || count < 0)
        return -1;
    if (position >= m_size || count == 0)
        return 0;
    return m_base.Read(m_offset + position, out, std::min(count, m_size - position));
}
