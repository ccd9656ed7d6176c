#pragma once

#include "metricsendpoint.h"

#include <QByteArray>
#include <QString>

// What the endpoint's tests serve and where they listen.
inline QByteArray fixedText(ExpositionFormat format)
{
    return format == ExpositionFormat::OpenMetrics ? QByteArrayLiteral("om 1\n# EOF\n")
                                                   : QByteArrayLiteral("text 1\n");
}

inline ListenAddress loopbackAnyPort()
{
    QString error;
    return *parseListenAddress(QStringLiteral("127.0.0.1:0"), &error);
}
