/*
 * Fuzzes parseServerAddress. Each input becomes a QString, read as UTF-8 or, after a leading 0xFE
 * byte, as raw UTF-16, and exercise asserts properties of the parse. When a property fails, the
 * process aborts with the address in hex.
 */
#include "address.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Input: the address as UTF-8; an input that starts with 0xFE is instead read as UTF-16
// (lone surrogates, NUL).
namespace {

void check(bool ok, const char *what, const QString &address)
{
    if (ok)
        return;
    // Dumps the raw UTF-16 code units rather than the text, so surrogates, NULs and control
    // characters in the failing input stay visible.
    std::fprintf(stderr, "property broken: %s\naddress (UTF-16 hex): %s\n", what,
                 QByteArray(reinterpret_cast<const char *>(address.utf16()), address.size() * 2).toHex().constData());
    std::abort();
}

void exercise(const QString &address)
{
    QString error;
    const std::optional<ServerAddress> parsed = parseServerAddress(address, &error);
    check(parsed.has_value() == error.isEmpty(), "an address is either accepted or given an error", address);
    if (!parsed) {
        // Only the first 200 characters must be quoted, so a huge input need not be echoed whole
        // in the error.
        check(error.contains(address.left(200)), "the error quotes the typed text (its start when long)", address);
        return;
    }
    check(!parsed->host.isEmpty(), "an accepted address names a host", address);
    check(parsed->port >= 0 && parsed->port <= 65535, "the port is in range", address);
    // What reaches the client library names one server and nothing else.
    const QString name = parsed->dbopenName();
    for (QChar c : name)
        check(c.unicode() > 0x20 && c != QLatin1Char(';') && c != QLatin1Char('=')
                  && c != QLatin1Char('"') && c != QLatin1Char('\''),
              "the server name carries no separator, quote, blank or control character", address);
    const std::optional<ServerAddress> again = parseServerAddress(address);
    check(again && *again == *parsed, "parsing is deterministic", address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 0xFE) {
        // A 6-byte input gives (6-1)/2 = 2 characters taken from bytes 1 to 4; the odd last byte
        // is ignored.
        QString address(int((size - 1) / 2), Qt::Uninitialized);
        std::memcpy(address.data(), data + 1, std::size_t(address.size()) * 2);
        exercise(address);
        return 0;
    }
    exercise(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
