/*
 * Packs CJson tables into ZIP archives and reads them back, checking that entry order, names and
 * contents survive and that damage is reported instead of passing as data. A test builds a table
 * or takes a prepared archive, passes it through CZipOprate or CArchiveWriter, then compares what
 * the Read helpers or a direct ReadArchive call return. A broken entry stays in the table at its
 * place with null bytes, so its neighbours keep their indexes, and CArchiveReadStatus tells
 * whether the whole archive was good. Several tests find or change ZIP records by byte offset, so
 * they depend on the layout of the format as well as on the reader.
 */
#include "TestSupport.h"

#include "package/ByteSource.h"
#include "package/TextCodec.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace testsupport;

namespace {

// Takes ownership of the raw table that ReadArchive returns. The reader is a temporary that is
// gone when this returns, so the table must not depend on it, and its table limit is the default
// one.
std::unique_ptr<CJson> Read(const QString& path, CArchiveReadStatus* status = nullptr)
{
    return std::unique_ptr<CJson>(CZipOprate().ReadArchive(path, status));
}

// The same for an archive held in memory. A test that needs another table limit has to make its
// own CZipOprate, because this one is fresh at each call.
std::unique_ptr<CJson> Read(const QByteArray& bytes, CArchiveReadStatus* status = nullptr)
{
    return std::unique_ptr<CJson>(CZipOprate().ReadArchive(bytes, status));
}

// The root is a plain list node without name, value or bytes. Each archive entry is a direct child
// of it with its full path in value, so folders do not nest.
TEST(FileTable, ReadingKeepsFoldersAndFilesInArchiveOrder)
{
    CArchiveReadStatus status;
    auto table = Read(DataPath("folders_and_files.zip"), &status);
    EXPECT_TRUE(status.Complete());
    EXPECT_EQ(table->type, QStringLiteral("list"));
    EXPECT_TRUE(table->name.isEmpty());
    EXPECT_TRUE(table->value.isEmpty());
    EXPECT_EQ(table->bytes, nullptr);

    // A path ending in a slash is a folder; Documents/a.dat is an empty file. Both have no
    // content, so the slash is what tells them apart here.
    const Entries expected = {
        {QStringLiteral("b.txt"), "bee"},
        {QStringLiteral("Documents/"), ""},
        {QStringLiteral("Documents/z.dat"), QByteArray("zed").repeated(100)},
        {QStringLiteral("Documents/a.dat"), ""},
        {QStringLiteral("Library/Preferences/"), ""},
        {QStringLiteral("Library/Preferences/com.example.plist"), "<plist/>"},
    };
    EXPECT_EQ(EntriesOf(table.get()), expected);
    // The zero byte sits at index byteCount, outside the counted content. For a folder byteCount
    // is 0, so the check reads bytes[0], which is why even a folder needs a buffer.
    for (int i = 0; i < table->GetChildCount(); ++i) {
        const CJson* entry = table->GetChild(i);
        EXPECT_EQ(entry->name, QStringLiteral("PATCH"));
        EXPECT_EQ(entry->type, QStringLiteral("string"));
        ASSERT_NE(entry->bytes, nullptr) << "folders keep a one-byte buffer";
        EXPECT_EQ(entry->bytes[entry->byteCount], 0) << "the extra zero byte after the content";
    }
    // The lookup must return the node itself, not an equal one: z.dat is third in the archive, so
    // it is child 2.
    EXPECT_EQ(table->FindNode(QString(), QStringLiteral("Documents/z.dat"), false), table->GetChild(2));
}

// Text, an empty file, a path that does not exist and a directory must behave alike: a table that
// is not null but has no children, so callers can walk the result without a null check.
TEST(FileTable, SomethingThatIsNotAZipArchiveGivesAnEmptyTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(WriteBytes(dir.filePath(QStringLiteral("text.zip")), "just some text, no archive"));
    ASSERT_TRUE(WriteBytes(dir.filePath(QStringLiteral("empty.zip")), QByteArray()));
    const QString paths[] = {dir.filePath(QStringLiteral("text.zip")),
                             dir.filePath(QStringLiteral("empty.zip")),
                             dir.filePath(QStringLiteral("missing.zip")),
                             dir.path()};
    for (const QString& path : paths) {
        CArchiveReadStatus status;
        // Set beforehand, so the test passes only if the reader clears the flag itself and does
        // not merely leave it untouched.
        status.opened = true;
        auto table = Read(path, &status);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->GetChildCount(), 0) << qPrintable(path);
        EXPECT_FALSE(status.opened) << qPrintable(path);
    }
}

