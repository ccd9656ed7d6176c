#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QProcessEnvironment;

// Runs the alert program: `program` started directly (no shell), `input` on its stdin.
// It holds no descriptor of the recorder's but stdin, stdout (/dev/null) and stderr (the
// recorder's), gets a minimal environment without the recorder's secrets and runs in a
// process group of its own, which is ended with everything in it at the time limit.
// Failures are reported, never thrown.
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
    // Runs whose group still has a process and is within its time limit.
    [[nodiscard]] int running() const { return m_running; }

    // What the program's environment keeps of `from`: where to find programs, the
    // user's home, language, time zone and desktop session; nothing of the tool's own.
    [[nodiscard]] static QProcessEnvironment childEnvironment(const QProcessEnvironment &from);

signals:
    void failed(const QString &text);
    void finished();

private:
    QString m_program;
    int m_timeLimitMs = timeLimitMs;
    int m_running = 0;
};
