// corvane-pack: writes a game copy (program bytes, "<zip>", save package, "<endzip>") and lists copies.
#include "ops/SaveArchive.h"
#include "package/ByteSource.h"
#include "package/FileRoutines.h"
#include "package/SaveLimits.h"
#include "package/SavePackage.h"
#include "package/SavePath.h"
#include "package/TextCodec.h"
#include "package/ZipOprate.h"
#include "tools/pack/ElfDebugInfo.h"
#include "json/CJson.h"

#include <QByteArrayView>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

// These are the process exit statuses. Functions that can refuse return them directly, and main
// passes them on.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

const char kHelp[] =
    "Usage:\n"
    "  corvane-pack --program PATH --config AreaMsg.json --icon FILE --save DIR|ZIP -o OUT [--replace]\n"
    "  corvane-pack --list COPY\n"
    "  corvane-pack --help | --version\n"
    "\n"
    "Makes a game copy: the program's bytes, then \"<zip>\", a ZIP package holding the entries below, then\n"
    "\"<endzip>\". The copy is written to OUT, exactly that name, with the program's permissions and made\n"
    "executable. Ship copies named NAME.corvane: where the corvane package is installed, a double click on a\n"
    "downloaded NAME.corvane opens it with /usr/bin/corvane (no chmod, and the downloaded file is not run);\n"
    "elsewhere players can still make it executable and run it as a program of its own.\n"
    "The copy players download should carry the stripped program (the installed /usr/bin/corvane, or the\n"
    "program after `strip`): given a program with debugging information, corvane-pack warns and goes on.\n"
    "A copy runs on the Debian release whose program it was packed from (its --version ends in +deb12 or\n"
    "+deb13): the libraries differ between releases, so make one copy per release, each from that release's\n"
    "program.\n"
    "\n"
    "  AreaMsg            the configuration file as given (UTF-8 or GBK JSON). It must hold the members\n"
    "                     GAME.NAME, GAME.VERSION, GAME.ICON, GAME.MESSAGE, GAME.TANHKS, GAME.CONTACT,\n"
    "                     GAME.URL.TANHKS, GAME.URL.MORE, GAME.URL.RAIDERS, ZIP and APPNUM.\n"
    "  <GAME.ICON>        the icon picture, stored under the name GAME.ICON gives (PNG, JPEG, ... any picture\n"
    "                     format Qt decodes).\n"
    "  <ZIP>              the save archive, stored under the name ZIP gives. ZIP is also the game's bundle\n"
    "                     identifier on the device (letters, digits, \"-\" and \".\", at least two parts).\n"
    "                     With --save DIR the archive is built from the folder: paths relative to DIR with \"/\"\n"
    "                     separators, folder entries included, sorted by path. With --save ZIP that archive is\n"
    "                     stored unchanged. A path the program would refuse is refused here, with the path\n"
    "                     and why: absolute, a drive letter, a \".\", \"..\" or empty segment, a backslash, a\n"
    "                     control character (tab, newline, DEL, U+0085 ...); so are a name in DIR that is not\n"
    "                     UTF-8 and symbolic links inside DIR.\n"
    "\n"
    "Options:\n"
    "  --program PATH     the corvane program to copy\n"
    "  --config FILE      the AreaMsg JSON file\n"
    "  --icon FILE        the icon picture\n"
    "  --save DIR|ZIP     the save folder or save archive\n"
    "  -o, --output OUT   the copy to write (replaced if it exists), e.g. mygame.corvane\n"
    "  --replace          accept a program that already carries a package and replace that package\n"
    "  --list COPY        print a copy's configuration, package entries and save entries\n"
    "  -h, --help         show this help\n"
    "  --version          show corvane-pack's version\n"
    "\n"
    "Nothing is written when a check fails; the exit status is then 1 (2 for wrong usage). A text member that\n"
    "the program will read differently from a standard JSON reader (it keeps escape sequences such as \\\" as\n"
    "written) is reported as a warning.\n";

// The configuration members a copy needs, as paths of member names from the root.
const char* const kMembers[] = {"GAME.NAME",
                                "GAME.VERSION",
                                "GAME.ICON",
                                "GAME.MESSAGE",
                                "GAME.TANHKS",
                                "GAME.CONTACT",
                                "GAME.URL.TANHKS",
                                "GAME.URL.MORE",
                                "GAME.URL.RAIDERS",
                                "ZIP",
                                "APPNUM"};

