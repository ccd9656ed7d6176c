/*
 * Renders the compiled-in setup script for a writer role name and a reader role name. Both names
 * are checked before the script is read, so a refused name leaves an empty result and an error
 * naming it. Each name then replaces two placeholders: quoted with single quotes as a SQL literal,
 * and with double quotes as an identifier.
 */
#include "teamsetup.h"

#include <QFile>

namespace {

// Doubles each quote character inside the name and then wraps the name in that quote:
// quoted("a'b", '\'') gives 'a''b', and quoted("x\"y", '"') gives "x""y".
QString quoted(const QString &name, QChar quote)
{
    QString out = name;
    out.replace(quote, QString(2, quote));
    return quote + out + quote;
}

bool acceptable(const QString &name)
{
    // The limit counts UTF-8 bytes, not characters, because PostgreSQL's identifier limit of 63 is
    // in bytes; a name of 32 two-byte characters is 64 bytes and is refused.
    if (name.isEmpty() || name.toUtf8().size() > 63)
        return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control || c == QLatin1Char('$'))
            return false;
    return true;
}

} // namespace

QString teamSetupSql(const QString &writer, const QString &reader, QString *error)
{
    // The script is compiled into this static library.
    Q_INIT_RESOURCE(teamstore);
    for (const QString &name : {writer, reader})
        if (!acceptable(name)) {
            *error = QStringLiteral("角色名 \"%1\" 不可用：1 到 63 个字节，不含控制字符和 $").arg(name);
            return {};
        }
    QFile file(QStringLiteral(":/morvane/teamsetup.sql"));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("程序缺少团队历史库的建库脚本");
        return {};
    }
    QString sql = QString::fromUtf8(file.readAll());
    sql.replace(QLatin1String("${WRITER_LITERAL}"), quoted(writer, QLatin1Char('\'')));
    sql.replace(QLatin1String("${READER_LITERAL}"), quoted(reader, QLatin1Char('\'')));
    sql.replace(QLatin1String("${WRITER}"), quoted(writer, QLatin1Char('"')));
    sql.replace(QLatin1String("${READER}"), quoted(reader, QLatin1Char('"')));
    return sql;
}
