#include "clientconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <mutex>

namespace {

// GnuTLS's certificate status bits, as FreeTDS logs them.
constexpr unsigned statusRevoked = 1u << 5;
constexpr unsigned statusSignerNotFound = 1u << 6;
constexpr unsigned statusSignerNotCa = 1u << 7;
constexpr unsigned statusInsecureAlgorithm = 1u << 8;
constexpr unsigned statusExpired = 1u << 10;

const QString caSetting = QStringLiteral("[login] ca_file");
const QString nameSetting = QStringLiteral("[login] host_name_in_certificate");

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

// The library opens its log once per process and keeps writing there.
QString logPath()
{
    return folder().filePath(QStringLiteral("freetds.log"));
}

// One file per distinct text, written once and kept for the process.
QByteArray fileWith(const QByteArray &text)
{
    static std::mutex mutex;
    static QHash<QByteArray, QByteArray> files;
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = files.constFind(text);
    if (it != files.constEnd())
        return *it;
    QFile file(folder().filePath(QStringLiteral("freetds-%1.conf").arg(files.size())));
    if (!folder().isValid() || !file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QByteArrayLiteral("/dev/null");
    file.close();
    return *files.insert(text, QFile::encodeName(file.fileName()));
}

qint64 logSize()
{
    return QFileInfo(logPath()).size();
}

} // namespace

std::optional<ClientConfiguration> ClientConfiguration::prepare(const Settings &settings, const QString &host,
                                                                Error *error)
{
    ClientConfiguration configuration;
    configuration.m_host = host;
    QByteArray text = QByteArrayLiteral("[global]\n");
    if (settings.caFile.isEmpty()) {
        // Without one, db-lib requests encryption: no file needed.
        if (settings.encryption != QLatin1String("require") && settings.encryption != QLatin1String("off")) {
            configuration.m_path = QByteArrayLiteral("/dev/null");
            return configuration;
        }
        text += "\tencryption = " + settings.encryption.toLatin1() + "\n";
        configuration.m_path = fileWith(text);
        return configuration;
    }

    const QString name = settings.hostNameInCertificate;
    if (!name.isEmpty() && name.compare(host, Qt::CaseInsensitive) != 0) {
        *error = {QString(),
                  QStringLiteral("%1 = %2: FreeTDS checks the certificate against the host as typed (%3); "
                                 "type the server's address by the name its certificate carries")
                      .arg(nameSetting, name, host),
                  0};
        return std::nullopt;
    }
    const QString caFile = QFileInfo(settings.caFile).absoluteFilePath();
    // The library's configuration file ends a value at a line break, "#" or ";".
    static const QRegularExpression unfit(QStringLiteral("[\\x00-\\x1f\\x7f#;]"));
    if (caFile.contains(unfit)) {
        *error = {QString(), QStringLiteral("%1 = %2: FreeTDS cannot take a path with # or ;").arg(caSetting, caFile), 0};
        return std::nullopt;
    }
    if (!QFileInfo(caFile).isFile() || !QFileInfo(caFile).isReadable()) {
        *error = {QString(), QStringLiteral("%1: cannot read %2").arg(caSetting, settings.caFile), 0};
        return std::nullopt;
    }
    text += "\tencryption = require\n"
            "\tca file = " + QFile::encodeName(caFile) + "\n"
            "\tcheck certificate hostname = yes\n"
            // Error level only: no packets, no login.
            "\tdump file = " + QFile::encodeName(logPath()) + "\n"
            "\tdebug flags = 0x04\n";
    configuration.m_path = fileWith(text);
    configuration.m_caFile = caFile;
    configuration.m_logStart = logSize();
    return configuration;
}

std::optional<Error> ClientConfiguration::certificateFailure() const
{
    if (m_logStart < 0)
        return std::nullopt;
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logStart))
        return std::nullopt;
    const QString lines = QString::fromUtf8(log.readAll());

    static const QRegularExpression statusLine(QStringLiteral("Certificate status: (\\d+)"));
    const QRegularExpressionMatch status = statusLine.match(lines);
    const unsigned bits = status.hasMatch() ? status.captured(1).toUInt() : 0;
    QString message;
    if (bits & (statusSignerNotFound | statusSignerNotCa | statusRevoked | statusInsecureAlgorithm))
        message = QStringLiteral("证书不受信任: the server's certificate does not verify against %1 = %2")
                      .arg(caSetting, m_caFile);
    else if (bits & statusExpired)
        message = QStringLiteral("证书已过期: the server's certificate is past its end date (%1 = %2)")
                      .arg(caSetting, m_caFile);
    else if (lines.contains(QLatin1String("Certificate hostname does not match")))
        message = QStringLiteral("证书名称不匹配: the server's certificate does not carry the name %1 (%2)")
                      .arg(m_host, nameSetting);
    if (message.isEmpty()) {
        // Any other refusal of the handshake, in the library's own words.
        static const QRegularExpression handshakeLine(QStringLiteral("handshake failed: ([^\\n]*)"));
        const QRegularExpressionMatch handshake = handshakeLine.match(lines);
        if (!handshake.hasMatch())
            return std::nullopt;
        message = QStringLiteral("%1 (TLS handshake with %2 = %3)")
                      .arg(handshake.captured(1).trimmed(), caSetting, m_caFile);
    }
    return Error{QString(), message, 0};
}