TEST(FileTable, WriteThenReadKeepsChinesePathsOrderAndContents)
{
    // 7919 is 239 modulo 256, an odd step, so the bytes run 0, 239, 222 and so on through all 256
    // values before repeating. Zero bytes and bytes above 127 are therefore covered.
    QByteArray binary;
    for (int i = 0; i < 5000; ++i)
        binary.append(static_cast<char>((i * 7919) & 0xFF));
    // The explicit length 11 counts the zero byte in the middle (4 + 1 + 6). Without it the
    // QByteArray would end at "zero".
    const Entries entries = {
        {QStringLiteral("Documents/"), ""},
        {QStringLiteral("Documents/存档/"), ""},
        {QStringLiteral("Documents/存档/数据.bin"), binary},
        {QStringLiteral("Library/Preferences/游戏.plist"), "<plist>名称</plist>"},
        {QStringLiteral("empty.txt"), ""},
        {QStringLiteral("a.txt"), QByteArray("zero\0inside", 11)},
    };
    CJson table;
    for (const auto& [path, bytes] : entries)
        AddEntry(&table, path, bytes);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("存档.zip"));
    ASSERT_TRUE(CZipOprate().WriteArchive(path, &table));
    // The temporary table lives until the end of the full expression, so EntriesOf can still walk
    // it. Keeping a pointer from it past this statement would dangle.
    EXPECT_EQ(EntriesOf(Read(path).get()), entries);

    QByteArray inMemory;
    ASSERT_TRUE(CZipOprate().WriteArchive(&table, inMemory));
    EXPECT_EQ(EntriesOf(Read(inMemory).get()), entries);

    // Every central record carries the UTF-8 flag, a Unix "made by" and Unix modes (folders 040755).
    int records = 0;
    // Walks the central directory by its record signature. The offsets count from that signature:
    // 4 is "made by", 8 the flags, 28 the name length, 40 the upper half of the external
    // attributes (the Unix mode), and 46 the start of the name.
    for (qsizetype at = inMemory.indexOf("PK\x01\x02"); at >= 0; at = inMemory.indexOf("PK\x01\x02", at + 4)) {
        // ZIP numbers are little-endian. The casts to quint8 keep bytes above 127 from being
        // sign-extended, and the shift binds tighter than the OR.
        auto u16 = [&](int off) { return quint16(quint8(inMemory[at + off]) | quint8(inMemory[at + off + 1]) << 8); };
        EXPECT_EQ(u16(4), 0x031E);
        EXPECT_TRUE(u16(8) & 0x800);
        const quint16 mode = u16(40);
        const QString name = QString::fromUtf8(inMemory.mid(at + 46, u16(28)));
        EXPECT_EQ(mode, name.endsWith(u'/') ? 040755 : 0100644) << qPrintable(name);
        ++records;
    }
    // Guards the loop above, which would pass without checking anything if no signature were
    // found.
    EXPECT_EQ(records, static_cast<int>(entries.size()));
}

// Entries whose bytes do not shrink (compressed or random data, most of a save by size) are stored; the others
// are deflated. Both kinds read back, and unzip accepts the archive, at either compression.
TEST(FileTable, IncompressibleEntriesAreStoredAndTheRestDeflated)
{
    // The fixed seed gives the same noise in every run, so the sizes and the signature search
    // below do not vary.
    std::mt19937 random(12345);
    QByteArray noise(200 * 1024, '\0');
    std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(random()); });
    QByteArray text;
    // The changing number keeps the lines from being identical, while the repeated tags still let
    // the text shrink well below a quarter of its size.
    while (text.size() < 200 * 1024)
        text.append("<key>level</key><integer>" + QByteArray::number(text.size() % 977) + "</integer>\n");
    const Entries entries = {
        {QStringLiteral("Documents/"), ""},
        {QStringLiteral("Documents/noise.bin"), noise},
        {QStringLiteral("Documents/game.plist"), text},
        {QStringLiteral("Documents/tiny"), "del"},
        {QStringLiteral("Documents/empty"), ""},
    };
    // Central directory method per entry: 0 stored, 8 deflated.
    const std::vector<int> methods = {0, 0, 8, 0, 0};
    // One table serves both compression levels, so writing must leave its entries intact for the
    // second round.
    CJson table;
    for (const auto& [path, bytes] : entries)
        AddEntry(&table, path, bytes);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const ArchiveCompression compression : {ArchiveCompression::Default, ArchiveCompression::Fast}) {
        SCOPED_TRACE(compression == ArchiveCompression::Fast ? "fast" : "default");
        // The output starts with bytes in it; the archive written over them must still read back
        // as exactly these entries.
        QByteArray archive("old contents");
        ASSERT_TRUE(CZipOprate().WriteArchive(&table, archive, compression));
        EXPECT_EQ(EntriesOf(Read(archive).get()), entries);
        EXPECT_LT(archive.size(), noise.size() + text.size() / 4) << "noise stored, text deflated";

        std::vector<int> found;
        // The method is the 16-bit field at offset 10 of a central record. Records come in the
        // order the entries were added, so the list can be compared with methods by position.
        for (qsizetype at = archive.indexOf("PK\x01\x02"); at >= 0; at = archive.indexOf("PK\x01\x02", at + 4))
            found.push_back(quint8(archive[at + 10]) | quint8(archive[at + 11]) << 8);
        EXPECT_EQ(found, methods);

        // A second opinion from a tool that shares no code with the reader: -t tests each entry
        // against its CRC. Where unzip is not installed, this part is skipped and the test still
        // passes.
        const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
        if (unzip.isEmpty())
            continue;
        const QString path = dir.filePath(QStringLiteral("save.zip"));
        ASSERT_TRUE(WriteBytes(path, archive));
        QProcess process;
        process.start(unzip, {QStringLiteral("-tqq"), path});
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().constData();
    }
}

