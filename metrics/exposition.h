#pragma once

#include "servermetrics.h"

#include <QByteArray>
#include <QVector>

#include <optional>

enum class ExpositionFormat {
    PrometheusText, // text format 0.0.4
    OpenMetrics,    // OpenMetrics 1.0.0
};

// The format a scraper asks for in its Accept header: OpenMetrics when it accepts
// application/openmetrics-text (version 1.0.0 or unversioned) at q > 0.
[[nodiscard]] ExpositionFormat formatForAccept(const QByteArray &accept);
[[nodiscard]] QByteArray contentType(ExpositionFormat format);

// The metrics of the servers in the given order, each family once with its HELP and TYPE
// lines. A server that is down shows mssql_up 0 and the recorder's own figures, none of
// its blocking figures; a family no server has a value for is left out.
// What a recorder's history lost on its way to a team's database: items refused there
// and set aside, items the size limit removed unsent. None: not shown.
struct HistoryLosses
{
    std::optional<qint64> forwardRejected;
    std::optional<qint64> droppedUnsent;
};

// `forwardBacklog`: the items a forwarder has still to send to a team's database, for
// the recorder as a whole; none when it forwards nothing.
[[nodiscard]] QByteArray writeExposition(const QVector<ServerMetrics> &servers, ExpositionFormat format,
                                         std::optional<qint64> forwardBacklog = std::nullopt,
                                         const HistoryLosses &losses = {});

// A label value as both formats write it: backslash, double quote and line feed escaped.
[[nodiscard]] QByteArray escapeLabelValue(const QString &value);
