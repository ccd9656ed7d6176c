#include "alertcommand.h"

#include <QProcess>
#include <QTimer>
#include <QVariant>

void AlertCommand::run(const QByteArray &input)
{
    auto *process = new QProcess(this);
    auto *limit = new QTimer(process);
    limit->setSingleShot(true);
    ++m_running;
    const auto done = [this, process](const QString &failure) {
        if (process->property("reported").toBool())
            return;
        process->setProperty("reported", true);
        if (!failure.isEmpty())
            emit failed(QStringLiteral("告警命令 %1：%2").arg(m_program, failure));
        --m_running;
        process->deleteLater();
        emit finished();
    };
    connect(limit, &QTimer::timeout, process, [process, done] {
        process->kill();
        process->waitForFinished(1000);
        done(QStringLiteral("超过 10 秒，已结束"));
    });
    connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            done(process->errorString());
    });
    connect(process, &QProcess::finished, process, [process, done](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            done(QStringLiteral("异常结束"));
        else if (code != 0)
            done(QStringLiteral("退出码 %1").arg(code));
        else
            done(QString());
    });
    process->setProgram(m_program);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    limit->start(timeLimitMs);
    process->start(QIODevice::WriteOnly);
    process->write(input);
    process->closeWriteChannel();
}
