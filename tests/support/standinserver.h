#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The stand-in server as a child process, bound to 127.0.0.1 on a port the system
// picks, for a test or a benchmark. Stopped when destroyed. Needs no event loop.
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
    // Starts with a scenario file whose top-level keys `changes` adds or replaces.
    bool startWithChanges(const QString &scenario, const QJsonObject &changes, QString *error = nullptr);
    void stop();
    // Moves a scenario with "phases" to its next phase (SIGUSR1) and waits until the
    // stand-in reports it; returns the phase now current, -1 when none was reported.
    int nextPhase();

    // The stand-in executable to run; the build's own by default.
    void setProgram(const QString &path) { m_program = path; }
    // Whether the stand-in keeps its --log (on by default; log() reads it).
    void setLogged(bool logged) { m_logged = logged; }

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
    QString m_program = QStringLiteral(MORVANE_STANDIN_PATH);
    bool m_logged = true;
    int m_port = 0;
    QByteArray m_stderr;
};
