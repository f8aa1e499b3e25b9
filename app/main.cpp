// corvane: a game copy's program. With an operation on its command line it runs that operation in the terminal;
// otherwise it opens its window. Given a copy's path first ("corvane COPY [options]", as a file manager opens a
// downloaded copy), it runs on that copy's save package as if it were that copy, without running the copy.
#include "app/CTarrowApp.h"

#include "cli/CommandLine.h"
#include "package/SavePackage.h"

#include <QFileInfo>
#include <QString>

#include <vector>

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    if (args.size() > 1 && args[1][0] != '-') {
        SetPackageSource(QFileInfo(QString::fromLocal8Bit(args[1])).absoluteFilePath());
        args.erase(args.begin() + 1);
    }
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    // The command line comes first, before anything that needs a display.
    if (IsOperationCommandLine(count, args.data())) {
        return RunOperationCommandLine(count, args.data());
    }
    CTarrowApp app(count, args.data());
    return app.InitInstance();
}
