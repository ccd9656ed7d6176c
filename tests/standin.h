#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A stand-in server run as a child process for one test, bound to 127.0.0.1 on a port
// the system picks. Stopped when destroyed.
class StandinServer
{
public:
    StandinServer() = default;
    ~StandinServer();
    StandinServer(const StandinServer &) = delete;
    StandinServer &operator=(const StandinServer &) = delete;

    // Starts with a scenario file (a path, or a name under tests/data), or with the
    // built-in demo when `scenario` is "--demo". Returns false and fills `error` when
    // it does not come up.
    bool start(const QString &scenario, QString *error = nullptr);
    // Starts with a scenario given as JSON text.
    bool startWithJson(const QByteArray &json, QString *error = nullptr);
    void stop();

    [[nodiscard]] int port() const { return m_port; }
    // "127.0.0.1:PORT", an address the tool accepts.
    [[nodiscard]] QString address() const;
    // The JSON lines the stand-in logged so far (logins and batches).
    [[nodiscard]] QByteArray log() const;
    [[nodiscard]] QString logPath() const;
    // What the stand-in wrote to stderr so far.
    [[nodiscard]] QByteArray standardError();

    [[nodiscard]] static QString dataPath(const QString &name);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QByteArray m_stderr;
};
