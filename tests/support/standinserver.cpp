#include "standinserver.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <csignal>
#include <sys/types.h>

StandinServer::~StandinServer()
{
    stop();
}

QString StandinServer::dataPath(const QString &name)
{
    if (QFileInfo(name).isAbsolute())
        return name;
    return QStringLiteral(MORVANE_TEST_DATA_DIR "/") + name;
}

bool StandinServer::startWithJson(const QByteArray &json, QString *error)
{
    const QString path = m_dir.filePath(QStringLiteral("scenario.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    file.close();
    return start(path, error);
}

bool StandinServer::startWithChanges(const QString &scenario, const QJsonObject &changes, QString *error)
{
    QFile file(dataPath(scenario));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1").arg(file.fileName());
        return false;
    }
    QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        object.insert(it.key(), it.value());
    return startWithJson(QJsonDocument(object).toJson(), error);
}

bool StandinServer::start(const QString &scenario, QString *error)
{
    stop();
    QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")};
    if (m_logged)
        args << QStringLiteral("--log") << logPath();
    if (scenario == QLatin1String("--demo"))
        args << QStringLiteral("--demo");
    else
        args << QStringLiteral("--scenario") << dataPath(scenario);
    m_process.setProgram(m_program);
    m_process.setArguments(args);
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        if (error)
            *error = m_process.errorString();
        return false;
    }
    // The first line on stdout announces the port.
    QByteArray line;
    while (!line.endsWith('\n')) {
        if (!m_process.waitForReadyRead(10000)) {
            if (error)
                *error = QStringLiteral("stand-in did not announce its port: %1")
                             .arg(QString::fromUtf8(m_process.readAllStandardError()));
            stop();
            return false;
        }
        line += m_process.readAllStandardOutput();
    }
    const QByteArray first = line.left(line.indexOf('\n')).trimmed();
    const int colon = first.lastIndexOf(':');
    bool ok = first.startsWith("listening on ") && colon > 0;
    m_port = ok ? first.mid(colon + 1).toInt(&ok) : 0;
    if (!ok || m_port <= 0) {
        if (error)
            *error = QStringLiteral("unexpected first line: %1").arg(QString::fromUtf8(first));
        stop();
        return false;
    }
    return true;
}

void StandinServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_stderr += m_process.readAllStandardError();
    m_port = 0;
}

int StandinServer::nextPhase()
{
    if (m_process.state() != QProcess::Running)
        return -1;
    ::kill(pid_t(m_process.processId()), SIGUSR1);
    QByteArray out;
    while (!out.endsWith('\n')) {
        if (!m_process.waitForReadyRead(10000))
            return -1;
        out += m_process.readAllStandardOutput();
    }
    const QByteArray line = out.trimmed().split('\n').last();
    return line.startsWith("phase ") ? line.mid(6).toInt() : -1;
}

QString StandinServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString StandinServer::logPath() const
{
    return m_dir.filePath(QStringLiteral("standin.log"));
}

QByteArray StandinServer::log() const
{
    QFile file(logPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray StandinServer::standardError()
{
    if (m_process.state() != QProcess::NotRunning)
        m_stderr += m_process.readAllStandardError();
    return m_stderr;
}
