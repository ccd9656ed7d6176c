#include "recorderrun.h"

#include "standinserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

QProcessEnvironment RecorderRun::environment(const QString &state) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("MORVANE_LOGIN_TIMEOUT"), QStringLiteral("3"));
    return env;
}

bool RecorderRun::startRecorder(QProcess *recorder, const QString &state, const QString &alertScript,
                                const QString &address, const QByteArray &ini)
{
    QProcessEnvironment env = environment(state);
    if (!ini.isEmpty()) {
        const QString config = state + QStringLiteral("-config");
        QFile file(config + QStringLiteral("/morvane/morvane.ini"));
        if (!QDir().mkpath(config + QStringLiteral("/morvane")) || !file.open(QIODevice::WriteOnly)
            || file.write(ini) != ini.size())
            return false;
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    }
    recorder->setProcessEnvironment(env);
    recorder->start(QStringLiteral(MORVANE_TOOL_PATH),
                    {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                     QStringLiteral("--alert-command"), alertScript, address});
    return recorder->waitForStarted();
}

QByteArray RecorderRun::history(const QString &state, const QStringList &arguments) const
{
    QProcess p;
    p.setProcessEnvironment(environment(state));
    p.start(QStringLiteral(MORVANE_TOOL_PATH), QStringList{QStringLiteral("--history")} + arguments);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput();
}

bool RecorderRun::writeAlertScript(const QString &path)
{
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\nexec cat >> \"$0.out\"\n") < 0)
        return false;
    script.close();
    return script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

int RecorderRun::samplesRead(const StandinServer &standin)
{
    return int(standin.log().count("blocked > 0)"));
}

bool RecorderRun::waitSamples(const StandinServer &standin, int count)
{
    const int target = samplesRead(standin) + count;
    QDeadlineTimer deadline(20000);
    while (samplesRead(standin) < target && !deadline.hasExpired())
        QTest::qWait(50);
    return samplesRead(standin) >= target;
}

bool RecorderRun::waitOutput(QProcess &recorder, QByteArray *out, const QString &text, int times)
{
    QDeadlineTimer deadline(30000);
    while (QString::fromUtf8(*out).count(text) < times && !deadline.hasExpired()) {
        recorder.waitForReadyRead(200);
        *out += recorder.readAllStandardOutput();
    }
    return QString::fromUtf8(*out).count(text) >= times;
}

QDateTime RecorderRun::shown(const QJsonValue &v)
{
    return QDateTime::fromString(v.toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
