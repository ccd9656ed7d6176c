#include "modules.h"
#include "version.h"

#include <cstdio>
#include <cstring>

namespace {

bool hasArgument(int argc, char **argv, const char *argument)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], argument) == 0)
            return true;
    return false;
}

// Any option asks for a mode without a window (an unknown one too: the command line
// reports it).
bool isCommandLineMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return true;
    return false;
}

} // namespace

// The switch between the modes: it links neither Qt nor the data layer, and loads the
// module of the mode asked for (modules.h), so that a mode maps only the libraries it
// uses and --version none.
int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(MORVANE_VERSION);
        return 0;
    }
    // A desktop notification of the recorder, clicked: the history window at its incident.
    if ((argc == 3 && std::strcmp(argv[1], "--show-incident") == 0) || !isCommandLineMode(argc, argv))
        return runModule("morvane-window", MORVANE_WINDOW_ENTRY, argc, argv);
    if (hasArgument(argc, argv, "--record"))
        return runModule("morvane-record", MORVANE_RECORD_ENTRY, argc, argv);
    if (hasArgument(argc, argv, "--history") || hasArgument(argc, argv, "--team-sql"))
        return runModule("morvane-history", MORVANE_HISTORY_ENTRY, argc, argv);
    return runModule("morvane-cli", MORVANE_CLI_ENTRY, argc, argv);
}
