#include "stopsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &c, 1);
}

} // namespace

void quitOnStopSignals()
{
    if (stopPipe[0] >= 0 || ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char c;
        while (::read(stopPipe[0], &c, 1) > 0) {
        }
        // quit() before the application's exec() has begun does nothing: asked again
        // until it takes.
        QCoreApplication::quit();
        auto *again = new QTimer(QCoreApplication::instance());
        QObject::connect(again, &QTimer::timeout, again, [] { QCoreApplication::quit(); });
        again->start(100);
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
