// corvane: a game copy's program. With an operation on its command line it runs that operation in the terminal;
// otherwise it opens its window.
#include "app/CTarrowApp.h"

#ifdef CORVANE_HAVE_OPS_COMMAND_LINE
#include "ops/CommandLine.h"
#endif

int main(int argc, char** argv)
{
#ifdef CORVANE_HAVE_OPS_COMMAND_LINE
    // The command line comes first, before anything that needs a display.
    if (IsOperationCommandLine(argc, argv)) {
        return RunOperationCommandLine(argc, argv);
    }
#endif
    CTarrowApp app(argc, argv);
    return app.InitInstance();
}
