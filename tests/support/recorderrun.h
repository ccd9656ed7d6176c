#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class StandinServer;

// The built tool run as `morvane --record` against the stand-in, with its settings and
// history in a folder of the test's own, and what `--history` then shows.
class RecorderRun
{
public:
    [[nodiscard]] QString path(const QString &name) const { return m_home.filePath(name); }
    // The tool's environment with its history under `state`, settings under the test's folder.
    [[nodiscard]] QProcessEnvironment environment(const QString &state) const;

    // `morvane --record` every second on `address` with the history under `state`, alerts
    // given to `alertScript` and, when given, `ini` as its settings file.
    bool startRecorder(QProcess *recorder, const QString &state, const QString &alertScript, const QString &address,
                       const QByteArray &ini = QByteArray());
    // What `morvane --history arguments` prints with the history under `state`; empty
    // when it failed.
    [[nodiscard]] QByteArray history(const QString &state, const QStringList &arguments) const;

    // A program for --alert-command that appends what it is given to `path`.out.
    static bool writeAlertScript(const QString &path);
    // The samples of blocking the stand-in has answered.
    [[nodiscard]] static int samplesRead(const StandinServer &standin);
    // Waits until the stand-in has answered `count` more samples.
    static bool waitSamples(const StandinServer &standin, int count);
    // Waits until the recorder's output holds `text` `times` times.
    static bool waitOutput(QProcess &recorder, QByteArray *out, const QString &text, int times = 1);
    // A time as --history --json shows it.
    [[nodiscard]] static QDateTime shown(const QJsonValue &v);

private:
    QTemporaryDir m_home;
};