// A node that never got bytes has no content to store, which differs from an empty file. The
// writer skips it, still succeeds, and keeps the order of the entries around it.
TEST(FileTable, EntryWithoutBytesIsLeftOutOnWrite)
{
    CJson table;
    AddEntry(&table, QStringLiteral("first.txt"), "1");
    table.AddChild(QStringLiteral("PATCH"), QStringLiteral("nobytes.txt"));
    AddEntry(&table, QStringLiteral("last.txt"), "3");
    QByteArray archive;
    ASSERT_TRUE(CZipOprate().WriteArchive(&table, archive));
    const Entries expected = {{QStringLiteral("first.txt"), "1"}, {QStringLiteral("last.txt"), "3"}};
    EXPECT_EQ(EntriesOf(Read(archive).get()), expected);
}

// Broken means null bytes with a byteCount of -1. An empty file has a buffer and a count of 0, so
// code that reads entries can tell lost data from no data.
TEST(FileTable, DamagedEntryIsMarkedBrokenAndNeverReadsAsZeros)
{
    CArchiveReadStatus status;
    auto table = Read(DataPath("crc_corrupt.zip"), &status);
    ASSERT_EQ(table->GetChildCount(), 3);
    EXPECT_EQ(EntryBytes(table->GetChild(0)), QByteArray("first"));
    EXPECT_EQ(EntryBytes(table->GetChild(2)), QByteArray("last"));
    const CJson* middle = table->GetChild(1);
    EXPECT_EQ(middle->value, QStringLiteral("middle.bin"));
    EXPECT_TRUE(IsBrokenEntry(middle));
    EXPECT_EQ(middle->bytes, nullptr);
    EXPECT_EQ(middle->byteCount, -1);
    EXPECT_FALSE(IsBrokenEntry(table->GetChild(0)));
    EXPECT_EQ(CountBrokenEntries(table.get()), 1);
    // opened stays true because the archive itself could be read; one broken entry is enough to
    // make Complete false. Check Complete, not opened, before relying on a table.
    EXPECT_TRUE(status.opened);
    EXPECT_EQ(status.broken, 1);
    EXPECT_FALSE(status.Complete());

    // Writing such a table leaves the broken entry out instead of storing an empty or zeroed file.
    QByteArray archive;
    ASSERT_TRUE(CZipOprate().WriteArchive(table.get(), archive));
    EXPECT_EQ(Read(archive)->GetChildCount(), 2);
}

// A size field that the data does not match costs only that entry: the one before it still reads
// with its content.
TEST(FileTable, ForgedSizeMarksTheEntryBroken)
{
    CArchiveReadStatus status;
    auto table = Read(DataPath("forged_size.zip"), &status);
    ASSERT_EQ(table->GetChildCount(), 2);
    EXPECT_EQ(EntryBytes(table->GetChild(0)), QByteArray("small"));
    EXPECT_TRUE(IsBrokenEntry(table->GetChild(1)));
    EXPECT_EQ(status.broken, 1);
}

