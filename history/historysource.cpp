#include "historysource.h"

QStringList serversMatching(const QStringList &servers, const QString &filter)
{
    const QStringList words = filter.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return servers;
    QStringList out;
    for (const QString &server : servers) {
        bool all = true;
        for (const QString &word : words)
            all = all && server.contains(word, Qt::CaseInsensitive);
        if (all)
            out << server;
    }
    return out;
}
