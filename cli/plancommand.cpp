#include "plancommand.h"

#include "connection.h"
#include "lockquery.h"
#include "plantext.h"
#include "queryrunner.h"
#include "report.h"
#include "resultset.h"
#include "sessionplans.h"
#include "settings.h"
#include "snapshot.h"
#include "sqlplanfile.h"
#include "sqltext.h"

#include <QCommandLineParser>
#include <QEventLoop>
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

QJsonObject sessionPlanJson(qint64 session, const QVector<PlanTarget> &targets, const SessionPlans &plans)
{
    const SessionPlan *best = plans.best();
    const QVector<PlanMark> marks = best ? markOperators(*best->plan, targets) : QVector<PlanMark>();
    QJsonArray targetList;
    for (const PlanTarget &t : targets)
        targetList.append(QJsonObject{{QStringLiteral("database"), t.database},
                                      {QStringLiteral("schema"), t.schema},
                                      {QStringLiteral("table"), t.table},
                                      {QStringLiteral("index"), t.index}});
    return {{QStringLiteral("session"), session},
            {QStringLiteral("targets"), targetList},
            {QStringLiteral("source"), best ? QJsonValue(planSourceText(best->text.source)) : QJsonValue()},
            {QStringLiteral("unavailable"), best ? QJsonValue() : QJsonValue(plans.unavailable())},
            {QStringLiteral("plan"), best ? QJsonValue(planJson(*best->plan, marks)) : QJsonValue()}};
}

} // namespace

QByteArray headPlansJson(QueryRunner &runner, const QString &address, const Snapshot &snapshot)
{
    QVector<qint64> heads;
    for (const int top : snapshot.forest.tops()) {
        const BlockingForest::Node &node = snapshot.forest.node(top);
        if (node.kind == BlockingForest::Kind::Session && node.blockedTotal > 0)
            heads << node.spid;
    }
    auto read = std::make_shared<QVector<SessionPlans>>();
    if (!heads.isEmpty()) {
        QEventLoop loop;
        const bool started = runner.perform(
            address,
            [read, heads](Connection &cn, const Outcome &opened) {
                for (const qint64 spid : heads) {
                    SessionPlans p;
                    if (opened)
                        p.refused = opened;
                    else
                        p = readSessionPlans(cn, spid);
                    read->append(p);
                }
            },
            [&loop] { loop.quit(); });
        if (started)
            loop.exec();
    }
    QJsonArray out;
    for (int i = 0; i < heads.size(); ++i)
        out.append(i < read->size() ? sessionPlanJson(heads.at(i), planTargets(snapshot, heads.at(i)), read->at(i))
                                    : sessionPlanJson(heads.at(i), {}, SessionPlans{Error{QString(), QStringLiteral("读取未开始"), 0}, {}}));
    return ",\"plans\":" + QJsonDocument(out).toJson(QJsonDocument::Compact);
}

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
        QJsonObject o = sessionPlanJson(session, targets, plans);
        o.insert(QStringLiteral("server"), address);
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
