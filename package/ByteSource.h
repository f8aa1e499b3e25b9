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

// A file opened read-only; only the parts asked for are read, so a large file is never held whole. Reads go
// straight into the caller's memory, except small ones: ZIP headers are read a few bytes at a time, alternating
// between the central directory and the entry being extracted, so small reads are served from two read-ahead
// blocks (the one used least recently is refilled). Reads use pread: the file has no position to move.
class CFileSource : public CByteSource
{
public:
    explicit CFileSource(const QString& path);
    bool IsOpen() const { return m_open; }
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    struct Block
    {
        QByteArray bytes;
        qint64 start = -1; // -1 while the block holds nothing
        bool Holds(qint64 position) const { return start >= 0 && position >= start && position < start + bytes.size(); }
    };
    qint64 ReadFile(qint64 position, char* out, qint64 count);

    // Reads of at least this size skip the blocks; smaller ones fill a block of this size.
    static constexpr qint64 kBlock = 8 * 1024;
    QFile m_file;
    int m_fd = -1;
    bool m_open = false;
    qint64 m_size = 0;
    Block m_blocks[2];
    int m_recent = 0; // index of the block used last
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
