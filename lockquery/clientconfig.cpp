#include "clientconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QThread>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace {

// GnuTLS's certificate status bits, as FreeTDS logs them.
constexpr unsigned statusRevoked = 1u << 5;
constexpr unsigned statusSignerNotFound = 1u << 6;
constexpr unsigned statusSignerNotCa = 1u << 7;
constexpr unsigned statusInsecureAlgorithm = 1u << 8;
constexpr unsigned statusExpired = 1u << 10;

const QString caSetting = QStringLiteral("[login] ca_file");
const QString nameSetting = QStringLiteral("[login] host_name_in_certificate");

// What FreeTDS reads from the environment besides the file (host, port, version, dump
// files, other configuration files, the interfaces file).
const char *const libraryVariables[] = {"TDSHOST", "TDSPORT", "TDSVER", "TDSDUMP", "TDSDUMPCONFIG",
                                        "TDSQUERY", "DSQUERY", "FREETDS", "SYBASE", "ASA_DATABASE"};

// File names inside the folder, fixed so that a signal handler can remove them.
constexpr const char *fileNames[] = {"freetds.conf", "freetds.conf.new", "freetds.log"};
constexpr int pathSize = 4096;

struct Folder
{
    QString path;       // empty: could not be made
    QString failure;    // why not
    char folderPath[pathSize] = {};
    char filePaths[std::size(fileNames)][pathSize] = {};
};

Folder &theFolder()
{
    static Folder folder;
    return folder;
}

QString configPath()
{
    return theFolder().path + QStringLiteral("/freetds.conf");
}

QString logPath()
{
    return theFolder().path + QStringLiteral("/freetds.log");
}

qint64 logSize()
{
    return QFileInfo(logPath()).size();
}

// The file's sections by name. A section is rewritten only while no login uses it; the
// file is replaced whole (rename), so a login reading it sees one version or the other,
// its own section the same in both.
class Registry
{
public:
    std::optional<QString> enter(const QByteArray &name, const QByteArray &body)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_sections.value(name) == body || m_inUse.value(name) == 0; });
        if (m_closed)
            return QStringLiteral("the program is ending");
        if (m_sections.value(name) != body) {
            m_sections.insert(name, body);
            if (const std::optional<QString> failure = write()) {
                m_sections.remove(name);
                return failure;
            }
        }
        ++m_inUse[name];
        return std::nullopt;
    }

    void leave(const QByteArray &name)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_inUse[name];
        m_changed.notify_all();
    }

    void close()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }

private:
    std::optional<QString> write()
    {
        QByteArray text = QByteArrayLiteral("[global]\n");
        for (auto it = m_sections.constBegin(); it != m_sections.constEnd(); ++it)
            text += "\n[" + it.key() + "]\n" + it.value();
        QFile file(configPath() + QStringLiteral(".new"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()
            || !file.flush()) {
            const QString why = file.errorString();
            file.remove();
            return why;
        }
        file.close();
        if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(configPath()).constData())
            != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    QMap<QByteArray, QByteArray> m_sections;
    QHash<QByteArray, int> m_inUse;
    bool m_closed = false;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// Logins with certificate checks take it alone, all others shared.
std::shared_mutex g_logins;

void removeAtExit()
{
    ClientConfiguration::removeFiles();
}

} // namespace

void ClientConfiguration::prepareProcess()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char *name : libraryVariables)
            unsetenv(name);
        Folder &folder = theFolder();
        QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/morvane-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            folder.failure = QStringLiteral("%1 (%2)").arg(QDir::toNativeSeparators(QDir::tempPath()),
                                                           QString::fromLocal8Bit(std::strerror(errno)));
            // Nothing the library could find: the login is refused before dbopen anyway.
            setenv("FREETDSCONF", "/dev/null", 1);
            return;
        }
        folder.path = QFile::decodeName(pattern);
        if (pattern.size() + 32 < pathSize) {
            std::strcpy(folder.folderPath, pattern.constData());
            for (std::size_t i = 0; i < std::size(fileNames); ++i)
                std::snprintf(folder.filePaths[i], pathSize, "%s/%s", pattern.constData(), fileNames[i]);
        }
        setenv("FREETDSCONF", QFile::encodeName(configPath()).constData(), 1);
        std::atexit(removeAtExit);
    });
}

