#include "phasecontrol.h"

#include "catalogue.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace standin {

namespace {

int phasePipe[2] = {-1, -1};

void onPhaseSignal(int)
{
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(phasePipe[1], &c, 1);
}

} // namespace

void startPhaseControl(Catalogue &catalogue, int seconds)
{
    if (::pipe2(phasePipe, O_CLOEXEC) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onPhaseSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    std::thread([&catalogue, seconds] {
        for (;;) {
            pollfd p{phasePipe[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, seconds > 0 ? seconds * 1000 : -1);
            if (ready < 0)
                continue;
            if (ready > 0) {
                char c;
                if (::read(phasePipe[0], &c, 1) <= 0)
                    return;
            }
            const int phase = catalogue.advancePhase();
            std::printf("phase %d\n", phase);
            std::fflush(stdout);
        }
    }).detach();
}

} // namespace standin
