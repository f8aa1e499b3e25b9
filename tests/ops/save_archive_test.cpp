// What the operations check before anything reaches the device: the save archive of the package, the "ZIP"
// name, entry paths of packages and of downloaded backups, the deletion marker rules, the temporary names and the
// failure texts. No device here.
#include "OpsTestSupport.h"

#include "ops/SaveArchive.h"
#include "ops/SaveJournal.h"
#include "ops/SaveTexts.h"
#include "package/ByteSource.h"
#include "package/SavePackage.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>

using namespace opstest;

namespace {

QByteArray ReadAll(CByteSource& source)
{
    QByteArray bytes(static_cast<qsizetype>(source.Size()), '\0');
    EXPECT_TRUE(source.ReadExact(0, bytes.data(), bytes.size()));
    return bytes;
}

TEST(SaveArchiveTest, ExtractFindsTheEntryNamedByZipWithoutCopying)
{
    const QByteArray archive = MakeArchive({{QStringLiteral("Documents/a.dat"), "a"}});
    auto host = MakeHost(archive);
    SaveArchive save;
    ASSERT_TRUE(ExtractSaveArchive(host.get(), save));
    EXPECT_EQ(save.name, kGame);
    ASSERT_EQ(save.size, archive.size());
    ASSERT_NE(save.source, nullptr);
    EXPECT_EQ(ReadAll(*save.source), archive);
}

// Read from a copy's file, a large save archive stays in the file: its package entry is listed (checked, no
// buffer), and the operations read it from there. Other large entries are read into memory as before.
TEST(SaveArchiveTest, LargeSaveArchiveOfACopyStaysInTheFile)
{
    std::mt19937 random(11);
    QByteArray noise(3 * 1024 * 1024, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random() & 0xFF);
    }
    const QByteArray save = MakeArchive({{QStringLiteral("Documents/big.bin"), noise}});
    QByteArray picture(1536 * 1024, '\0');
    for (char& c : picture) {
        c = static_cast<char>(random() & 0xFF);
    }
    CJson package;
    const QByteArray areaMsg = QStringLiteral("{\"GAME\":{\"ICON\":\"icon.png\"},\"ZIP\":\"%1\"}").arg(kGame).toUtf8();
    for (const auto& [name, bytes] : {std::pair{QStringLiteral("AreaMsg"), areaMsg},
                                      std::pair{QStringLiteral("icon.png"), picture},
                                      std::pair{kGame, save}}) {
        auto* buffer = new unsigned char[static_cast<size_t>(bytes.size()) + 1]();
        std::memcpy(buffer, bytes.constData(), static_cast<size_t>(bytes.size()));
        package.AddChild(QStringLiteral("PATCH"), name)->SetBytes(buffer, static_cast<int>(bytes.size()));
    }
    QByteArray packageBytes;
    ASSERT_TRUE(CZipOprate().WriteArchive(&package, packageBytes));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("copy"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("program image ") + kPackageStartMarker + packageBytes + kPackageEndMarker);
    file.close();

    CPackageHolder host;
    ASSERT_TRUE(LoadConfiguration(&host, path));
    const CJson* entry = host.m_pPackage->FindNode(QString(), kGame, false);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(IsListedEntry(entry)) << "the save archive is not held in memory";
    EXPECT_EQ(entry->byteCount, save.size());
    const CJson* icon = host.m_pPackage->FindNode(QString(), QStringLiteral("icon.png"), false);
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(icon->bytes, nullptr) << "every other entry is in memory";
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(icon->bytes), icon->byteCount), picture);
    EXPECT_EQ(icon->bytes[icon->byteCount], 0);

    SaveArchive found;
    ASSERT_TRUE(ExtractSaveArchive(&host, found));
    EXPECT_EQ(ReadAll(*found.source), save);
    TableCheck check = TableCheck::NotAnArchive;
    std::unique_ptr<CJson> table(ReadCheckedTable(*found.source, check));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->GetChild(0)->bytes, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(table->GetChild(0)->bytes), table->GetChild(0)->byteCount),
              noise);
    std::unique_ptr<CJson> listed(ReadCheckedTable(*found.source, check, TableContents::ListOnly));
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(IsListedEntry(listed->GetChild(0)));
    EXPECT_EQ(listed->GetChild(0)->byteCount, noise.size());

    // A copy whose save archive is damaged inside the file is refused as a damaged one in memory is.
    QByteArray damaged = QByteArray("program image ") + kPackageStartMarker + packageBytes + kPackageEndMarker;
    const qsizetype data = damaged.indexOf(noise.left(64));
    ASSERT_GT(data, 0);
    damaged[data + 1000] = static_cast<char>(damaged[data + 1000] ^ 0x01);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();
    CPackageHolder broken;
    LoadConfiguration(&broken, path);
    ASSERT_NE(broken.m_pPackage, nullptr);
    EXPECT_EQ(CountBrokenEntries(broken.m_pPackage), 1);
    EXPECT_TRUE(IsBrokenEntry(broken.m_pPackage->FindNode(QString(), kGame, false)));
    EXPECT_FALSE(ExtractSaveArchive(&broken, found));
}