TEST(FileTable, TableTotalIsCappedBeforeAnythingIsAllocated)
{
    // Every entry is plausible on its own (highly compressible); together they pass the table's limit.
    const QByteArray zeros(40000, '\0');
    // Five entries of 40,000 bytes come to 200,000. Under the limit of 100,000 set below, two fit
    // (80,000) and the third would reach 120,000, so entries 2 to 4 are refused.
    CJson table;
    for (int i = 0; i < 5; ++i)
        AddEntry(&table, QStringLiteral("Documents/part%1.bin").arg(i), zeros);
    QByteArray archive;
    ASSERT_TRUE(CZipOprate().WriteArchive(&table, archive));
    ASSERT_LT(archive.size(), 5000) << "a small archive that asks for much more";

    // A named reader, because the limit is kept in the object and has to be set before
    // ReadArchive.
    CZipOprate reader;
    reader.SetTableLimit(100000);
    CArchiveReadStatus status;
    std::unique_ptr<CJson> read(reader.ReadArchive(archive, &status));
    ASSERT_EQ(read->GetChildCount(), 5);
    EXPECT_EQ(EntryBytes(read->GetChild(0)), zeros);
    EXPECT_EQ(EntryBytes(read->GetChild(1)), zeros);
    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(IsBrokenEntry(read->GetChild(i))) << "entry " << i << " would pass the limit";
    // overTotal separates entries refused for the limit from damaged ones; both are marked broken
    // in the table.
    EXPECT_TRUE(status.overTotal);
    EXPECT_FALSE(status.Complete());

    // Within the limit (the default one here) the same archive reads whole.
    CArchiveReadStatus whole;
    EXPECT_EQ(EntriesOf(Read(archive, &whole).get()).size(), 5u);
    EXPECT_TRUE(whole.Complete());
    EXPECT_FALSE(whole.overTotal);
}

// A large table keeps its contents in one shared block, in archive order; what a node lets go of (and what a
// failed extraction wrote) is zero, and the block lives exactly as long as a node holds a piece of it.
TEST(FileTable, LargeTableSharesOneBlockAndWipesWhatItLetsGo)
{
    // The noise is 1.5 MiB and the pattern 1 MiB. The noise holds many zero bytes of its own, but
    // the pattern holds none, so any remnant of it shows up in the zero count below.
    std::mt19937 random(3);
    QByteArray noise(3 * 512 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xFF);
    const QByteArray pattern = QByteArray("pattern ").repeated(128 * 1024);
    QByteArray archive = ZipOf({{QStringLiteral("Documents/"), ""},
                                {QStringLiteral("Documents/a.bin"), noise},
                                {QStringLiteral("Documents/b.bin"), pattern},
                                {QStringLiteral("c.txt"), "tail"}});
    // Damage b.bin's deflated data (it follows the name in its local header).
    const qsizetype b = archive.indexOf("Documents/b.bin");
    // The first match is the local header, since the local entries come before the central
    // directory. It cannot be at 0, because the folder entry is written first.
    ASSERT_GT(b, 0);
    // The name is 15 bytes long, so this is the 101st byte after it. XOR with a value other than
    // zero changes the byte whatever it was.
    archive[b + 15 + 100] = static_cast<char>(archive[b + 15 + 100] ^ 0x5A);

    CArchiveReadStatus status;
    auto table = Read(archive, &status);
    ASSERT_EQ(table->GetChildCount(), 4);
    CJson* folder = table->GetChild(0);
    CJson* a = table->GetChild(1);
    CJson* c = table->GetChild(3);
    EXPECT_EQ(EntryBytes(a), noise);
    EXPECT_TRUE(IsBrokenEntry(table->GetChild(2)));
    EXPECT_EQ(EntryBytes(c), QByteArray("tail"));
    EXPECT_EQ(status.broken, 1);
    ASSERT_NE(folder->bytes, nullptr);
    EXPECT_EQ(folder->byteCount, 0);
    EXPECT_EQ(folder->bytes[0], 0);
    EXPECT_EQ(a->bytes[a->byteCount], 0);
    EXPECT_EQ(c->bytes[c->byteCount], 0);
    // One block: each piece follows the one before it and its zero byte, the broken entry's piece included.
    ASSERT_EQ(a->bytes, folder->bytes + 1);
    // The broken node has no pointer to its piece, so the address is worked out from a: its
    // 1,572,864 bytes plus the zero byte. The piece was reserved before extraction failed, which
    // is why c.txt still starts 1,048,577 bytes further on.
    const unsigned char* brokenPiece = a->bytes + a->byteCount + 1;
    ASSERT_EQ(c->bytes, brokenPiece + pattern.size() + 1);
    EXPECT_EQ(std::count(brokenPiece, brokenPiece + pattern.size(), 0), pattern.size())
        << "what the failed extraction wrote is wiped";

    // Letting go of a's piece wipes it; the block stays while the folder and c.txt hold theirs.
    const unsigned char* aPiece = a->bytes;
    a->SetBytes(nullptr, 0);
    EXPECT_EQ(std::count(aPiece, aPiece + noise.size(), 0), noise.size());
    EXPECT_EQ(EntryBytes(c), QByteArray("tail"));
}