void printLine(FILE* out, const QString& text)
{
    // The text is passed as an argument and not as the format, so a percent sign in a path prints
    // as it is.
    std::fprintf(out, "%s\n", ToAnsi(text).constData());
}

// Returns the exit status, so a caller can report the reason and leave in a single return
// statement.
int refuse(const QString& message)
{
    printLine(stderr, QStringLiteral("corvane-pack: ") + message);
    return kExitRefused;
}

// The member at a dotted path, or null.
CJson* member(CJson* config, const QString& path)
{
    CJson* node = config;
    for (const QString& part : path.split(u'.')) {
        // Once a part is missing, node stays null for the remaining parts. "GAME.URL.MORE" without
        // a URL member therefore gives null and never looks for MORE.
        node = node ? node->FindChild(part) : nullptr;
    }
    return node;
}

// The program reads AreaMsg with its own compact-JSON reader, which keeps escape sequences as written. Tells
// the maker about every text member that the program will read differently from a standard JSON reader.
void warnAboutMisreadMembers(const QByteArray& areaMsg, CJson* config)
{
    QString text = ToWide(areaMsg.constData(), areaMsg.size());
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        return;
    }
    for (const char* path : kMembers) {
        QJsonValue value(document.object());
        for (const QString& part : QString::fromLatin1(path).split(u'.')) {
            value = value.toObject().value(part);
        }
        CJson* node = member(config, QString::fromLatin1(path));
        if (value.isString() && node && node->value != value.toString()) {
            printLine(stderr,
                      QStringLiteral("corvane-pack: warning: %1 will read as \"%2\" in the program, not \"%3\" "
                                     "(escape sequences are kept as written)")
                          .arg(QLatin1String(path), node->value, value.toString()));
        }
    }
}

bool readFile(const QString& path, QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError;
}

// A bundle identifier as the device knows them: reverse-DNS parts of letters, digits and "-", joined by ".".
bool isBundleIdentifier(const QString& id)
{
    // The second group must occur at least once: "com.example.game" passes, while "game" has no
    // dot and fails. Empty parts, as in "com..game", fail too.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"));
    return id.size() <= 155 && pattern.match(id).hasMatch();
}

// The program's rule for a save path (package/SavePath.h): a save it would refuse is refused here, naming the path
// and why.
bool checkSavePath(const QString& path, QString& error)
{
    const QString problem = SavePathProblem(path);
    if (problem.isEmpty()) {
        return true;
    }
    error =
        QStringLiteral("the save holds the path %1, which the program refuses: %2").arg(QuotedSavePath(path), problem);
    return false;
}

// The first name under folder (as a path relative to it, bytes that are not UTF-8 written as \xHH) that is not
// UTF-8: the device names files in UTF-8, and such a name cannot be read back as the same file. Empty when none.
QString firstNameNotUtf8(const QString& folder)
{
    namespace fs = std::filesystem;
    std::error_code failed;
    const fs::path root = fs::path(QFile::encodeName(folder).toStdString());
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, failed), end; !failed && it != end;
         it.increment(failed)) {
        const std::string name = it->path().filename().native();
        if (QByteArrayView(name.data(), static_cast<qsizetype>(name.size())).isValidUtf8()) {
            continue;
        }
        const std::string relative = it->path().lexically_relative(root).native();
        QString shown;
        for (std::size_t i = 0; i < relative.size();) {
            // Runs of valid UTF-8 as they are, every other byte as \xHH.
            std::size_t run = relative.size() - i;
            while (run > 0 && !QByteArrayView(relative.data() + i, static_cast<qsizetype>(run)).isValidUtf8()) {
                --run;
            }
            if (run == 0) {
                shown += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(relative[i]), 2, 16, QLatin1Char('0'));
                ++i;
            } else {
                shown += QString::fromUtf8(relative.data() + i, static_cast<qsizetype>(run));
                i += run;
            }
        }
        return shown.isEmpty() ? QStringLiteral("?") : shown;
    }
    return QString();
}

