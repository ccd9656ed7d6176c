#include "generator.h"

#include "sysprocesses.h"

#include <QRandomGenerator>

#include <algorithm>

namespace standin {

void generateSessions(const Generation &generation, std::vector<Session> *sessions)
{
    int first = 50;
    for (const Session &existing : *sessions)
        first = std::max(first, existing.spid);
    // Spids right after the scenario's stay free for live connections.
    first += 65;

    // A pool of statements shared between sessions keeps memory flat for large counts.
    std::vector<QString> pool;
    const int poolSize = std::min(generation.count, 64);
    for (int i = 0; i < poolSize; ++i)
        pool.push_back(generatedStatement(i, generation.statementBytes, generation.seed));
    static const QString hosts[] = {QStringLiteral("APP-SRV-01"), QStringLiteral("财务-PC07"),
                                    QStringLiteral("WEB-02"), QStringLiteral("仓库终端")};
    static const QString programs[] = {QStringLiteral("Microsoft SQL Server Management Studio"),
                                       QStringLiteral("订单服务"), QStringLiteral("jdbc"),
                                       QStringLiteral("报表中心")};
    QRandomGenerator random(generation.seed);
    sessions->reserve(sessions->size() + std::size_t(generation.count));
    for (int i = 0; i < generation.count; ++i) {
        Session g;
        g.spid = first + i;
        g.kpid = int(random.bounded(1, 30000));
        if (generation.blockedEvery > 0 && i > 0 && (i + 1) % generation.blockedEvery == 0)
            g.blocked = first + int(random.bounded(i));
        g.dbid = 1 + int(random.bounded(2));
        g.loginame = i % 3 == 0 ? QStringLiteral("sa") : QStringLiteral("app_user");
        g.cpu = int(random.bounded(100000));
        parseSqlDateTime(QStringLiteral("2026-12-13 08:%1:%2.000")
                             .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                             .arg(i % 60, 2, 10, QLatin1Char('0')),
                         &g.loginTime);
        g.openTran = g.blocked ? 1 : 0;
        g.status = g.blocked ? QStringLiteral("suspended") : QStringLiteral("sleeping");
        g.hostname = hosts[i % 4];
        g.programName = programs[i % 4];
        g.hostprocess = QString::number(1000 + i % 9000);
        g.netAddress = QStringLiteral("00155D0A%1").arg(i % 65536, 4, 16, QLatin1Char('0')).toUpper();
        g.inputbuffer = pool[std::size_t(i % poolSize)];
        g.goneBeforeInputbuffer = generation.goneEvery > 0 && (i + 1) % generation.goneEvery == 0;
        g.lastBatch = g.loginTime;
        fillWait(&g, true, true, true);
        sessions->push_back(std::move(g));
    }
}

QString generatedStatement(int index, int bytes, quint32 seed)
{
    static const QString pieces[] = {
        QStringLiteral("select o.order_id, o.amount from orders o where o.customer_id = 42 "),
        QStringLiteral("update 库存 set 数量 = 数量 - 1 where 商品编号 = 'A-1001' "),
        QStringLiteral("insert into audit_log(event, detail) values ('checkout', '订单已提交') "),
        QStringLiteral("delete from session_cache where expires < getdate() "),
        QStringLiteral("-- 月度报表 汇总\nselect sum(金额) from 销售明细 group by 地区 "),
    };
    QRandomGenerator random(seed + quint32(index) * 7919u);
    QString text = QStringLiteral("/* gen %1 */ ").arg(index);
    int used = int(text.toUtf8().size());
    while (used < bytes) {
        const QString &piece = pieces[random.bounded(5)];
        for (const QChar c : piece) {
            const int size = c.unicode() < 0x80 ? 1 : 3;
            if (used + size > bytes)
                return text;
            text += c;
            used += size;
        }
    }
    return text;
}

} // namespace standin
