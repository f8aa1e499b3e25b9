#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <memory>

// A read-only run of bytes that archives and the save package are read from: a memory buffer, a file, or a
// window of either. Reads never go past the end. The memory, file and window sources keep no read state, so
// several threads may read one of them at once; a read-ahead source serves one reader at a time.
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

// A file opened read-only; only the parts asked for are read (with pread, straight into the caller's memory), so
// a large file is never held whole.
class CFileSource : public CByteSource
{
public:
    explicit CFileSource(const QString& path);
    bool IsOpen() const { return m_open; }
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    QFile m_file;
    int m_fd = -1;
    bool m_open = false;
    qint64 m_size = 0;
};

// A file of its own with no name, written from its start and then read as a source: made in a folder and unlinked
// at once, so that nothing is left behind whatever happens to the process. Emptied (its pages let go of) and
// closed when it goes.
class CNamelessFile final : public CByteSource
{
public:
    CNamelessFile() = default;
    CNamelessFile(const CNamelessFile&) = delete;
    CNamelessFile& operator=(const CNamelessFile&) = delete;
    ~CNamelessFile() override;

    // Makes the file in folder. False when it cannot be made, folder is empty or the file is open already.
    bool Open(const QString& folder);
    // Adds bytes at the end. False when they could not all be written (a full disk): the file is then unusable.
    bool Append(const void* bytes, qint64 count);

    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_failed = false;
};

// Another source seen through two read-ahead blocks, for a reader that asks for a few bytes at a time: a ZIP
// reader reads headers field by field, alternating between the central directory and the entry it extracts, so
// each keeps a block (a small read outside both refills the one used less recently, or the one it streams on
// from). Reads of at least a block's size go straight to the other source. The blocks are wiped when the source
// goes.
class CReadAheadSource final : public CByteSource
{
public:
    explicit CReadAheadSource(CByteSource& base) : m_base(base) {}
    CReadAheadSource(const CReadAheadSource&) = delete;
    CReadAheadSource& operator=(const CReadAheadSource&) = delete;
    ~CReadAheadSource() override;
    qint64 Size() const override { return m_base.Size(); }
    qint64 Read(qint64 position, void* out, qint64 count) override;
    // The fast path for the many reads of a few bytes: copies all `count` bytes when the block used last holds
    // them and returns true; otherwise copies nothing and returns false (then Read() is the way).
    bool ReadFromRecent(qint64 position, void* out, qint64 count)
    {
        const Block& block = m_blocks[m_recent];
        if (block.start < 0 || position < block.start || count < 0 || position + count > block.start + block.length) {
            return false;
        }
        std::memcpy(out, block.bytes.constData() + (position - block.start), static_cast<size_t>(count));
        return true;
    }

private:
    struct Block
    {
        QByteArray bytes;  // kBlock bytes once used
        qint64 start = -1; // -1 while the block holds nothing
        qint64 length = 0; // bytes from `start` that the block holds
        bool Holds(qint64 position) const { return start >= 0 && position >= start && position < start + length; }
    };

    static constexpr qint64 kBlock = 8 * 1024;
    CByteSource& m_base;
    Block m_blocks[2];
    int m_recent = 0; // index of the block used last
};

// The bytes [offset, offset + size) of a source it shares (and so keeps alive), seen from position 0.
class CSharedWindowSource final : public CByteSource
{
public:
    CSharedWindowSource(std::shared_ptr<CByteSource> base, qint64 offset, qint64 size);
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override;

private:
    std::shared_ptr<CByteSource> m_base;
    qint64 m_offset;
    qint64 m_size;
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
