#include "address.h"
#include "connectionstring.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Input: ADDRESS [0xFF USER [0xFF PASSWORD]], each read as UTF-8; an input that starts
// with 0xFE is instead read whole as UTF-16 (lone surrogates, NUL) and is the address.
namespace {

void check(bool ok, const char *what, const QString &address)
{
    if (ok)
        return;
    std::fprintf(stderr, "property broken: %s\naddress (UTF-16 hex): %s\n", what,
                 QByteArray(reinterpret_cast<const char *>(address.utf16()), address.size() * 2).toHex().constData());
    std::abort();
}

void exercise(const QString &address, const QString &user, const QString &password)
{
    QString error;
    const std::optional<ServerAddress> parsed = parseServerAddress(address, &error);
    check(parsed.has_value() == error.isEmpty(), "an address is either accepted or given an error", address);
    if (!parsed)
        check(error.contains(address.left(200)), "the error quotes the typed text (its start when long)", address);

    const QString text = buildConnectionString(user, password, address);
    const std::optional<ConnectionPairs> pairs = parseConnectionString(text);
    check(pairs.has_value(), "the built string parses", address);
    check(pairs->size() == 6, "the built string has exactly six pairs", address);
    int dataSources = 0;
    for (const auto &pair : *pairs) {
        if (pair.first.compare(QLatin1String("Data Source"), Qt::CaseInsensitive) == 0) {
            ++dataSources;
            check(pair.second == address, "the Data Source reads back as typed", address);
        }
    }
    check(dataSources == 1, "exactly one Data Source pair", address);
    check(connectionValue(*pairs, QStringLiteral("User ID")) == user, "the user reads back", address);
    check(connectionValue(*pairs, QStringLiteral("Password")) == password, "the password reads back", address);
    check(connectionValue(*pairs, QStringLiteral("Initial Catalog")) == QLatin1String("master"),
          "the database stays master", address);
    if (parsed) {
        const std::optional<ServerAddress> again = parseServerAddress(connectionValue(*pairs, QStringLiteral("Data Source")));
        check(again && *again == *parsed, "the read-back address parses to the same server", address);
        check(!parsed->host.isEmpty(), "an accepted address names a host", address);
        check(parsed->port >= 0 && parsed->port <= 65535, "the port is in range", address);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 0xFE) {
        QString address(int((size - 1) / 2), Qt::Uninitialized);
        std::memcpy(address.data(), data + 1, std::size_t(address.size()) * 2);
        exercise(address, QStringLiteral("sa"), QStringLiteral("pw"));
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> parts = bytes.split('\xFF');
    exercise(QString::fromUtf8(parts.value(0)),
             parts.size() > 1 ? QString::fromUtf8(parts.at(1)) : QStringLiteral("sa"),
             parts.size() > 2 ? QString::fromUtf8(parts.mid(2).join('\xFF')) : QStringLiteral("pw"));
    return 0;
}
