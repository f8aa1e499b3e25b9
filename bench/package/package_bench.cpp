// Save package benchmarks.
//
// LoadCopy: a copy of the program carrying a 200 MiB / 10,000-entry package is loaded the way start-up does it
// (LoadSavePackage on the file: locate the package, read every entry into the table). MinizipOnly inflates the
// same package with minizip alone, reading from the same file and keeping nothing. The ratio of the two and the
// load's peak memory next to the package's uncompressed size are printed at the end, and the first load on its
// own: it is the only one whose table goes into memory the process never used before, as at start-up (the
// kernel clears every page it hands out; later loads mostly get back the pages the one before let go of).
// TablePass: one full pass over a file table by index (GetChild(i) for every i), at 10k and 100k entries.
//
// The copy is generated in a temporary folder at start (random-ish data, deflated at the fastest level) and
// removed at the end.
#include "package/ByteSource.h"
#include "package/SavePackage.h"
#include "json/CJson.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <string>
#include <vector>

namespace {

constexpr qint64 kPackageBytes = 200LL * 1024 * 1024;
constexpr int kEntries = 10000;

QTemporaryDir* g_dir = nullptr;
QString g_copy;
qint64 g_uncompressed = 0;
double g_loadSeconds = 0;
double g_firstLoadSeconds = 0;
double g_minizipSeconds = 0;
// The same on the thread's CPU clock (user and kernel time of the loading thread): on a machine that other work
// keeps busy, wall time mostly measures waiting for a core.
double g_loadCpuSeconds = 0;
double g_firstLoadCpuSeconds = 0;
double g_minizipCpuSeconds = 0;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
double g_peakBytes = 0;

// Random-ish bytes that deflate cannot shrink much, made cheaply (xorshift).
void fill(std::vector<unsigned char>& buffer, quint64& state)
{
    for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer.data() + i, &state, 8);
    }
}

bool makeCopy()
{
    g_dir = new QTemporaryDir();
    if (!g_dir->isValid()) {
        return false;
    }
    const QByteArray packagePath = QFile::encodeName(g_dir->filePath(QStringLiteral("package.zip")));
    zipFile zip = zipOpen64(packagePath.constData(), APPEND_STATUS_CREATE);
    if (!zip) {
        return false;
    }
    const qint64 entrySize = kPackageBytes / kEntries;
    std::vector<unsigned char> data(static_cast<size_t>(entrySize));
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kEntries; ++i) {
        fill(data, state);
        const std::string name = "Documents/" + std::to_string(i / 100) + "/save" + std::to_string(i) + ".dat";
        zip_fileinfo zi{};
        zipOpenNewFileInZip4_64(zip,
                                name.c_str(),
                                &zi,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                Z_DEFLATED,
                                Z_BEST_SPEED,
                                0,
                                -MAX_WBITS,
                                DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY,
                                nullptr,
                                0,
                                0x031E,
                                0x800,
                                0);
        zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
        zipCloseFileInZip(zip);
        g_uncompressed += entrySize;
    }
    zipClose(zip, nullptr);

    // The copy: a program image holding the marker texts, "<zip>", the package, "<endzip>".
    g_copy = g_dir->filePath(QStringLiteral("copy"));
    QFile out(g_copy);
    QFile in(QString::fromUtf8(packagePath));
    if (!out.open(QIODevice::WriteOnly) || !in.open(QIODevice::ReadOnly)) {
        return false;
    }
    out.write(QByteArray(1 << 20, 'I') + "<zip> <endzip>" + QByteArray(1 << 16, 'I'));
    out.write("<zip>");
    while (!in.atEnd()) {
        out.write(in.read(1 << 20));
    }
    out.write("<endzip>");
    in.close();
    in.remove();
    return out.error() == QFileDevice::NoError;
}

qint64 statusValue(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stoll(line.substr(std::strlen(key))) * 1024;
        }
    }
    return -1;
}

void BM_LoadCopy(benchmark::State& state)
{
    double seconds = 0;
    double cpuSeconds = 0;
    double peak = 0;
    for (auto _ : state) {
        // Reset the peak resident size, so VmHWM shows this load's peak.
        {
            std::ofstream("/proc/self/clear_refs") << "5";
        }
        const qint64 before = statusValue("VmRSS:");
        const double cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<CJson> table(LoadSavePackage(g_copy));
        const auto stop = std::chrono::steady_clock::now();
        const double cpu = threadCpuSeconds() - cpuStart;
        if (g_firstLoadCpuSeconds == 0) {
            g_firstLoadCpuSeconds = cpu;
        }
        cpuSeconds += cpu;
        peak = std::max(peak, static_cast<double>(statusValue("VmHWM:") - before));
        const double once = std::chrono::duration<double>(stop - start).count();
        if (g_firstLoadSeconds == 0) {
            g_firstLoadSeconds = once;
        }
        seconds += once;
        if (!table || table->GetChildCount() != kEntries) {
            state.SkipWithError("the package did not load");
            return;
        }
    }
    g_loadSeconds = seconds / static_cast<double>(state.iterations());
    g_loadCpuSeconds = cpuSeconds / static_cast<double>(state.iterations());
    g_peakBytes = peak;
    state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
    state.counters["uncompressed_MiB"] = static_cast<double>(g_uncompressed) / (1024.0 * 1024.0);
    state.counters["peak_ratio"] = peak / static_cast<double>(g_uncompressed);
    state.SetBytesProcessed(state.iterations() * g_uncompressed);
}