// Makes the central record and the local header of each entry claim a size of ratio[i] times its compressed bytes
// (entry i in archive order; 0 leaves it as it is), as a damaged or forged archive may.
void ClaimSizes(QByteArray& archive, const std::vector<quint32>& ratio)
{
    // Reads through unsigned char, since a plain char above 127 could be sign-extended and spoil
    // the upper bits.
    const auto le16 = [&archive](qsizetype at) {
        return static_cast<quint32>(static_cast<unsigned char>(archive[at])) |
               static_cast<quint32>(static_cast<unsigned char>(archive[at + 1])) << 8;
    };
    const auto le32 = [&](qsizetype at) { return le16(at) | le16(at + 2) << 16; };
    const auto put32 = [&archive](qsizetype at, quint32 value) {
        for (int k = 0; k < 4; ++k)
            archive[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    // Searched from the back because the end record closes the archive, after any entry data that
    // might contain the same four bytes. Its field at offset 16 holds the start of the central
    // directory.
    const qsizetype end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    ASSERT_GT(end, 0);
    qsizetype at = le32(end + 16);
    for (std::size_t i = 0; i < ratio.size(); ++i) {
        ASSERT_EQ(le32(at), 0x02014B50u);
        if (ratio[i] != 0) {
            // Offset 20 is the compressed size. 300 compressed bytes at a ratio of 1000 claim
            // 300,000. The product is 32 bits wide, so it has to stay below 4 GiB.
            const quint32 claimed = le32(at + 20) * ratio[i];
            put32(at + 24, claimed);
            // Offset 42 of the central record points to the local header, whose uncompressed size
            // is at offset 22; in the central record it is at 24.
            put32(static_cast<qsizetype>(le32(at + 42)) + 22, claimed);
        }
        // A central record is 46 fixed bytes followed by name, extra field and comment, each of
        // variable length. The step is taken for skipped entries too, so i and the record stay
        // together.
        at += 46 + le16(at + 28) + le16(at + 30) + le16(at + 32);
    }
}

// Entries whose records claim far more than their data holds (within deflate's ratio, so they look plausible) are
// broken, and what they touched on the way is handed back without harming the honest entries beside them in the
// same block.
TEST(FileTable, SizesTheDataDoesNotBearOutAreBrokenAndTheirNeighboursIntact)
{
    std::mt19937 random(5);
    QByteArray noise(5000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xFF);
    const QByteArray pattern = QByteArray("lying ").repeated(20000);
    CJson table;
    // Every fourth entry is honest, ten in all, so entry i is honest[i / 4]. Their sizes differ,
    // from 1000 to 2800 bytes, so a piece taken from the wrong place would not compare equal.
    std::vector<QByteArray> honest;
    for (int i = 0; i < 40; ++i) {
        if (i % 4 == 0) {
            honest.push_back(noise.left(1000 + i * 50));
            AddEntry(&table, QStringLiteral("Documents/honest%1.bin").arg(i), honest.back());
        } else {
            AddEntry(&table, QStringLiteral("Documents/lie%1.bin").arg(i), pattern);
        }
    }
    QByteArray archive;
    ASSERT_TRUE(CZipOprate().WriteArchive(&table, archive));
    // The ratio stays just under the roughly 1032 to 1 that deflate can reach, so the claim cannot
    // be dismissed from the header alone. The other 30 of the 40 entries get it, which is the
    // broken count expected below.
    std::vector<quint32> ratio(40, 0);
    for (int i = 0; i < 40; ++i)
        if (i % 4 != 0)
            ratio[static_cast<std::size_t>(i)] = 1000; // within deflate's limit, above what the data holds
    ClaimSizes(archive, ratio);

    CArchiveReadStatus status;
    auto read = Read(archive, &status);
    ASSERT_EQ(read->GetChildCount(), 40);
    EXPECT_EQ(status.broken, 30);
    EXPECT_FALSE(status.Complete());
    for (int i = 0; i < 40; ++i) {
        const CJson* entry = read->GetChild(i);
        if (i % 4 == 0)
            EXPECT_EQ(EntryBytes(entry), honest[static_cast<std::size_t>(i / 4)]) << "entry " << i;
        else
            EXPECT_TRUE(IsBrokenEntry(entry)) << "entry " << i;
    }
    // The claims put the table in one block, pieces one after another by their claimed sizes: the case where
    // released pages lie beside honest pieces.
    const qsizetype apart = read->GetChild(4)->bytes - read->GetChild(0)->bytes;
    EXPECT_GT(apart, 3 * pattern.size());
    EXPECT_LT(apart, qsizetype{64} * 1024 * 1024);
}

TEST(FileTable, ByteBlockLivesWhileANodeHoldsAPiece)
{
    // Reports its own destruction through a reference to the test's local flag, which therefore
    // has to outlive the block.
    struct CountedBlock : CJsonByteBlock
    {
        explicit CountedBlock(bool& destroyed) : destroyed(destroyed) {}
        ~CountedBlock() override { destroyed = true; }
        unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        bool& destroyed;
    };
    bool destroyed = false;
    auto* block = new CountedBlock(destroyed);
    auto first = std::make_unique<CJson>();
    auto second = std::make_unique<CJson>();
    // The nodes take bytes 0 to 2 and 4 to 6, and each adds a reference. The creator may release
    // its own only after that, or the count would reach zero and the block would go before the
    // nodes used it.
    first->SetBytes(block->bytes, 3, block);
    second->SetBytes(block->bytes + 4, 3, block);
    block->Release(); // the creator's reference
    EXPECT_FALSE(destroyed);
    first.reset();
    EXPECT_FALSE(destroyed);
    // Reading the block here is allowed because second still holds a reference.
    EXPECT_EQ(block->bytes[0] | block->bytes[1] | block->bytes[2], 0) << "the piece let go of is wiped";
    EXPECT_EQ(block->bytes[4], 5);
    // A buffer of its own in place of the piece: the block goes, the new buffer is freed as usual later.
    second->SetBytes(new unsigned char[2]{9, 0}, 1);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(second->bytes[0], 9);
}

TEST(FileTable, EveryDamageToAnArchiveIsNoticed)
{
    const Entries entries = {{QStringLiteral("Documents/"), ""},
                             {QStringLiteral("Documents/存档.dat"), QByteArray("save data ").repeated(40)},
                             {QStringLiteral("b.txt"), "bee"}};
    const QByteArray archive = ZipOf(entries);
    ASSERT_FALSE(archive.isEmpty());
    // Cut short anywhere: never a complete table.
    for (qsizetype cut = 0; cut < archive.size(); ++cut) {
        CArchiveReadStatus status;
        auto table = Read(archive.left(cut), &status);
        EXPECT_FALSE(status.Complete()) << "cut at " << cut;
    }
    // One damaged byte anywhere: every entry that still reads as intact has exactly its original content.
    for (qsizetype at = 0; at < archive.size(); ++at) {
        // A fresh copy each time, so exactly one byte differs from the original.
        QByteArray damaged = archive;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        auto table = Read(damaged);
        for (int i = 0; i < table->GetChildCount(); ++i) {
            const CJson* entry = table->GetChild(i);
            if (IsBrokenEntry(entry))
                continue;
            // Contents are compared by path, not by index, since damage may drop or rename
            // entries. An entry whose name no longer matches an original is not compared.
            for (const auto& [path, bytes] : entries) {
                if (path == entry->value) {
                    EXPECT_EQ(EntryBytes(entry), bytes) << "byte " << at << " damaged, entry " << qPrintable(path);
                }
            }
        }
    }
}

TEST(FileTable, NamesWithoutTheUtf8FlagAreReadWithTheLegacyCodePage)
{
    // Both settings must decode the same name bytes to the same text, and a plain ASCII name must
    // not be affected by either.
    for (const char* codePage : {"", "GBK"}) {
        ASSERT_TRUE(SetAnsiCodePage(codePage));
        auto table = Read(DataPath("gbk_names.zip"));
        ASSERT_EQ(table->GetChildCount(), 2);
        EXPECT_EQ(table->GetChild(0)->value, QStringLiteral("ascii.txt"));
        EXPECT_EQ(table->GetChild(1)->value, QStringLiteral("存档/数据.bin")) << codePage;
        EXPECT_EQ(EntryBytes(table->GetChild(1)), QByteArray("gbk"));
    }
    // The code page is set apart from any reader and stays in force between calls, so it is put
    // back for the tests that follow.
    SetAnsiCodePage(QByteArray());
}

TEST(FileTable, WriteThatCannotBeDoneReportsFailureAndLeavesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    CJson table;
    AddEntry(&table, QStringLiteral("a.txt"), "a");
    // First a file in folders that do not exist, which must not be created, then a path that is
    // itself a folder. The listing afterwards shows that neither attempt left a file or folder
    // behind.
    EXPECT_FALSE(CZipOprate().WriteArchive(dir.filePath(QStringLiteral("missing/folder/x.zip")), &table));
    EXPECT_FALSE(CZipOprate().WriteArchive(dir.path(), &table));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST(FileTable, SafeEntryPaths)
{
    // Two dots are refused only as a whole path component, so "a..b/c" passes. A backslash counts
    // as a separator too, and absolute paths, drive prefixes and the empty path are refused on
    // every platform.
    const std::pair<const char*, bool> cases[] = {
        {"Documents/save.dat", true},
        {"Library/Preferences/", true},
        {"a..b/c", true},
        {"..", false},
        {"../x", false},
        {"Documents/../../x", false},
        {"Documents/..", false},
        {"a\\..\\b", false},
        {"/etc/passwd", false},
        {"\\server\\share", false},
        {"C:/x", false},
        {"c:x", false},
        {"", false},
    };
    for (const auto& [path, safe] : cases)
        EXPECT_EQ(IsSafeEntryPath(QString::fromUtf8(path)), safe) << path;
    // Built from parts, since fromUtf8 on a C string would stop at the zero character and test
    // just "a".
    EXPECT_FALSE(IsSafeEntryPath(QStringLiteral("a") + QChar(0) + QStringLiteral("b")));
}

} // namespace

namespace {

// More entries than the classic end record can count (65,535): the archive carries a ZIP64 end record, and reads
// back whole.
TEST(FileTable, MoreEntriesThanTheClassicEndRecordCountsReadBackWhole)
{
    constexpr int kEntries = 70000;
    CJson table;
    for (int i = 0; i < kEntries; ++i)
        AddEntry(&table, QStringLiteral("Documents/f%1").arg(i), QByteArray::number(i));
    QByteArray archive;
    ASSERT_TRUE(CZipOprate().WriteArchive(&table, archive, ArchiveCompression::Fast));
    // The classic count is 16 bits wide, so 70,000 would wrap to 4,464. The ZIP64 record carries
    // the full number.
    EXPECT_GE(archive.indexOf(QByteArray("PK\x06\x06", 4)), 0) << "a ZIP64 end record";
    CArchiveReadStatus status;
    auto read = Read(archive, &status);
    EXPECT_TRUE(status.Complete());
    ASSERT_EQ(read->GetChildCount(), kEntries);
    // The first and last entries, and the three around the 16-bit limit, where a truncated count
    // or index would first go wrong.
    const int probes[] = {0, 65534, 65535, 65536, kEntries - 1};
    for (int i : probes) {
        EXPECT_EQ(read->GetChild(i)->value, QStringLiteral("Documents/f%1").arg(i));
        EXPECT_EQ(EntryBytes(read->GetChild(i)), QByteArray::number(i));
    }

    // The same written to a file, and an independent reader agrees on the count.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("many.zip"));
    ASSERT_TRUE(CZipOprate().WriteArchive(path, &table, ArchiveCompression::Fast));
    CArchiveReadStatus fromFile;
    EXPECT_EQ(Read(path, &fromFile)->GetChildCount(), kEntries);
    EXPECT_TRUE(fromFile.Complete());
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (!unzip.isEmpty()) {
        QProcess process;
        process.start(unzip, {QStringLiteral("-tqq"), path});
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().constData();
    }
}

} // namespace

namespace {

// The writer that backup streams into: entries one at a time into a file without a name, read back as written;
// past 65,535 entries with the ZIP64 end records.
TEST(FileTable, ArchiveWriterWritesEntriesAsTheyComeIntoANamelessFile)
{
    QTemporaryDir dir;
    // The small archive needs only the classic end record; the large one also needs the ZIP64
    // records.
    for (const int count : {3, 70000}) {
        SCOPED_TRACE(count);
        CArchiveWriter writer(ArchiveCompression::Fast);
        ASSERT_TRUE(writer.Open(dir.path()));
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "the file has no name";
        const QByteArray text = QByteArray("text that deflates ").repeated(100);
        ASSERT_TRUE(writer.Add(QStringLiteral("Documents/"), nullptr, 0));
        ASSERT_TRUE(writer.Add(QStringLiteral("Documents/存档.dat"),
                               reinterpret_cast<const unsigned char*>(text.constData()),
                               text.size()));
        // Starts at 2 because the folder and the text entry are already in. A count of 3 therefore
        // adds just f2, and the number in a name equals its index in the table.
        for (int i = 2; i < count; ++i) {
            const QByteArray bytes = QByteArray::number(i);
            ASSERT_TRUE(writer.Add(QStringLiteral("Documents/f%1").arg(i),
                                   reinterpret_cast<const unsigned char*>(bytes.constData()),
                                   bytes.size()));
        }
        // Finish has to come before reading: the central directory, which the reader starts from,
        // can be written only once the entries are known.
        ASSERT_TRUE(writer.Finish());
        // With no name to open, the file is reached through the writer's descriptor in Linux's
        // /proc. The writer must stay alive until the reading is done.
        CFileSource source(QStringLiteral("/proc/self/fd/%1").arg(writer.Descriptor()));
        ASSERT_EQ(source.Size(), writer.Size());
        CArchiveReadStatus status;
        std::unique_ptr<CJson> read(CZipOprate().ReadArchive(source, &status));
        EXPECT_TRUE(status.Complete());
        ASSERT_EQ(read->GetChildCount(), count);
        EXPECT_EQ(read->GetChild(0)->value, QStringLiteral("Documents/"));
        EXPECT_EQ(EntryBytes(read->GetChild(1)), text);
        EXPECT_EQ(EntryBytes(read->GetChild(count - 1)), count > 2 ? QByteArray::number(count - 1) : text);
    }
}

// An output that keeps the archive in memory and can fail from a given byte on.
class MemoryOutput : public CArchiveOutput
{
public:
    // Refuses a write that would leave a gap after the bytes held so far, or that would end beyond
    // failFrom. With failFrom at 10, a write of 10 bytes at 0 passes and one of 11 is refused
    // whole, with nothing stored.
    bool WriteAt(qint64 position, const unsigned char* bytes, qint64 size) override
    {
        if (position > bytes_.size() || position + size > failFrom) {
            return false;
        }
        // Counted before the array grows; after the resize, any non-empty write would seem to
        // start inside the existing bytes.
        writesBack += position < bytes_.size() ? 1 : 0;
        if (position + size > bytes_.size()) {
            bytes_.resize(position + size);
        }
        std::memcpy(bytes_.data() + position, bytes, static_cast<size_t>(size));
        return true;
    }
    // Returns the full range or nothing: a range that is not wholly written yet fails instead of
    // giving a short read.
    bool ReadAt(qint64 position, unsigned char* buffer, qint64 size) override
    {
        if (position < 0 || position + size > bytes_.size()) {
            return false;
        }
        std::memcpy(buffer, bytes_.constData() + position, static_cast<size_t>(size));
        return true;
    }

    QByteArray bytes_;
    // The default is beyond any position a test reaches, so the output does not fail unless a test
    // lowers it.
    qint64 failFrom = std::numeric_limits<qint64>::max();
    int writesBack = 0;
};

// The same writer into an output (backup's device file): the whole archive goes through it, headers completed by
// writes back; past 65,535 entries too. An output that fails fails the archive.
TEST(FileTable, ArchiveWriterWritesIntoAnOutput)
{
    for (const int count : {3, 70000}) {
        SCOPED_TRACE(count);
        // Declared before the writer, so it is destroyed after it; the writer works on this object
        // and not on a file, hence the descriptor of -1 below.
        MemoryOutput output;
        CArchiveWriter writer(ArchiveCompression::Fast);
        ASSERT_TRUE(writer.Open(output));
        EXPECT_EQ(writer.Descriptor(), -1);
        QByteArray big(3 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>((i * 7919) >> 5);
        }
        ASSERT_TRUE(writer.Add(QStringLiteral("Documents/"), nullptr, 0));
        ASSERT_TRUE(writer.Add(
            QStringLiteral("Documents/big.dat"), reinterpret_cast<const unsigned char*>(big.constData()), big.size()));
        for (int i = 2; i < count; ++i) {
            const QByteArray bytes = QByteArray::number(i);
            ASSERT_TRUE(writer.Add(QStringLiteral("Documents/f%1").arg(i),
                                   reinterpret_cast<const unsigned char*>(bytes.constData()),
                                   bytes.size()));
        }
        ASSERT_TRUE(writer.Finish());
        // Size must equal what arrived in the output, so nothing is still held back in the writer
        // once Finish has returned.
        EXPECT_EQ(writer.Size(), output.bytes_.size());
        EXPECT_GE(output.writesBack, count) << "each entry's header is completed";
        CArchiveReadStatus status;
        std::unique_ptr<CJson> read(CZipOprate().ReadArchive(output.bytes_, &status));
        EXPECT_TRUE(status.Complete());
        ASSERT_EQ(read->GetChildCount(), count);
        EXPECT_EQ(EntryBytes(read->GetChild(1)), big);
        EXPECT_EQ(EntryBytes(read->GetChild(count - 1)), count > 2 ? QByteArray::number(count - 1) : big);
    }
    // 10 falls inside the first local header, which has 30 fixed bytes before the name. 100 falls
    // in the entry's data: 3 MiB of one letter still takes about 3,000 bytes at deflate's best
    // ratio.
    for (const qint64 failFrom : {qint64{10}, qint64{100}}) {
        MemoryOutput output;
        output.failFrom = failFrom;
        CArchiveWriter writer(ArchiveCompression::Fast);
        ASSERT_TRUE(writer.Open(output));
        const QByteArray bytes(3 * 1024 * 1024, 'x');
        const bool added = writer.Add(
            QStringLiteral("Documents/a"), reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
        // The failure may show in Add or only in Finish, so either is accepted. Finish is called
        // only when Add succeeded, and what must not happen is that both report success.
        EXPECT_FALSE(added && writer.Finish()) << failFrom;
    }
}

} // namespace