QString ClientConfiguration::folder()
{
    return theFolder().path;
}

void ClientConfiguration::removeFiles()
{
    registry().close();
    if (!theFolder().path.isEmpty())
        QDir(theFolder().path).removeRecursively();
}

void ClientConfiguration::removeFilesInSignalHandler()
{
    const Folder &folder = theFolder();
    if (!folder.folderPath[0])
        return;
    for (const char *path : folder.filePaths)
        unlink(path);
    rmdir(folder.folderPath);
}

ClientConfiguration::~ClientConfiguration()
{
    if (m_inLogin)
        endLogin();
    if (!m_name.isEmpty())
        registry().leave(m_name);
}

bool isAzureSqlHost(const QString &host)
{
    static const QStringList suffixes = {QStringLiteral(".database.windows.net"),
                                         QStringLiteral(".database.chinacloudapi.cn"),
                                         QStringLiteral(".database.usgovcloudapi.net")};
    for (const QString &suffix : suffixes)
        if (host.endsWith(suffix, Qt::CaseInsensitive) || host.endsWith(suffix + QLatin1Char('.'), Qt::CaseInsensitive))
            return true;
    return false;
}

static QString systemCertificateBundle()
{
    for (const char *path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"})
        if (QFileInfo(QString::fromLatin1(path)).isReadable())
            return QString::fromLatin1(path);
    return QString();
}

std::unique_ptr<ClientConfiguration> ClientConfiguration::acquire(const Settings &given,
                                                                  const ServerAddress &address, Error *error)
{
    // Azure SQL's gateways take only encrypted logins: the connection is encrypted and its
    // certificate checked against the system's authorities unless a ca_file names others.
    Settings settings = given;
    if (isAzureSqlHost(address.host)) {
        if (settings.encryption == QLatin1String("off")) {
            *error = {QString(),
                      QStringLiteral("%1 是 Azure SQL 的地址，只接受加密的连接：[login] encryption = off 不能用于它。")
                          .arg(address.host),
                      0};
            return nullptr;
        }
        if (settings.caFile.isEmpty())
            settings.caFile = systemCertificateBundle();
        if (settings.caFile.isEmpty()) {
            *error = {QString(),
                      QStringLiteral("%1 是 Azure SQL 的地址，证书必须核对，但找不到系统的证书颁发机构文件："
                                     "请用 [login] ca_file 指定一个 PEM 文件。")
                          .arg(address.host),
                      0};
            return nullptr;
        }
    }

    prepareProcess();
    if (theFolder().path.isEmpty()) {
        *error = {QString(),
                  QStringLiteral("无法在临时文件夹 %1 中建立本工具的 FreeTDS 配置，未连接。"
                                 "请让 TMPDIR 指向一个可写的文件夹。")
                      .arg(theFolder().failure),
                  0};
        return nullptr;
    }

    QByteArray body = "\thost = " + address.host.toLatin1() + "\n";
    if (address.port > 0)
        body += "\tport = " + QByteArray::number(address.port) + "\n";
    else if (!address.instance.isEmpty())
        body += "\tinstance = " + address.instance.toLatin1() + "\n";
    else
        body += "\tport = 1433\n";

    std::unique_ptr<ClientConfiguration> configuration(new ClientConfiguration);
    configuration->m_host = address.host;
    if (settings.caFile.isEmpty()) {
        const QByteArray level = settings.encryption == QLatin1String("require") ? "require"
                               : settings.encryption == QLatin1String("off")     ? "off"
                                                                                 : "request";
        body += "\tencryption = " + level + "\n";
    } else {
        const QString name = settings.hostNameInCertificate;
        if (!name.isEmpty() && name.compare(address.host, Qt::CaseInsensitive) != 0) {
            *error = {QString(),
                      QStringLiteral("%1 = %2: FreeTDS checks the certificate against the host as typed (%3); "
                                     "type the server's address by the name its certificate carries")
                          .arg(nameSetting, name, address.host),
                      0};
            return nullptr;
        }
        const QString caFile = QFileInfo(settings.caFile).absoluteFilePath();
        // The library's configuration file ends a value at a line break, "#" or ";".
        static const QRegularExpression unfit(QStringLiteral("[\\x00-\\x1f\\x7f#;]"));
        // It reads lines of at most 255 bytes; the rest of a longer one would be read as
        // a line of its own.
        if (caFile.contains(unfit) || QFile::encodeName(caFile).size() > 200) {
            *error = {QString(), QStringLiteral("%1 = %2: FreeTDS cannot take a path with # or ; or longer than 200 bytes").arg(caSetting, caFile),
                      0};
            return nullptr;
        }
        if (!QFileInfo(caFile).isFile() || !QFileInfo(caFile).isReadable()) {
            *error = {QString(), QStringLiteral("%1: cannot read %2").arg(caSetting, settings.caFile), 0};
            return nullptr;
        }
        body += "\tencryption = require\n"
                "\tca file = " + QFile::encodeName(caFile) + "\n"
                "\tcheck certificate hostname = yes\n";
        configuration->m_caFile = caFile;
    }

    // The name as dbopen would take it, brackets of an IPv6 literal dropped (a section
    // name ends at "]"); FreeTDS sends it to the server as the server's name.
    QString name = address.dbopenName();
    name.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    // Azure's gateway routes a login by the server name in it: the bare host name, as
    // its own drivers send it, not "host:port" (the port stays in the section).
    if (isAzureSqlHost(address.host) && address.instance.isEmpty())
        name = address.host;
    configuration->m_name = name.toLatin1();
    configuration->m_body = body;
    if (const std::optional<QString> failure = registry().enter(configuration->m_name, body)) {
        *error = {QString(),
                  QStringLiteral("无法写入本工具的 FreeTDS 配置 %1（%2），未连接。").arg(configPath(), *failure), 0};
        configuration->m_name.clear();
        return nullptr;
    }
    return configuration;
}

bool ClientConfiguration::beginLogin(const std::function<bool()> &stop)
{
    m_exclusive = false;
    for (;;) {
        if (m_exclusive ? g_logins.try_lock() : g_logins.try_lock_shared())
            break;
        if (stop())
            return false;
        QThread::msleep(20);
    }
    m_inLogin = true;
    if (m_exclusive)
        m_logStart = logSize();
    return true;
}

void ClientConfiguration::endLogin()
{
    if (!m_inLogin)
        return;
    m_inLogin = false;
    if (m_exclusive) {
        m_logEnd = logSize();
        g_logins.unlock();
    } else {
        g_logins.unlock_shared();
    }
}

bool ClientConfiguration::beginDiagnosis(const std::function<bool()> &stop)
{
    if (!checksCertificate() || m_name.isEmpty())
        return false;
    // The section changes only while no other login to this server uses it; the
    // exclusive lock is taken after, so no login waits on it while it waits.
    registry().leave(m_name);
    const QByteArray logging = m_body
                               // Error level only: no packets, no login.
                               + "\tdump file = " + QFile::encodeName(logPath()) + "\n"
                               + "\tdebug flags = 0x04\n";
    if (registry().enter(m_name, logging)) {
        m_name.clear();
        return false;
    }
    for (;;) {
        if (g_logins.try_lock())
            break;
        if (stop())
            return false;
        QThread::msleep(5);
    }
    m_exclusive = true;
    m_inLogin = true;
    m_logStart = logSize();
    return true;
}

void ClientConfiguration::endDiagnosis()
{
    endLogin();
}

std::optional<Error> ClientConfiguration::certificateFailure() const
{
    if (m_caFile.isEmpty() || m_logStart < 0 || m_logEnd <= m_logStart)
        return std::nullopt;
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logStart))
        return std::nullopt;
    const QString lines = QString::fromUtf8(log.read(m_logEnd - m_logStart));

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
