#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Runs the alert program: `program` started directly (no shell), `input` on its stdin,
// ended after 10 s. Failures are reported, never thrown.
class AlertCommand : public QObject
{
    Q_OBJECT
public:
    static constexpr int timeLimitMs = 10000;

    explicit AlertCommand(const QString &program, QObject *parent = nullptr)
        : QObject(parent), m_program(program)
    {
    }

    void run(const QByteArray &input);
    // Processes still running.
    [[nodiscard]] int running() const { return m_running; }

signals:
    void failed(const QString &text);
    void finished();

private:
    QString m_program;
    int m_running = 0;
};