// Reads the save folder into a file table: folders first in their place, sorted by path.
bool tableFromFolder(const QString& folder, CJson* table, QString& error)
{
    const QString notUtf8 = firstNameNotUtf8(folder);
    if (!notUtf8.isEmpty()) {
        error = QStringLiteral("the save folder holds a name that is not UTF-8, which the device cannot store as it is "
                               "named: %1 (rename it)")
                    .arg(notUtf8);
        return false;
    }
    const QDir root(QFileInfo(folder).absoluteFilePath());
    QStringList paths;
    QDirIterator it(root.absolutePath(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            error = QStringLiteral("the save folder holds a symbolic link, which is not packed: %1").arg(relative);
            return false;
        }
        if (info.isDir()) {
            paths << relative + u'/';
        } else if (info.isFile()) {
            paths << relative;
        } else {
            error =
                QStringLiteral("the save folder holds something that is neither a file nor a folder: %1").arg(relative);
            return false;
        }
    }
    std::sort(paths.begin(), paths.end());
    qint64 total = 0;
    for (const QString& path : paths) {
        if (!checkSavePath(path, error)) {
            return false;
        }
        CJson* entry = table->AddChild(QStringLiteral("PATCH"), path);
        if (path.endsWith(u'/')) {
            entry->SetBytes(new unsigned char[1]{0}, 0);
            continue;
        }
        unsigned char* bytes = nullptr;
        const qint64 length = ReadWholeFile(root.filePath(path), bytes);
        if (length < 0) {
            FreeFileBuffer(bytes, length + 1);
            error = QStringLiteral("cannot read the save file %1").arg(root.filePath(path));
            return false;
        }
        entry->SetBytes(bytes, length);
        total += length;
        if (length > savelimit::kFileBytes) {
            error = QStringLiteral("the save file %1 is larger than %2 MB, the most a save file may hold")
                        .arg(path)
                        .arg(savelimit::Megabytes(savelimit::kFileBytes));
            return false;
        }
        if (total > savelimit::kSaveBytes) {
            error = QStringLiteral("the save is larger than %1 MB, the most a save may hold")
                        .arg(savelimit::Megabytes(savelimit::kSaveBytes));
            return false;
        }
    }
    if (paths.isEmpty()) {
        error = QStringLiteral("the save folder is empty");
        return false;
    }
    return true;
}

bool checkSaveArchive(const QByteArray& archive, QString& error)
{
    // Every entry is extracted and checked, none kept: a listed entry's byteCount is its size.
    CZipOprate zip;
    zip.SetContents(TableContents::ListOnly);
    CArchiveReadStatus status;
    std::unique_ptr<CJson> table(zip.ReadArchive(archive, &status));
    if (!status.opened) {
        error = QStringLiteral("the save is not a ZIP archive");
        return false;
    }
    if (archive.size() > savelimit::kArchiveBytes) {
        error = QStringLiteral("the save archive is larger than %1 MB, the most a save archive may be")
                    .arg(savelimit::Megabytes(savelimit::kArchiveBytes));
        return false;
    }
    if (status.overTotal) {
        error = QStringLiteral("the save holds more than %1 MB, the most a save may hold")
                    .arg(savelimit::Megabytes(savelimit::kSaveBytes));
        return false;
    }
    for (int i = 0; i < table->GetChildCount(); ++i) {
        if (table->GetChild(i)->byteCount > savelimit::kFileBytes) {
            error = QStringLiteral("the save file %1 is larger than %2 MB, the most a save file may hold")
                        .arg(table->GetChild(i)->value)
                        .arg(savelimit::Megabytes(savelimit::kFileBytes));
            return false;
        }
    }
    if (!status.Complete()) {
        error = QStringLiteral("the save archive is damaged: %1 entries cannot be read")
                    .arg(status.broken + status.unreadable);
        return false;
    }
    if (table->GetChildCount() == 0) {
        error = QStringLiteral("the save archive holds no entries");
        return false;
    }
    for (int i = 0; i < table->GetChildCount(); ++i) {
        if (!checkSavePath(table->GetChild(i)->value, error)) {
            return false;
        }
    }
    // The program names its own files on the device (temporary files, journals) with a prefix of its own; an entry
    // named so would be taken for one of them.
    const QString clash = FindTemporaryNameClash(table.get());
    if (!clash.isEmpty()) {
        error = QStringLiteral("the save holds an entry named like the files the program keeps on the device while "
                               "it installs, which the install would lose: %1")
                    .arg(clash);
        return false;
    }
    return true;
}

CJson* addEntry(CJson* table, const QString& path, const QByteArray& bytes)
{
    CJson* entry = table->AddChild(QStringLiteral("PATCH"), path);
    auto* copy = new unsigned char[static_cast<size_t>(bytes.size()) + 1];
    std::copy(bytes.cbegin(), bytes.cend(), copy);
    copy[bytes.size()] = 0;
    entry->SetBytes(copy, bytes.size());
    return entry;
}

