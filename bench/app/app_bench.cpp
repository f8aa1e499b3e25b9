// Window start-up benchmark: how long a typical copy (the program and a package of a few MB: an icon and a save
// of 200 files) takes from the start of the host's run to its window shown and filled. Each iteration is one
// run of the host as the program makes it (load the package from the copy's file, start the fill, create the
// panel, show it, fill it), ended as soon as the filled window is on screen. The device monitor is left out (it
// returns at once in the program and reports later). The application object is created once, before the
// timing; its own start-up is printed at the end. Runs on the offscreen platform unless one is chosen.
#include "app/CTarrowApp.h"
#include "app/CTarrowDlg.h"
#include "app/CVERDA.h"
#include "app/DialogUnits.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

QTemporaryDir* g_dir = nullptr;
QString g_copy;
qint64 g_copyBytes = 0;
qint64 g_packageBytes = 0;
double g_appSeconds = 0;

bool MakeCopy()
{
    g_dir = new QTemporaryDir();
    const QDir dir(g_dir->path());
    dir.mkpath(QStringLiteral("save/Documents/存档"));
    dir.mkpath(QStringLiteral("save/Library/Preferences"));
    // 200 files of 16 KiB, half of each compressible: about 1.6 MB in the archive.
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200; ++i) {
        QByteArray bytes(16384, 'a');
        for (int j = 0; j < 8192; j += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(bytes.data() + j, &state, 8);
        }
        QFile file(dir.filePath(QStringLiteral("save/Documents/存档/%1.sav").arg(i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            return false;
        }
    }
    QImage icon(256, 256, QImage::Format_RGB32);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            icon.setPixel(x, y, qRgb(x, y, (x * y) & 0xFF));
        }
    }
    icon.save(dir.filePath(QStringLiteral("icon.png")), "PNG");
    QFile config(dir.filePath(QStringLiteral("AreaMsg.json")));
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral(
                     "{\"GAME\":{\"NAME\":\"星辰物语\",\"VERSION\":\"v1.2\",\"ICON\":\"icon.png\",\"MESSAGE\":\"说明\","
                     "\"TANHKS\":\"感谢\",\"CONTACT\":\"联系\",\"URL\":{\"TANHKS\":\"https://example.com/t\","
                     "\"MORE\":\"https://example.com/m\",\"RAIDERS\":\"https://example.com/r\"}},"
                     "\"ZIP\":\"com.example.game\",\"APPNUM\":\"1\"}")
                     .toUtf8());
    config.close();
    g_copy = dir.filePath(QStringLiteral("copy"));
    const int status = QProcess::execute(QStringLiteral(CORVANE_PACK),
                                         {QStringLiteral("--program"),
                                          QStringLiteral(CORVANE_EXE),
                                          QStringLiteral("--config"),
                                          config.fileName(),
                                          QStringLiteral("--icon"),
                                          dir.filePath(QStringLiteral("icon.png")),
                                          QStringLiteral("--save"),
                                          dir.filePath(QStringLiteral("save")),
                                          QStringLiteral("-o"),
                                          g_copy});
    g_copyBytes = QFileInfo(g_copy).size();
    g_packageBytes = g_copyBytes - QFileInfo(QStringLiteral(CORVANE_EXE)).size();
    return status == 0;
}

void BM_CopyShowsItsWindow(benchmark::State& state)
{
    for (auto _ : state) {
        CTarrowDlg host;
        host.SetLoader([](CPackageHolder* h) { return LoadConfiguration(h, g_copy); });
        host.SetDeviceMonitorHooks({nullptr, nullptr, nullptr});
        bool filled = false;
        host.SetPanelSetup([&](CVERDA& panel) {
            QTimer::singleShot(0, &panel, [&] {
                // Shown; now wait for the fill to arrive, then end the run.
                auto* name = qobject_cast<QLabel*>(panel.Control(IDC_NAME));
                QElapsedTimer limit;
                limit.start();
                while (name->text() != QStringLiteral("星辰物语") && limit.elapsed() < 10000) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                }
                filled = name->text() == QStringLiteral("星辰物语");
                panel.reject();
            });
        });
        const int status = host.RunHost();
        if (status != 0 || !filled) {
            state.SkipWithError("the window did not show the filled copy");
            break;
        }
    }
}
BENCHMARK(BM_CopyShowsItsWindow)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QElapsedTimer appClock;
    appClock.start();
    QApplication app(argc, argv);
    InstallChineseTranslation(app);
    QApplication::setFont(DialogFont());
    g_appSeconds = appClock.nsecsElapsed() / 1e9;
    if (!MakeCopy()) {
        std::fprintf(stderr, "app_bench: could not make the copy\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("copy: %.1f MB (package %.2f MB); application object and translation: %.1f ms\n",
                g_copyBytes / 1e6,
                g_packageBytes / 1e6,
                g_appSeconds * 1e3);
    delete g_dir;
    return 0;
}
