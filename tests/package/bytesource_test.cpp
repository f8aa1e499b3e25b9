// The byte sources and the marker search the package is located with, checked against plain reference forms.
#include "TestSupport.h"

#include "package/ByteSource.h"
#include "package/FileRoutines.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

qint64 NaiveFind(qint64 start, const QByteArray& buffer, const char* marker)
{
    const qint64 length = buffer.size();
    const auto markerLength = static_cast<qint64>(std::strlen(marker));
    if (start < 0 || start >= length)
        return -1;
    for (qint64 at = start; at + markerLength <= length; ++at) {
        if (std::memcmp(buffer.constData() + at, marker, static_cast<size_t>(markerLength)) == 0)
            return at;
    }
    return -1;
}

QByteArray RandomBytes(std::mt19937& random, qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Markers of several lengths planted around the search's 16- and 64-byte steps, half-markers that must not match,
// and every start position near them: the result is always the one of a byte-by-byte search.
TEST(FindMarker, AgreesWithAPlainSearchAroundEveryStep)
{
    std::mt19937 random(7);
    const char* markers[] = {"<", "<zip>", "<endzip>", "<zip><endzip><zip>x"};
    for (const char* marker : markers) {
        const auto markerLength = static_cast<qsizetype>(std::strlen(marker));
        for (const qsizetype length : {0, 1, 15, 16, 63, 64, 65, 130, 300}) {
            for (const qsizetype plant : {0, 1, 15, 16, 17, 47, 63, 64, 100, 250, 290}) {
                QByteArray buffer = RandomBytes(random, length);
                if (plant + markerLength <= length)
                    std::memcpy(buffer.data() + plant, marker, static_cast<size_t>(markerLength));
                // The marker's first and last bytes without its middle, a candidate the full compare refuses.
                if (markerLength > 2 && plant + 70 + markerLength <= length) {
                    buffer[plant + 70] = marker[0];
                    buffer[plant + 70 + markerLength - 1] = marker[markerLength - 1];
                }
                const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData());
                for (qint64 start = -1; start <= length; ++start) {
                    ASSERT_EQ(FindMarker(start, bytes, length, marker), NaiveFind(start, buffer, marker))
                        << "marker " << marker << ", length " << length << ", planted at " << plant << ", start "
                        << start;
                }
            }
        }
    }
    // A marker cut off by the end of the buffer is not found.
    const QByteArray cut = QByteArray(70, 'x') + "<endzi";
    EXPECT_EQ(FindMarker(0, reinterpret_cast<const unsigned char*>(cut.constData()), cut.size(), "<endzip>"), -1);
}

