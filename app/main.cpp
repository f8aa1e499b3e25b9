// corvane: a game copy's program. With an operation on its command line it runs that operation in the terminal;
// otherwise it opens its window.
#include "app/CTarrowApp.h"

#include "cli/CommandLine.h"

int main(int argc, char** argv)
{
    // The command line comes first, before anything that needs a display.
    if (IsOperationCommandLine(argc, argv)) {
        return RunOperationCommandLine(argc, argv);
    }
    CTarrowApp app(argc, argv);
    return app.InitInstance();
}
