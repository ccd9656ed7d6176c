#include "passwordcommands.h"

#include "settings.h"

#include <cstdio>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// One line from stdin without its line break; nullopt at the end of input. On a
// terminal the typing is not echoed.
std::optional<QString> readSecretLine(const char *prompt)
{
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        line.push_back(char(c));
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    else
        std::fputc('\n', stderr);
    if (c == EOF && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromLocal8Bit(line.data(), qsizetype(line.size()));
}

int fail(const QString &message)
{
    std::fprintf(stderr, "morvane: %s\n", message.toLocal8Bit().constData());
    return 1;
}

} // namespace

int setPasswordCommand(const QString &user)
{
    const PasswordStore &store = Settings::passwordStore();
    if (!store.store)
        return fail(QStringLiteral("no system keyring in this build"));
    const QByteArray prompt = QStringLiteral("Password for %1: ").arg(user).toLocal8Bit();
    const std::optional<QString> first = readSecretLine(prompt.constData());
    if (!first || first->isEmpty())
        return fail(QStringLiteral("no password given; nothing stored"));
    const std::optional<QString> second = readSecretLine("Again: ");
    if (!second || *second != *first)
        return fail(QStringLiteral("the two entries differ; nothing stored"));
    const QString error = store.store(user, *first);
    if (!error.isEmpty())
        return fail(error);
    std::fprintf(stderr, "Stored the password for %s in the system keyring.\n", user.toLocal8Bit().constData());
    return 0;
}

int forgetPasswordCommand(const QString &user)
{
    const PasswordStore &store = Settings::passwordStore();
    if (!store.remove)
        return fail(QStringLiteral("no system keyring in this build"));
    bool found = false;
    const QString error = store.remove(user, &found);
    if (!error.isEmpty())
        return fail(error);
    std::fprintf(stderr, found ? "Removed the password for %s from the system keyring.\n"
                               : "The system keyring held no password for %s.\n",
                 user.toLocal8Bit().constData());
    return 0;
}