// A file source, plain and through read-ahead blocks, answers every read exactly as the bytes in memory do,
// whatever the pattern: small reads that alternate between two far places (a ZIP reader's central directory and
// entry), reads that stream on across block ends, large direct reads, reads at and beyond the end.
TEST(FileSource, ReadsAgreeWithTheBytesInMemory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::mt19937 random(11);
    const QByteArray bytes = RandomBytes(random, 300 * 1024 + 17);
    const QString path = dir.filePath(QStringLiteral("source.bin"));
    ASSERT_TRUE(WriteBytes(path, bytes));

    CFileSource plain(path);
    ASSERT_TRUE(plain.IsOpen());
    CReadAheadSource readAhead(plain);
    CMemorySource memory(bytes.constData(), bytes.size());
    ASSERT_EQ(plain.Size(), memory.Size());
    for (CByteSource* source : {static_cast<CByteSource*>(&plain), static_cast<CByteSource*>(&readAhead)}) {
        CByteSource& file = *source;
        SCOPED_TRACE(source == &plain ? "plain" : "read-ahead");

        auto same = [&](qint64 position, qint64 count, const std::string& what) {
            std::vector<char> fromFile(static_cast<size_t>(count) + 1, '\x55');
            std::vector<char> fromMemory(static_cast<size_t>(count) + 1, '\x55');
            const qint64 a = file.Read(position, fromFile.data(), count);
            const qint64 b = memory.Read(position, fromMemory.data(), count);
            // A read may stop short (the end of a read-ahead block) but not at nothing; ReadExact goes on from there.
            if (b <= 0) {
                ASSERT_EQ(a, b) << what;
            } else {
                ASSERT_GE(a, 1) << what;
                ASSERT_LE(a, b) << what;
                ASSERT_EQ(std::memcmp(fromFile.data(), fromMemory.data(), static_cast<size_t>(a)), 0) << what;
                std::vector<char> whole(static_cast<size_t>(b));
                ASSERT_TRUE(file.ReadExact(position, whole.data(), b)) << what;
                ASSERT_EQ(std::memcmp(whole.data(), fromMemory.data(), static_cast<size_t>(b)), 0) << what;
            }
            ASSERT_EQ(fromFile[static_cast<size_t>(count)], '\x55') << what << ": wrote past the count";
        };

        const qint64 size = file.Size();
        const qint64 directory = size - 40 * 1024;
        for (qint64 entry = 0, step = 0; entry < directory - 20000; entry += 9000, ++step) {
            same(directory + step * 46, 46, "directory record " + std::to_string(step));
            same(entry, 30, "entry header at " + std::to_string(entry));
            same(entry + 30, 16384, "entry data at " + std::to_string(entry));
            same(entry + 30 + 16384, 5000, "entry data streaming on at " + std::to_string(entry));
        }
        for (int i = 0; i < 3000; ++i) {
            const qint64 position = static_cast<qint64>(random() % static_cast<quint32>(size + 10));
            const qint64 count =
                (i % 5 == 0) ? static_cast<qint64>(random() % 70000) : static_cast<qint64>(random() % 64);
            same(position, count, "random read " + std::to_string(i));
        }
        same(size - 1, 10, "last byte");
        same(size, 10, "at the end");
        same(0, 0, "nothing");
        char three[3] = {};
        EXPECT_EQ(file.Read(-1, three, 1), -1);
        EXPECT_EQ(file.Read(0, three, -1), -1);
        EXPECT_FALSE(file.ReadExact(size - 2, three, 3)) << "only two bytes are left";
    }

    CFileSource missing(dir.filePath(QStringLiteral("missing")));
    EXPECT_FALSE(missing.IsOpen());
    char byte = 0;
    EXPECT_EQ(missing.Read(0, &byte, 1), -1);
}

} // namespace

// The nameless file gives back what was appended, from any position, and never shows a name in its folder; a
// folder it cannot be made in (or none) is refused.
TEST(NamelessFile, ReadsBackWhatWasAppendedAndHasNoName)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto names = [&] {
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    std::mt19937 random(29);
    const QByteArray bytes = RandomBytes(random, 300000);
    {
        CNamelessFile file;
        ASSERT_TRUE(file.Open(folder.path()));
        EXPECT_FALSE(file.Open(folder.path())) << "opened twice";
        EXPECT_TRUE(names().isEmpty());
        ASSERT_TRUE(file.Append(bytes.constData(), 100000));
        ASSERT_TRUE(file.Append(bytes.constData() + 100000, bytes.size() - 100000));
        EXPECT_EQ(file.Size(), bytes.size());
        for (const qint64 at : {qint64{0}, qint64{99999}, qint64{123457}, bytes.size() - 1}) {
            QByteArray read(bytes.size() - at, '\0');
            ASSERT_TRUE(file.ReadExact(at, read.data(), read.size()));
            EXPECT_TRUE(read == bytes.mid(at)) << at;
        }
        char past = 0;
        EXPECT_EQ(file.Read(bytes.size(), &past, 1), 0);
        EXPECT_TRUE(names().isEmpty());
    }
    EXPECT_TRUE(names().isEmpty());
    CNamelessFile nowhere;
    EXPECT_FALSE(nowhere.Open(folder.path() + QStringLiteral("/missing")));
    EXPECT_FALSE(nowhere.Open(QString()));
    EXPECT_FALSE(nowhere.Append("x", 1));
    char byte = 0;
    EXPECT_EQ(nowhere.Read(0, &byte, 1), -1);
}
