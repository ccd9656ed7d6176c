#include "modules.h"

#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// The folder of the running program, from the kernel: nothing the caller sets moves it.
std::string programFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string file(path, std::size_t(n));
    return file.substr(0, file.rfind('/'));
}

// Installed, the modules are in MORVANE_MODULE_DIR relative to the program; in the build
// tree they are beside it.
void *load(const char *name, std::string *error)
{
    const std::string folder = programFolder();
    for (const std::string &dir : {folder + "/" MORVANE_MODULE_DIR, folder}) {
        const std::string path = dir + "/" + name + ".so";
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        if (void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return handle;
        *error = ::dlerror();
        return nullptr;
    }
    *error = std::string(name) + ".so is in neither " + folder + "/" MORVANE_MODULE_DIR " nor " + folder;
    return nullptr;
}

} // namespace

void *moduleEntry(const char *name, const char *entry, std::string *error)
{
    void *handle = load(name, error);
    if (!handle)
        return nullptr;
    void *symbol = ::dlsym(handle, entry);
    if (!symbol)
        *error = ::dlerror();
    return symbol;
}

int runModule(const char *name, const char *entry, int argc, char **argv)
{
    std::string error;
    auto *run = reinterpret_cast<ModeEntry>(moduleEntry(name, entry, &error));
    if (!run) {
        std::fprintf(stderr, "morvane: %s\n", error.c_str());
        return 1;
    }
    return run(argc, argv);
}
