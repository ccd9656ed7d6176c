#pragma once

#include "connection.h"
#include "dbsession.h"
#include "error.h"
#include "record.h"

#include <QHash>
#include <QString>
#include <QVariant>

// What the enrichment's reads share: one batch sent and counted, and its results read by
// column name.

// Named access to one result's cells.
class EnrichRows
{
public:
    explicit EnrichRows(const RowData &data) : m_data(data)
    {
        for (int c = 0; c < data.fields.size(); ++c)
            m_at.insert(data.fields[c].name.toLower(), c);
    }
    [[nodiscard]] int count() const { return m_data.rowCount; }
    [[nodiscard]] QVariant value(int row, const char *name) const
    {
        const int c = m_at.value(QString::fromLatin1(name), -1);
        return c < 0 ? QVariant() : m_data.cells[row * m_data.fields.size() + c];
    }
    [[nodiscard]] QString text(int row, const char *name) const
    {
        // Fixed-width text arrives padded.
        QString s = value(row, name).toString();
        while (s.endsWith(QLatin1Char(' ')))
            s.chop(1);
        return s;
    }
    [[nodiscard]] qint64 number(int row, const char *name, qint64 fallback = 0) const
    {
        const QVariant v = value(row, name);
        return v.isNull() ? fallback : v.toLongLong();
    }

private:
    const RowData &m_data;
    QHash<QString, int> m_at;
};

inline Outcome runRows(Connection &cn, const QString &sql, RowData *rows, int *batches)
{
    DbSession *session = cn.session();
    if (!session)
        return Error{QString(), QStringLiteral("连接已关闭"), 0};
    ++*batches;
    bool hasRows = false;
    Outcome outcome = session->run(sql, rows, &hasRows);
    if (!outcome && !hasRows)
        outcome = Error{QString(), QStringLiteral("没有结果"), 0};
    return outcome;
}

inline Outcome runResults(Connection &cn, const QString &sql, QVector<RowData> *results, int *batches)
{
    DbSession *session = cn.session();
    if (!session)
        return Error{QString(), QStringLiteral("连接已关闭"), 0};
    ++*batches;
    return session->runAll(sql, results);
}

// The reason an enrichment read failed with `error`: 对象被锁定，未能读取名称 (a lock
// time-out on the catalogue), 无权限, 数据库不在线, or the text.
[[nodiscard]] QString failureReason(const Error &error);
