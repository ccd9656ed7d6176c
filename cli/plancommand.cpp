#include "plancommand.h"

#include "connection.h"
#include "lockquery.h"
#include "plantext.h"
#include "report.h"
#include "resultset.h"
#include "sessionplans.h"
#include "settings.h"
#include "snapshot.h"
#include "sqlplanfile.h"
#include "sqltext.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace {

int usage(const QString &message)
{
    std::fprintf(stderr,
                 "morvane: %s\nUsage: morvane --plan ADDRESS SESSION [--sqlplan FILE] [--json]\n"
                 "morvane --help tells more.\n",
                 message.toUtf8().constData());
    return 2;
}

void out(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

void fail(const QString &address, const QString &text)
{
    std::fprintf(stderr, "morvane: %s: %s\n", oneLine(address).toUtf8().constData(), oneLine(text).toUtf8().constData());
}

} // namespace

bool isPlanCommand(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--plan"));
}

int runPlanCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption plan(QStringLiteral("plan"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption sqlplan(QStringLiteral("sqlplan"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption json(QStringLiteral("json"));
    parser.addOptions({plan, sqlplan, json});
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    bool isNumber = false;
    const qint64 session = parser.positionalArguments().value(0).toLongLong(&isNumber);
    if (parser.positionalArguments().size() != 1 || !isNumber || session <= 0 || session > 32767)
        return usage(QStringLiteral("--plan takes one ADDRESS and one SESSION id"));

    const QString address = parser.value(plan);
    Connection cn;
    cn.setSettings(Settings::load());
    ResultSet qry(&cn);
    if (Outcome error = runLockQuery(cn, qry, address, Sql::creationScript())) {
        fail(address, errorText(*error));
        return 1;
    }
    const Snapshot snapshot = readSnapshot(cn, qry, true);
    const QVector<PlanTarget> targets = planTargets(snapshot, session);
    const SessionPlans plans = readSessionPlans(cn, session);
    cn.close();
    const SessionPlan *best = plans.best();
    const QVector<PlanMark> marks = best ? markOperators(*best->plan, targets) : QVector<PlanMark>();

    if (parser.isSet(sqlplan) && best) {
        QString error;
        const QString written = saveSqlPlan(parser.value(sqlplan), best->text.xml, &error);
        if (written.isEmpty()) {
            fail(address, QStringLiteral("执行计划未保存：") + error);
            return 1;
        }
        std::fprintf(stderr, "morvane: 执行计划已保存到 %s\n", written.toUtf8().constData());
    }
    if (parser.isSet(json)) {
        QJsonArray targetList;
        for (const PlanTarget &t : targets)
            targetList.append(QJsonObject{{QStringLiteral("database"), t.database},
                                          {QStringLiteral("schema"), t.schema},
                                          {QStringLiteral("table"), t.table},
                                          {QStringLiteral("index"), t.index}});
        QJsonObject o{{QStringLiteral("server"), address},
                      {QStringLiteral("session"), session},
                      {QStringLiteral("targets"), targetList},
                      {QStringLiteral("source"), best ? QJsonValue(planSourceText(best->text.source)) : QJsonValue()},
                      {QStringLiteral("unavailable"), best ? QJsonValue() : QJsonValue(plans.unavailable())},
                      {QStringLiteral("plan"), best ? QJsonValue(planJson(*best->plan, marks)) : QJsonValue()}};
        out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        return best ? 0 : 1;
    }
    if (!best) {
        fail(address, plans.unavailable());
        return 1;
    }
    QString text = QStringLiteral("会话 %1 的%2\n").arg(session).arg(planSourceText(best->text.source));
    for (const PlanTarget &t : targets)
        text += QStringLiteral("锁定对象：%1\n").arg(oneLine(targetText(t)));
    out(text + planText(*best->plan, marks));
    return 0;
}
