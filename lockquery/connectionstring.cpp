/*
 * Turns a login and an address into an OLE DB style connection string and splits such strings back
 * into key/value pairs. quoteConnectionValue() and parseConnectionString() are inverses: a value
 * wrapped in double quotes with inner quotes doubled reads back as the original text. Pairs keep
 * their order and duplicates, and connectionValue() resolves duplicates in favour of the last one.
 */
#include "connectionstring.h"

namespace {

bool needsQuotes(const QString &value)
{
    if (value.isEmpty())
        return false;
    // Blanks at either end would be trimmed by the parser if left bare.
    if (value.front().isSpace() || value.back().isSpace())
        return true;
    for (QChar c : value)
        if (c == QLatin1Char(';') || c == QLatin1Char('"') || c == QLatin1Char('\'')
            || c == QLatin1Char('=') || c == QLatin1Char('{') || c == QLatin1Char('}')
            || c.unicode() < 0x20)
            return true;
    return false;
}

} // namespace

QString quoteConnectionValue(const QString &value)
{
    if (!needsQuotes(value))
        return value;
    // Example: a;b"c becomes "a;b""c", which the parser reads back as a;b"c.
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString buildConnectionString(const QString &user, const QString &password,
                              const QString &address)
{
    // The multi-argument arg() substitutes in one pass, so a password holding "%2" is not replaced
    // again.
    return QStringLiteral("Provider=SQLOLEDB.1;Password=%1;Persist Security Info=True;"
                          "User ID=%2;Initial Catalog=master;Data Source=%3")
        .arg(quoteConnectionValue(password), quoteConnectionValue(user),
             quoteConnectionValue(address));
}

std::optional<ConnectionPairs> parseConnectionString(const QString &text)
{
    ConnectionPairs pairs;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const int eq = text.indexOf(QLatin1Char('='), i);
        const int semi = text.indexOf(QLatin1Char(';'), i);
        // No "=" before the next ";" (or none at all) means this part holds no pair.
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // A part without "=": empty parts are allowed, anything else is not.
            const QString part = text.mid(i, semi < 0 ? -1 : semi - i).trimmed();
            if (!part.isEmpty())
                return std::nullopt;
            if (semi < 0)
                break;
            i = semi + 1;
            continue;
        }
        // Keys are trimmed but keep their case; an empty key is accepted.
        const QString key = text.mid(i, eq - i).trimmed();
        i = eq + 1;
        while (i < n && text.at(i) == QLatin1Char(' '))
            ++i;
        QString value;
        if (i < n && (text.at(i) == QLatin1Char('"') || text.at(i) == QLatin1Char('\''))) {
            const QChar quote = text.at(i++);
            bool closed = false;
            // Inside quotes a doubled quote stands for one quote character, and ";" or "=" are
            // plain text.
            while (i < n) {
                if (text.at(i) == quote) {
                    if (i + 1 < n && text.at(i + 1) == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text.at(i++);
            }
            if (!closed)
                return std::nullopt;
            while (i < n && text.at(i) == QLatin1Char(' '))
                ++i;
            // After the closing quote only blanks may come before the ";", so "a"b is rejected.
            if (i < n && text.at(i) != QLatin1Char(';'))
                return std::nullopt;
        } else {
            // An unquoted value runs to the next ";" and may hold "=", so Data Source=x=y gives
            // x=y.
            const int end = text.indexOf(QLatin1Char(';'), i);
            value = text.mid(i, end < 0 ? -1 : end - i);
            while (value.endsWith(QLatin1Char(' ')))
                value.chop(1);
            i = end < 0 ? n : end;
        }
        pairs.append({key, value});
        if (i < n)
            ++i;   // the ";"
    }
    return pairs;
}

QString connectionValue(const ConnectionPairs &pairs, const QString &key)
{
    // Searching from the end makes a later duplicate key override an earlier one.
    for (auto it = pairs.crbegin(); it != pairs.crend(); ++it)
        if (it->first.compare(key, Qt::CaseInsensitive) == 0)
            return it->second;
    return QString();
}
