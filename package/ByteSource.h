#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

// A read-only run of bytes that archives and the save package are read from: a memory buffer, a file, or a
// window of either. Reads never go past the end.
class CByteSource
{
public:
    virtual ~CByteSource() = default;
    virtual qint64 Size() const = 0;
    // Copies up to `count` bytes from `position` into `out`; returns the number copied (0 at the end) or -1.
    virtual qint64 Read(qint64 position, void* out, qint64 count) = 0;
    // Reads exactly `count` bytes or fails.
    bool ReadExact(qint64 position, void* out, qint64 count);
};

// Bytes owned by someone else, valid while the source is used.
class CMemorySource : public CByteSource
{
public:
    CMemorySource(const void* data, qint64 size);
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    const unsigned char* m_data;
    qint64 m_size;
};

// A file opened read-only; only the parts asked for are read, so a large file is never held whole. Small reads
// (ZIP headers are read a few bytes at a time) are served from one block-sized read-ahead buffer.
class CFileSource : public CByteSource
{
public:
    explicit CFileSource(const QString& path);
    bool IsOpen() const { return m_open; }
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    qint64 ReadFile(qint64 position, char* out, qint64 count);

    static constexpr qint64 kBlock = 64 * 1024;
    QFile m_file;
    bool m_open = false;
    qint64 m_size = 0;
    QByteArray m_block;       // read-ahead bytes of the file from m_blockStart
    qint64 m_blockStart = -1; // -1 while the buffer holds nothing
};

// The bytes [offset, offset + size) of another source, seen from position 0.
class CWindowSource : public CByteSource
{
public:
    CWindowSource(CByteSource& base, qint64 offset, qint64 size);
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    CByteSource& m_base;
    qint64 m_offset;
    qint64 m_size;
};