// Each case breaks one link of the lookup: the holder, the entry the name leads to, the "ZIP" key,
// the configuration itself, and last the entry's data.
TEST(SaveArchiveTest, ExtractFailsWithoutConfigurationZipOrEntry)
{
    const QByteArray archive = MakeArchive({{QStringLiteral("Documents/a.dat"), "a"}});
    SaveArchive save;
    EXPECT_FALSE(ExtractSaveArchive(nullptr, save));

    auto noEntry = MakeHost(archive, kGame, QStringLiteral("com.example.other"));
    EXPECT_FALSE(ExtractSaveArchive(noEntry.get(), save));

    auto noZip = MakeHost(archive);
    // m_pConfig is a raw pointer, so the old tree is freed by hand before it is replaced;
    // overwriting it alone would leak. The new tree holds the right name under the wrong key,
    // which shows that the key decides.
    delete noZip->m_pConfig;
    noZip->m_pConfig = new CJson();
    noZip->m_pConfig->AddChild(QStringLiteral("OTHER"), kGame);
    EXPECT_FALSE(ExtractSaveArchive(noZip.get(), save));

    auto noConfig = MakeHost(archive);
    delete noConfig->m_pConfig;
    // Cleared after the delete so that the call meets a missing configuration and not a dangling
    // pointer.
    noConfig->m_pConfig = nullptr;
    EXPECT_FALSE(ExtractSaveArchive(noConfig.get(), save));

    auto broken = MakeHost(archive);
    CJson* entry = broken->m_pPackage->FindNode(QString(), kGame, false);
    entry->SetBytes(nullptr, 0);
    // The node is still found by name here; its state makes the call fail. A count of -1 marks
    // failed extraction and is distinct from 0, an entry that is merely empty.
    entry->byteCount = -1; // as ReadArchive marks an entry it could not extract
    EXPECT_FALSE(ExtractSaveArchive(broken.get(), save));
}