// True when the package found in `copy` holds exactly the entries of `expected` (a table with their contents), in
// its order. The copy's entries are checked (sizes, CRCs) and compared a piece at a time: nothing of the copy is held
// whole.
bool packageMatches(CByteSource& copy, qint64 expectedBegin, const CJson* expected)
{
    // The package must be found by its archive structure, right where it was put.
    qint64 begin = 0;
    qint64 end = 0;
    if (!FindPackageArchive(copy, begin, end) || begin != expectedBegin) {
        return false;
    }
    CWindowSource package(copy, begin, end - begin);
    CZipOprate zip;
    zip.SetContents(TableContents::ListOnly);
    std::vector<CArchiveEntryWindow> places;
    zip.SetPlaces(&places);
    CArchiveReadStatus status;
    std::unique_ptr<CJson> table(zip.ReadArchive(package, &status));
    const int count = expected->GetChildCount();
    if (!status.Complete() || table->GetChildCount() != count || places.size() != static_cast<size_t>(count)) {
        return false;
    }
    constexpr qint64 kPiece = qint64{4} * 1024 * 1024;
    std::vector<unsigned char> piece;
    for (int i = 0; i < count; ++i) {
        const CJson* want = expected->GetChild(i);
        const CArchiveEntryWindow& place = places[static_cast<size_t>(i)];
        if (place.entry != table->GetChild(i) || table->GetChild(i)->value != want->value ||
            place.size != want->byteCount) {
            return false;
        }
        if (place.method != 0) {
            // A deflated entry (the small ones) is compared whole.
            piece.resize(static_cast<size_t>(place.size) + 1);
            if (!ReadEntryContent(package, place, piece.data(), place.size) ||
                std::memcmp(piece.data(), want->bytes, static_cast<size_t>(place.size)) != 0) {
                return false;
            }
            continue;
        }
        piece.resize(static_cast<size_t>(std::min(kPiece, std::max<qint64>(place.size, 1))));
        for (qint64 done = 0; done < place.size;) {
            const qint64 n = std::min(place.size - done, static_cast<qint64>(piece.size()));
            if (!package.ReadExact(place.offset + done, piece.data(), n) ||
                std::memcmp(piece.data(), want->bytes + done, static_cast<size_t>(n)) != 0) {
                return false;
            }
            done += n;
        }
    }
    return true;
}

