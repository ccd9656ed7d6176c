#include "testcertificates.h"

#include <QFile>
#include <QProcess>

bool TestCertificates::openssl(const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2 %3")
                     .arg(arguments.join(QLatin1Char(' ')), process.errorString(),
                          QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

bool TestCertificates::make(QString *error)
{
    const QStringList newKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
    auto authority = [&](const QString &name, const QString &cn) {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey
                           + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                         QStringLiteral("-out"), name + QStringLiteral(".pem"),
                                         QStringLiteral("-days"), QStringLiteral("2"),
                                         QStringLiteral("-subj"), QStringLiteral("/CN=") + cn},
                       error);
    };
    // A negative period makes the end date lie before the start: expired on arrival.
    auto server = [&](const QString &name, const QString &altNames, const QString &days) {
        QFile extensions(path(name + QStringLiteral(".ext")));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write("subjectAltName=" + altNames.toUtf8() + "\n");
        extensions.close();
        QFile scenario(path(name + QStringLiteral(".json")));
        if (!scenario.open(QIODevice::WriteOnly))
            return false;
        scenario.write(R"({"tls": {"cert": ")" + name.toUtf8() + R"(.pem", "key": "server.key"}})");
        scenario.close();
        return openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                        QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-set_serial"),
                        QString::number(qHash(name)), QStringLiteral("-days"), days,
                        QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-out"),
                        name + QStringLiteral(".pem")},
                       error);
    };
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    return authority(QStringLiteral("ca"), QStringLiteral("Morvane Test CA"))
           && authority(QStringLiteral("stranger-ca"), QStringLiteral("Morvane Test CA"))
           && openssl(QStringList{QStringLiteral("req")} + newKey
                          + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                        QStringLiteral("-out"), QStringLiteral("server.csr"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                      error)
           && server(QStringLiteral("server"), QStringLiteral("DNS:localhost,IP:127.0.0.1"), QStringLiteral("1"))
           && server(QStringLiteral("wrong-name"), QStringLiteral("DNS:other.invalid"), QStringLiteral("1"))
           && server(QStringLiteral("expired"), QStringLiteral("DNS:localhost,IP:127.0.0.1"), QStringLiteral("-1"));
}