// The identifier becomes a file name in the device's root (see DeviceBackupPath), so a separator
// or a bare "." or ".." would point somewhere else. Letters outside ASCII are fine; control
// characters are not, including DEL and a leading null character with more text after it.
TEST(SaveArchiveTest, BundleIdentifierMustBePlain)
{
    const struct
    {
        QString name;
        bool plain;
    } cases[] = {
        {QStringLiteral("com.example.game"), true},
        {QStringLiteral("com.例子.游戏"), true},
        {QString(), false},
        {QStringLiteral("/"), false},
        {QStringLiteral("\\"), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("."), false},
        {QStringLiteral("com/example"), false},
        {QStringLiteral("com\\example"), false},
        {QStringLiteral("com.example\n"), false},
        {QStringLiteral("com.ex\x7f"), false},
        {QString(QChar(0)) + QStringLiteral("x"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPlainBundleIdentifier(c.name), c.plain) << c.name.toStdString();
    }
}

TEST(SaveArchiveTest, EntryPathsMustStayInsideTheContainer)
{
    const struct
    {
        QString path;
        bool safe;
    } cases[] = {
        {QStringLiteral("Documents/save.dat"), true},
        {QStringLiteral("Documents/存档/数据.bin"), true},
        {QStringLiteral("Documents/"), true},
        {QStringLiteral("Documents/..hidden"), true},
        {QStringLiteral("Documents/a..b"), true},
        {QString(), false},
        {QStringLiteral("/Documents/save.dat"), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("../x"), false},
        {QStringLiteral("Documents/../../x"), false},
        {QStringLiteral("Documents/.."), false},
        {QStringLiteral("./Documents/a"), false},
        {QStringLiteral("Documents/./a"), false},
        {QStringLiteral("Documents\\save.dat"), false},
        {QStringLiteral("Documents/a\tb"), false},
        {QStringLiteral("Documents/a\x01"), false},
        {QStringLiteral("Documents/a") + QChar(0x7f), false},
        {QStringLiteral("Documents/a") + QChar(0x85) + QStringLiteral("b"), false},
        {QStringLiteral("Documents/a") + QChar(0xd800) + QStringLiteral("b"), false},
        {QStringLiteral("Documents/a") + QChar(0xdc00), false},
        {QStringLiteral("Documents//a"), false},
        {QStringLiteral("C:/a"), false},
        {QStringLiteral("Documents/🎮"), true},
        {QStringLiteral("Documents/"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeSavePath(c.path), c.safe) << c.path.toStdString();
    }
}

// The operations name their own files on the device (temporary files, journals) with a prefix of theirs: an entry
// with a path segment of that prefix could be taken for one of them, and is refused wherever it lies.
TEST(SaveArchiveTest, EntryNamedLikeTheOperationsOwnFilesIsRefused)
{
    struct Case
    {
        const char* name;
        std::vector<QString> paths;
        QString clash; // empty: the table is good
    };
    const Case cases[] = {
        {"a file",
         {QStringLiteral("Documents/save.dat"), QStringLiteral("Documents/.corvane-1a2b3c4d-0000")},
         QStringLiteral("Documents/.corvane-1a2b3c4d-0000")},
        {"the journal at the top",
         {QStringLiteral(".corvane-journal"), QStringLiteral("x")},
         QStringLiteral(".corvane-journal")},
        {"a folder on the way",
         {QStringLiteral("Documents/.corvane-x/a.dat")},
         QStringLiteral("Documents/.corvane-x/a.dat")},
        {"a folder entry", {QStringLiteral("Documents/.corvane-/")}, QStringLiteral("Documents/.corvane-/")},
        {"not at the start", {QStringLiteral("Documents/a.corvane-part"), QStringLiteral("Documents/x.corvane-1")}, {}},
        {"another prefix", {QStringLiteral("Documents/.corvane"), QStringLiteral("Documents/.Corvane-x")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<QString, QByteArray>> entries;
        for (const QString& path : c.paths) {
            entries.emplace_back(path, path.endsWith(u'/') ? QByteArray() : QByteArray("x"));
        }
        const QByteArray archive = MakeArchive(entries);
        TableCheck check = TableCheck::Good;
        std::unique_ptr<CJson> table(
            ReadCheckedTable(reinterpret_cast<const unsigned char*>(archive.constData()), archive.size(), check));
        if (c.clash.isEmpty()) {
            EXPECT_TRUE(table);
            EXPECT_EQ(check, TableCheck::Good);
        } else {
            EXPECT_FALSE(table);
            EXPECT_EQ(check, TableCheck::TemporaryNameClash);
        }
        CJson listed;
        for (const QString& path : c.paths) {
            listed.AddChild(QStringLiteral("PATCH"), path);
        }
        EXPECT_EQ(FindTemporaryNameClash(&listed), c.clash);
    }
}

TEST(SaveArchiveTest, ReadCheckedTableRefusesWhatMustNotBeApplied)
{
    TableCheck check = TableCheck::Good;
    // The folder entry counts as a child of its own, so two children are expected below.
    const QByteArray good = MakeArchive({{QStringLiteral("Documents/"), {}}, {QStringLiteral("Documents/a"), "a"}});
    std::unique_ptr<CJson> table(
        ReadCheckedTable(reinterpret_cast<const unsigned char*>(good.constData()), good.size(), check));
    ASSERT_TRUE(table);
    EXPECT_EQ(check, TableCheck::Good);
    EXPECT_EQ(table->GetChildCount(), 2);

    const QByteArray zeros(4096, '\0'); // a download that never arrived
    EXPECT_EQ(ReadCheckedTable(reinterpret_cast<const unsigned char*>(zeros.constData()), zeros.size(), check),
              nullptr);
    EXPECT_EQ(check, TableCheck::NotAnArchive);

    // A zip end record without a comment takes 22 bytes, so cutting 30 removes it and the tail of
    // the central directory. Which failure is reported is left open; it just must not be Good.
    const QByteArray cut = good.left(good.size() - 30); // end record cut off
    EXPECT_EQ(ReadCheckedTable(reinterpret_cast<const unsigned char*>(cut.constData()), cut.size(), check), nullptr);
    EXPECT_NE(check, TableCheck::Good);

    QByteArray corrupt = MakeArchive({{QStringLiteral("Documents/a"), QByteArray(2000, 'x')}});
    // A local header is 30 bytes and the name "Documents/a" 11, so without an extra field the data
    // starts at offset 41 and byte 45 is its fifth. XOR with a non-zero mask is sure to change the
    // byte.
    corrupt[45] = static_cast<char>(corrupt[45] ^ 0x55); // inside the first entry's compressed data
    EXPECT_EQ(ReadCheckedTable(reinterpret_cast<const unsigned char*>(corrupt.constData()), corrupt.size(), check),
              nullptr);
    EXPECT_EQ(check, TableCheck::Damaged);

    for (const char* path : {"../outside", "/etc/passwd", "Documents\\a", "Documents/a\x02"}) {
        // A good entry comes first, so this also shows that one bad path refuses the whole table
        // and not just its own entry.
        const QByteArray unsafe = MakeArchive({{QStringLiteral("Documents/ok"), "1"}, {QString::fromUtf8(path), "x"}});
        EXPECT_EQ(ReadCheckedTable(reinterpret_cast<const unsigned char*>(unsafe.constData()), unsafe.size(), check),
                  nullptr)
            << path;
        EXPECT_EQ(check, TableCheck::UnsafePath) << path;
    }
}

// Install goes by the first three bytes, restore by the whole content, and both are
// case-sensitive. "del" followed by a null byte has length 4, so it begins with the marker but is
// not exactly it; a C string comparison would miss that difference.
TEST(SaveArchiveTest, DeletionMarkerRules)
{
    const struct
    {
        QByteArray content;
        bool install; // begins with "del"
        bool restore; // exactly "del"
    } cases[] = {
        {"del", true, true},
        {"delete me", true, false},
        {QByteArray("del\0", 4), true, false},
        {"de", false, false},
        {"Del", false, false},
        {"", false, false},
        {"xdel", false, false},
    };
    for (const auto& c : cases) {
        CJson entry(QStringLiteral("PATCH"), QStringLiteral("Documents/a"));
        // One zeroed byte more than the content keeps the allocation non-empty and terminated even
        // for "".
        auto* bytes = new unsigned char[static_cast<std::size_t>(c.content.size()) + 1]();
        std::memcpy(bytes, c.content.constData(), static_cast<std::size_t>(c.content.size()));
        // The length leaves out the extra byte: "del" is passed as 3 although 4 bytes were
        // allocated. Passing 4 would turn it into the null-byte case above.
        entry.SetBytes(bytes, static_cast<int>(c.content.size()));
        EXPECT_EQ(BeginsWithDeletionMarker(&entry), c.install) << c.content.toStdString();
        EXPECT_EQ(IsExactDeletionMarker(&entry), c.restore) << c.content.toStdString();
    }
    CJson marker(QStringLiteral("PATCH"), QStringLiteral("Documents/a"));
    // A freshly made marker has to meet the stricter of the two rules, so that both recognise it.
    marker.SetBytes(NewDeletionMarker(), 3);
    EXPECT_TRUE(IsExactDeletionMarker(&marker));
}

TEST(SaveArchiveTest, NamesOnTheDevice)
{
    EXPECT_EQ(DeviceBackupPath(QStringLiteral("com.example.游戏")), "/com.example.游戏");
    // A temporary name has one length whatever the file is called, in the file's own folder.
    EXPECT_EQ(TemporaryDevicePath("Documents/save.dat", "1a2b3c4d", 0), "Documents/.corvane-1a2b3c4d-0000");
    EXPECT_EQ(TemporaryDevicePath("/com.example.game", "1a2b3c4d", 17), "/.corvane-1a2b3c4d-0011");
    EXPECT_EQ(TemporaryDevicePath("top", "00000000", 65535), ".corvane-00000000-ffff");
    EXPECT_EQ(TemporaryDevicePath("Documents/" + std::string(255, 'n'), "1a2b3c4d", 1).size(),
              std::string("Documents/.corvane-1a2b3c4d-0001").size());
    const std::string run = NewRunIdentifier();
    EXPECT_EQ(run.size(), 8u);
    EXPECT_NE(run, NewRunIdentifier()) << "each run names its files apart";
    EXPECT_NE(MediaJournalPlace(QStringLiteral("com.example.a")).pending,
              MediaJournalPlace(QStringLiteral("com.example.b")).pending);
}

// The journal reads back only whole: a copy cut short anywhere is not taken for one.
TEST(SaveArchiveTest, AJournalIsReadBackOnlyWhole)
{
    ChangeJournal journal;
    journal.run = "1a2b3c4d";
    journal.puts = {{"Documents/.corvane-1a2b3c4d-0000", "Documents/存档 1.dat"}, {".corvane-1a2b3c4d-0001", "top"}};
    journal.removals = {"Documents/gone.dat"};
    const std::string text = journal.Text();
    ChangeJournal back;
    ASSERT_TRUE(ChangeJournal::Parse(text, back));
    EXPECT_EQ(back.run, journal.run);
    ASSERT_EQ(back.puts.size(), 2u);
    EXPECT_EQ(back.puts[0].temporary, journal.puts[0].temporary);
    EXPECT_EQ(back.puts[0].target, journal.puts[0].target);
    EXPECT_EQ(back.removals, journal.removals);
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_FALSE(ChangeJournal::Parse(text.substr(0, cut), back)) << "cut at " << cut;
    }
    EXPECT_FALSE(ChangeJournal::Parse(text + "remove x\n", back)) << "a line after the end";
}

TEST(SaveArchiveTest, FailureTextsSayWhatHappenedAndWhatToDo)
{
    const QString install = FailureText(SaveOperation::Install, SaveFailure::FilesNotDone, 3);
    EXPECT_TRUE(install.startsWith(QStringLiteral("安装失败"))) << install.toStdString();
    EXPECT_TRUE(install.contains(QStringLiteral("存档未改动"))) << install.toStdString();
    const QString pending = FailureText(SaveOperation::Install, SaveFailure::FinishPending);
    EXPECT_TRUE(pending.startsWith(QStringLiteral("安装未完成"))) << pending.toStdString();
    EXPECT_TRUE(pending.contains(QStringLiteral("会先完成"))) << pending.toStdString();
    EXPECT_TRUE(install.contains(QStringLiteral("3个文件"))) << install.toStdString();
    EXPECT_TRUE(install.contains(QStringLiteral("重新连接设备"))) << install.toStdString();

    const QString backup = FailureText(SaveOperation::Backup, SaveFailure::UploadFailed);
    EXPECT_TRUE(backup.startsWith(QStringLiteral("备份失败"))) << backup.toStdString();
    EXPECT_TRUE(backup.contains(QStringLiteral("原有备份未改动"))) << backup.toStdString();

    const QString full = FailureText(SaveOperation::Restore, SaveFailure::NoSpace, 2);
    EXPECT_TRUE(full.contains(QStringLiteral("空间不足"))) << full.toStdString();

    const QString silent = FailureText(SaveOperation::Backup, SaveFailure::NoResponse, 4);
    EXPECT_TRUE(silent.contains(QStringLiteral("设备没有响应"))) << silent.toStdString();
    EXPECT_TRUE(silent.contains(QStringLiteral("4个文件未能读取"))) << silent.toStdString();
    EXPECT_TRUE(silent.contains(QStringLiteral("原有备份未改动"))) << silent.toStdString();

    // Nothing done at all: the text says nothing changed.
    const QString unanswered = FailureText(SaveOperation::Restore, SaveFailure::NoResponse);
    EXPECT_TRUE(unanswered.contains(QStringLiteral("设备没有响应"))) << unanswered.toStdString();
    EXPECT_TRUE(unanswered.contains(QStringLiteral("存档未改动"))) << unanswered.toStdString();
    EXPECT_FALSE(unanswered.contains(QStringLiteral("文件"))) << unanswered.toStdString();

    // A refusal: what to do instead of reconnecting.
    const QString refused = FailureText(SaveOperation::Backup, SaveFailure::Refused, 2);
    EXPECT_TRUE(refused.contains(QStringLiteral("2个文件被设备拒绝读取"))) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("原有备份未改动"))) << refused.toStdString();
    EXPECT_FALSE(refused.contains(QStringLiteral("重新连接"))) << refused.toStdString();

    const QString damaged = FailureText(SaveOperation::Restore, SaveFailure::BackupDamaged);
    EXPECT_TRUE(damaged.contains(QStringLiteral("存档未改动"))) << damaged.toStdString();

    // No failure text reads like a success text.
    for (SaveOperation op : {SaveOperation::Install, SaveOperation::Backup, SaveOperation::Restore}) {
        for (SaveFailure failure : {SaveFailure::ConnectionLost,
                                    SaveFailure::FilesNotDone,
                                    SaveFailure::NoResponse,
                                    SaveFailure::NoSpace,
                                    SaveFailure::UploadFailed,
                                    SaveFailure::DownloadFailed,
                                    SaveFailure::BackupDamaged,
                                    SaveFailure::ArchiveNotBuilt,
                                    SaveFailure::Refused}) {
            const QString text = FailureText(op, failure, 1);
            EXPECT_FALSE(text.contains(QStringLiteral("成功"))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("失败")) || text.contains(QStringLiteral("未完成")))
                << text.toStdString();
        }
    }
}

} // namespace
