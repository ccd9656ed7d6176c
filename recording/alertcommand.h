#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

class QProcess;
class QProcessEnvironment;

// Runs the alert program: `program` started directly (no shell), `input` on its stdin.
// It holds no descriptor of the recorder's but stdin, stdout (/dev/null) and stderr (the
// recorder's), gets a minimal environment without the recorder's secrets and runs in a
// process group of its own. At the time limit every descendant is ended: its group, what
// descends from it, and what it left behind that this process (a child subreaper) was
// given as orphans since the run started, also those that called setsid. An orphan that
// started during two runs is ended at the earlier one's limit. Failures are reported,
// never thrown.
class AlertCommand : public QObject
{
    Q_OBJECT
public:
    static constexpr int timeLimitMs = 10000;

    explicit AlertCommand(const QString &program, QObject *parent = nullptr)
        : QObject(parent), m_program(program)
    {
    }
    ~AlertCommand() override;

    void setTimeLimit(int milliseconds) { m_timeLimitMs = milliseconds; }
    void run(const QByteArray &input);
    // Runs that still have a process and are within their time limit.
    [[nodiscard]] int running() const { return m_running; }

    // What the program's environment keeps of `from`: where to find programs, the
    // user's home, language, time zone and desktop session; nothing of the tool's own.
    [[nodiscard]] static QProcessEnvironment childEnvironment(const QProcessEnvironment &from);

signals:
    void failed(const QString &text);
    void finished();

private:
    // What of `run` is still running besides its leader.
    [[nodiscard]] QVector<qint64> escapees(const QProcess *run) const;
    // Ends `run`'s group and escapees, and reaps the orphans among them.
    void end(const QProcess *run) const;

    QString m_program;
    int m_timeLimitMs = timeLimitMs;
    int m_running = 0;
};