// Locating the package alone: a forward pass over the copy for its end marker, checked against the archive.
void BM_Locate(benchmark::State& state)
{
    for (auto _ : state) {
        CFileSource copy(g_copy);
        qint64 begin = 0;
        qint64 end = 0;
        if (!LocateSavePackage(copy, begin, end)) {
            state.SkipWithError("no package found");
            return;
        }
        benchmark::DoNotOptimize(end);
    }
}

void BM_MinizipOnly(benchmark::State& state)
{
    const QByteArray path = QFile::encodeName(g_copy);
    std::vector<unsigned char> buffer(1 << 20);
    double seconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const double cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // minizip finds the archive inside the copy by itself (it allows data in front of an archive).
        unzFile zip = unzOpen64(path.constData());
        qint64 total = 0;
        for (int rc = zip ? unzGoToFirstFile(zip) : UNZ_BADZIPFILE; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
            unzOpenCurrentFile(zip);
            int n = 0;
            while ((n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
                total += n;
            }
            unzCloseCurrentFile(zip);
        }
        if (zip) {
            unzClose(zip);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds += threadCpuSeconds() - cpuStart;
        if (total != g_uncompressed) {
            state.SkipWithError("minizip did not inflate the whole package");
            return;
        }
    }
    g_minizipSeconds = seconds / static_cast<double>(state.iterations());
    g_minizipCpuSeconds = cpuSeconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * g_uncompressed);
}

void BM_TablePass(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    CJson table;
    for (int i = 0; i < count; ++i) {
        CJson* entry = table.AddChild(QStringLiteral("PATCH"), QStringLiteral("Documents/save%1.dat").arg(i));
        entry->SetBytes(new unsigned char[17]{}, 16);
    }
    for (auto _ : state) {
        qint64 sum = 0;
        for (int i = 0; i < table.GetChildCount(); ++i) {
            const CJson* entry = table.GetChild(i);
            sum += entry->byteCount + entry->bytes[0] + entry->value.size();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_LoadCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Locate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MinizipOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// 1M entries as well: the cost per entry rises from 10k to 100k as the table outgrows the caches, then stays flat.
BENCHMARK(BM_TablePass)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::fprintf(stderr, "generating a %lld MiB / %d-entry package...\n", kPackageBytes >> 20, kEntries);
    const bool made = makeCopy();
    if (made) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "could not generate the package\n");
    }
    if (g_loadSeconds > 0 && g_minizipSeconds > 0) {
        std::printf("load / minizip-only time: %.3f s / %.3f s = %.2f\n",
                    g_loadSeconds,
                    g_minizipSeconds,
                    g_loadSeconds / g_minizipSeconds);
    }
    if (g_firstLoadSeconds > 0 && g_minizipSeconds > 0) {
        std::printf("first load (fresh memory) / minizip-only time: %.3f s / %.3f s = %.2f\n",
                    g_firstLoadSeconds,
                    g_minizipSeconds,
                    g_firstLoadSeconds / g_minizipSeconds);
    }
    if (g_loadCpuSeconds > 0 && g_minizipCpuSeconds > 0) {
        std::printf("load / minizip-only CPU time: %.3f s / %.3f s = %.2f\n",
                    g_loadCpuSeconds,
                    g_minizipCpuSeconds,
                    g_loadCpuSeconds / g_minizipCpuSeconds);
        std::printf("first load (fresh memory) / minizip-only CPU time: %.3f s / %.3f s = %.2f\n",
                    g_firstLoadCpuSeconds,
                    g_minizipCpuSeconds,
                    g_firstLoadCpuSeconds / g_minizipCpuSeconds);
    }
    if (g_peakBytes > 0) {
        std::printf("load peak memory / uncompressed package: %.1f MiB / %.1f MiB = %.3f\n",
                    g_peakBytes / (1024.0 * 1024.0),
                    static_cast<double>(g_uncompressed) / (1024.0 * 1024.0),
                    g_peakBytes / static_cast<double>(g_uncompressed));
    }
    delete g_dir; // removes the generated files
    benchmark::Shutdown();
    return made ? 0 : 1;
}