int pack(const QCommandLineParser& args)
{
    for (const char* name : {"program", "config", "icon", "save", "output"}) {
        if (args.value(QString::fromLatin1(name)).isEmpty()) {
            printLine(stderr, QStringLiteral("corvane-pack: --%1 is missing (see --help)").arg(QLatin1String(name)));
            return kExitUsage;
        }
    }
    const QString programPath = args.value(QStringLiteral("program"));
    const QString configPath = args.value(QStringLiteral("config"));
    const QString iconPath = args.value(QStringLiteral("icon"));
    const QString savePath = args.value(QStringLiteral("save"));
    const QString outPath = args.value(QStringLiteral("output"));

    // The configuration.
    QByteArray areaMsg;
    if (!readFile(configPath, areaMsg)) {
        return refuse(QStringLiteral("cannot read the configuration %1").arg(configPath));
    }
    std::unique_ptr<CJson> config(ParseAreaMsg(areaMsg.constData(), areaMsg.size()));
    if (config->GetParseError() != CJson::ParseError::None) {
        return refuse(QStringLiteral("the configuration %1 is not valid JSON").arg(configPath));
    }
    for (const char* path : kMembers) {
        CJson* node = member(config.get(), QString::fromLatin1(path));
        if (!node) {
            return refuse(QStringLiteral("the configuration lacks the member %1").arg(QLatin1String(path)));
        }
        if (node->GetChildCount() != 0) {
            return refuse(QStringLiteral("the configuration member %1 is not a text").arg(QLatin1String(path)));
        }
    }
    warnAboutMisreadMembers(areaMsg, config.get());
    const QString iconName = member(config.get(), QStringLiteral("GAME.ICON"))->value;
    const QString saveName = member(config.get(), QStringLiteral("ZIP"))->value;
    if (!isBundleIdentifier(saveName)) {
        return refuse(QStringLiteral("ZIP \"%1\" is not a usable bundle identifier (letters, digits, \"-\" and "
                                     "\".\", at least two parts, such as com.example.game)")
                          .arg(saveName));
    }
    if (!IsSafeEntryPath(iconName) || iconName.endsWith(u'/') || iconName == QLatin1String("AreaMsg") ||
        iconName == saveName) {
        return refuse(QStringLiteral("GAME.ICON \"%1\" is not a usable entry name (it must be a relative file name "
                                     "other than AreaMsg and the ZIP name)")
                          .arg(iconName));
    }

    // The icon.
    QByteArray icon;
    if (!readFile(iconPath, icon)) {
        return refuse(QStringLiteral("cannot read the icon %1").arg(iconPath));
    }
    if (QImage::fromData(icon).isNull()) {
        return refuse(QStringLiteral("the icon %1 is not a picture that can be decoded").arg(iconPath));
    }

    // The save archive.
    QByteArray save;
    QString error;
    const QFileInfo saveInfo(savePath);
    if (saveInfo.isDir()) {
        std::unique_ptr<CJson> table(new CJson());
        if (!tableFromFolder(savePath, table.get(), error)) {
            return refuse(error);
        }
        CZipOprate zip;
        if (!zip.WriteArchive(table.get(), save)) {
            return refuse(QStringLiteral("cannot build the save archive from %1").arg(savePath));
        }
    } else if (!readFile(savePath, save)) {
        return refuse(QStringLiteral("cannot read the save %1").arg(savePath));
    }
    if (!checkSaveArchive(save, error)) {
        return refuse(error);
    }

    // The program.
    QFileInfo programInfo(programPath);
    if (!programInfo.isFile()) {
        return refuse(QStringLiteral("the program %1 is not a file").arg(programPath));
    }
    QByteArray program;
    if (!readFile(programPath, program) || program.isEmpty()) {
        return refuse(QStringLiteral("cannot read the program %1").arg(programPath));
    }
    if (CarriesDebugInfo(program.constData(), static_cast<std::size_t>(program.size()))) {
        printLine(stderr,
                  QStringLiteral("corvane-pack: warning: the program %1 carries debugging information (a .debug_info "
                                 "section), which makes the copy several times larger than it needs to be; pack "
                                 "the stripped program (strip, or the installed /usr/bin/corvane)")
                      .arg(programPath));
    }
    {
        CMemorySource source(program.constData(), program.size());
        qint64 begin = 0;
        qint64 end = 0;
        // Only a whole archive between the markers counts: marker texts inside the program image do not.
        if (FindPackageArchive(source, begin, end)) {
            if (!args.isSet(QStringLiteral("replace"))) {
                return refuse(
                    QStringLiteral("the program %1 already carries a save package; use --replace to replace it")
                        .arg(programPath));
            }
            program.truncate(begin - static_cast<qint64>(std::strlen(kPackageStartMarker)));
        }
    }

    // The package and the copy. A large save is in memory at most twice at a time: its archive is let go of once the
    // package table holds it, the package's bytes once they are written; the copy is checked as written, on disk.
    std::unique_ptr<CJson> package(new CJson());
    addEntry(package.get(), QStringLiteral("AreaMsg"), areaMsg);
    addEntry(package.get(), iconName, icon);
    addEntry(package.get(), saveName, save);
    save = QByteArray();
    QByteArray packageBytes;
    CZipOprate zip;
    if (!zip.WriteArchive(package.get(), packageBytes)) {
        return refuse(QStringLiteral("cannot build the package"));
    }

    const qint64 packageSize = packageBytes.size();
    const qint64 copySize = program.size() + static_cast<qint64>(std::strlen(kPackageStartMarker)) + packageSize +
                            static_cast<qint64>(std::strlen(kPackageEndMarker));
    QSaveFile out(outPath);
    const auto write = [&out](const char* bytes, qint64 length) { return out.write(bytes, length) == length; };
    const bool written = out.open(QIODevice::WriteOnly) && write(program.constData(), program.size()) &&
                         write(kPackageStartMarker, static_cast<qint64>(std::strlen(kPackageStartMarker))) &&
                         write(packageBytes.constData(), packageBytes.size()) &&
                         write(kPackageEndMarker, static_cast<qint64>(std::strlen(kPackageEndMarker))) && out.flush();
    packageBytes = QByteArray();
    if (!written) {
        out.cancelWriting();
        return refuse(QStringLiteral("cannot write %1").arg(outPath));
    }
    {
        CFileSource source(QStringLiteral("/proc/self/fd/%1").arg(out.handle()));
        if (!source.IsOpen() || !packageMatches(source,
                                                program.size() + static_cast<qint64>(std::strlen(kPackageStartMarker)),
                                                package.get())) {
            out.cancelWriting();
            return refuse(QStringLiteral("the copy does not read back as written; nothing was written"));
        }
    }
    package.reset();
    if (!out.commit()) {
        return refuse(QStringLiteral("cannot write %1").arg(outPath));
    }
    QFile::setPermissions(
        outPath, programInfo.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    printLine(stdout,
              QStringLiteral("wrote %1 (%2 bytes, package %3 bytes)").arg(outPath).arg(copySize).arg(packageSize));
    return kExitOk;
}

void listTable(CJson* table, const QString& indent)
{
    for (int i = 0; i < table->GetChildCount(); ++i) {
        CJson* entry = table->GetChild(i);
        // A damaged entry keeps its row and shows DAMAGED in place of its size, so the listing
        // tells which one is affected.
        const QString size = IsBrokenEntry(entry) ? QStringLiteral("DAMAGED") : QString::number(entry->byteCount);
        printLine(stdout, QStringLiteral("%1%2  %3").arg(indent, size, entry->value));
    }
}

int list(const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        return refuse(QStringLiteral("%1 is not a file").arg(path));
    }
    CPackageHolder holder;
    if (!LoadConfiguration(&holder, path)) {
        if (!holder.m_pPackage) {
            return refuse(QStringLiteral("%1 carries no save package").arg(path));
        }
        return refuse(QStringLiteral("the package of %1 has no readable AreaMsg entry").arg(path));
    }
    printLine(stdout, QStringLiteral("configuration:"));
    for (const char* name : kMembers) {
        CJson* node = member(holder.m_pConfig, QString::fromLatin1(name));
        printLine(
            stdout,
            QStringLiteral("  %1 = %2").arg(QLatin1String(name), node ? node->value : QStringLiteral("(missing)")));
    }
    printLine(stdout, QStringLiteral("package entries:"));
    listTable(holder.m_pPackage, QStringLiteral("  "));
    CJson* zipName = member(holder.m_pConfig, QStringLiteral("ZIP"));
    CJson* save = zipName ? holder.m_pPackage->FindNode(QString(), zipName->value, false) : nullptr;
    const std::shared_ptr<CByteSource> saveBytes = PackageEntrySource(&holder, save);
    if (!save || !saveBytes) {
        printLine(stdout, QStringLiteral("save entries: (the package holds no save archive named by ZIP)"));
        return kExitRefused;
    }
    CZipOprate zip;
    CArchiveReadStatus status;
    zip.SetContents(TableContents::ListOnly);
    std::unique_ptr<CJson> saveTable(zip.ReadArchive(*saveBytes, &status));
    printLine(stdout, QStringLiteral("save entries (%1):").arg(save->value));
    listTable(saveTable.get(), QStringLiteral("  "));
    if (!status.Complete()) {
        printLine(stdout, QStringLiteral("the save archive is damaged"));
        return kExitRefused;
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-pack"));
    QCommandLineParser args;
    args.addOptions({
        {QStringLiteral("program"), QString(), QStringLiteral("PATH")},
        {QStringLiteral("config"), QString(), QStringLiteral("FILE")},
        {QStringLiteral("icon"), QString(), QStringLiteral("FILE")},
        {QStringLiteral("save"), QString(), QStringLiteral("DIR|ZIP")},
        {{QStringLiteral("o"), QStringLiteral("output")}, QString(), QStringLiteral("OUT")},
        {QStringLiteral("replace"), QString()},
        {QStringLiteral("list"), QString(), QStringLiteral("COPY")},
        {{QStringLiteral("h"), QStringLiteral("help")}, QString()},
        {QStringLiteral("version"), QString()},
    });
    if (!args.parse(QCoreApplication::arguments())) {
        printLine(stderr, QStringLiteral("corvane-pack: ") + args.errorText() + QStringLiteral(" (see --help)"));
        return kExitUsage;
    }
    if (args.isSet(QStringLiteral("help"))) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.isSet(QStringLiteral("version"))) {
        std::printf("corvane-pack %s\n", CORVANE_VERSION);
        return kExitOk;
    }
    if (!args.positionalArguments().isEmpty()) {
        printLine(stderr,
                  QStringLiteral("corvane-pack: unexpected argument %1 (see --help)")
                      .arg(args.positionalArguments().constFirst()));
        return kExitUsage;
    }
    if (args.isSet(QStringLiteral("list"))) {
        return list(args.value(QStringLiteral("list")));
    }
    return pack(args);
}
