#include "deadlockbench.h"

#include "connection.h"
#include "deadlock.h"
#include "deadlocknames.h"
#include "eventfileread.h"
#include "settings.h"
#include "standinserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/resource.h>

#include <utility>

namespace {

constexpr int Events = 5000;
constexpr int Deadlocks = 1000;
constexpr int Waits = 500;
constexpr int Files = 4;
constexpr int BufferBytes = 64 * 1024;

long statusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// A deadlock of two processes on keys of the demo's kind, about 12 KB: long statements
// (a procedure's text in its frames), distinct values so that each event is its own.
QString deadlockXml(int n)
{
    const QString padding = QStringLiteral("/* 批处理说明：扣减库存并记录流水，编号 %1 */ ").arg(n).repeated(40);
    const auto process = [&](const QString &id, int spid, const QString &mode, const QString &table) {
        return QStringLiteral(
                   "<process id=\"%1\" taskpriority=\"0\" logused=\"264\" waitresource=\"KEY: 5:7205759404513%2 (8194443284a0)\" "
                   "waittime=\"%3\" ownerId=\"%4\" transactionname=\"user_transaction\" lasttranstarted=\"2026-12-13T08:20:14.203\" "
                   "lockMode=\"%5\" schedulerid=\"2\" kpid=\"5240\" status=\"suspended\" spid=\"%2\" sbid=\"0\" ecid=\"0\" "
                   "priority=\"0\" trancount=\"2\" clientapp=\"库存同步\" hostname=\"ERP-APP%2\" hostpid=\"3410\" "
                   "loginname=\"erp_app\" isolationlevel=\"read committed (2)\" xactid=\"%4\" currentdb=\"5\" "
                   "currentdbname=\"ERP\" lockTimeout=\"4294967295\"><executionStack>"
                   "<frame procname=\"ERP.dbo.扣减库存\" line=\"12\" stmtstart=\"540\" stmtend=\"812\" "
                   "sqlhandle=\"0x03000500a1b2c3d4e5f60718293a4b5c6d7e8f90\">update %6 set 数量 = 数量 - %4 where 商品编号 = "
                   "N'SKU-%4' and 数量 &gt;= 1 %7</frame></executionStack><inputbuf>exec dbo.扣减库存 @id = N'SKU-%4' %7"
                   "</inputbuf></process>")
            .arg(id)
            .arg(spid)
            .arg(1000 + n % 5000)
            .arg(n * 7 + spid)
            .arg(mode, table, padding);
    };
    return QStringLiteral("<deadlock><victim-list><victimProcess id=\"p1\"/></victim-list><process-list>%1%2</process-list>"
                          "<resource-list><keylock hobtid=\"72057594045267968\" dbid=\"5\" objectname=\"ERP.dbo.库存\" "
                          "indexname=\"PK_库存\" id=\"lock1\" mode=\"X\" associatedObjectId=\"72057594045267968\">"
                          "<owner-list><owner id=\"p2\" mode=\"X\"/></owner-list><waiter-list><waiter id=\"p1\" mode=\"U\" "
                          "requestType=\"wait\"/></waiter-list></keylock><keylock hobtid=\"72057594045136896\" dbid=\"5\" "
                          "objectname=\"ERP.dbo.订单\" indexname=\"PK_订单\" id=\"lock2\" mode=\"U\" "
                          "associatedObjectId=\"72057594045136896\"><owner-list><owner id=\"p1\" mode=\"U\"/></owner-list>"
                          "<waiter-list><waiter id=\"p2\" mode=\"X\" requestType=\"wait\"/></waiter-list></keylock>"
                          "</resource-list></deadlock>")
        .arg(process(QStringLiteral("p1"), 54, QStringLiteral("U"), QStringLiteral("库存")),
             process(QStringLiteral("p2"), 53, QStringLiteral("X"), QStringLiteral("订单")));
}

// The 20 MB file: every fifth event a deadlock, every tenth (of the rest) a lock wait,
// the others diagnostics results padded to fill the files.
QByteArray scenario(const QString &password, qint64 *fileBytes)
{
    QJsonArray files;
    QJsonArray buffers;
    QJsonArray events;
    qint64 inBuffer = 0, inFile = 0, offset = 5120, total = 0;
    int file = 0, waits = 0;
    const int perFile = Events / Files;
    const QDateTime start(QDate(2026, 12, 12), QTime(0, 0), Qt::UTC);
    const auto flushBuffer = [&] {
        if (events.isEmpty())
            return;
        buffers.append(QJsonObject{{"offset", offset}, {"events", events}});
        offset += inBuffer;
        events = {};
        inBuffer = 0;
    };
    for (int i = 0; i < Events; ++i) {
        const QString time = start.addSecs(i * 15).toString(Qt::ISODateWithMs);
        QJsonObject e;
        qint64 bytes = 0;
        if (i % (Events / Deadlocks) == 0) {
            const QString xml = deadlockXml(i);
            e = {{"name", "xml_deadlock_report"}, {"timestamp", time}, {"deadlock_xml", xml}};
            bytes = xml.toUtf8().size() + 200;
        } else if (waits < Waits && i % 8 == 1) {
            ++waits;
            e = {{"name", "wait_info"}, {"timestamp", time}, {"wait_type", "LCK_M_X"}, {"duration", 31000 + i},
                 {"session_id", 51 + i % 500}, {"sql_text", QStringLiteral("update 订单 set 状态 = 1 where 订单号 = %1").arg(i)}};
            bytes = 900;
        } else {
            e = {{"name", "sp_server_diagnostics_component_result"}, {"timestamp", time}, {"bytes", 1700}};
            bytes = 1900;
        }
        events.append(e);
        inBuffer += bytes;
        inFile += bytes;
        total += bytes;
        if (inBuffer >= BufferBytes)
            flushBuffer();
        if ((i + 1) % perFile == 0) {
            flushBuffer();
            files.append(QJsonObject{{"name", QStringLiteral("system_health_0_%1.xel").arg(134098272000000000LL + file++)},
                                     {"buffers", buffers}});
            buffers = {};
            offset = 5120;
            inFile = 0;
        }
    }
    *fileBytes = total;
    const QJsonObject root{{"logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", password}}}},
                           {"databases", QJsonObject{{"1", "master"}, {"5", "ERP"}}},
                           {"system_health", QJsonObject{{"files", files}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

int runDeadlockReadChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Connection cn;
    cn.setSettings(Settings::load());
    if (cn.setServerAddress(QString::fromLocal8Bit(argv[2])) || cn.open())
        return 1;
    const long baseKb = statusKb("VmRSS:");
    const double cpuBefore = cpuMs();
    QElapsedTimer clock;
    clock.start();
    int deadlocks = 0, waits = 0;
    {
        EventRead read = readServerEvents(cn, {});
        QVector<Deadlock> parsed;
        for (ServerEvent &e : read.events) {
            // As --deadlocks does: the event's text goes once parsed.
            const QString data = std::exchange(e.data, QString());
            if (e.kind == ServerEvent::Deadlock) {
                Parsed<Deadlock> d = parseDeadlock(data);
                if (d.value) {
                    deadlockSignature(*d.value);
                    parsed << std::move(*d.value);
                }
            } else if (parseLockWait(data).value) {
                ++waits;
            }
        }
        nameDeadlockObjects(cn, &parsed);
        deadlocks = int(parsed.size());
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    std::printf("ms=%.1f cpu_ms=%.1f base_kb=%ld peak_kb=%ld deadlocks=%d waits=%d\n", ms, cpuMs() - cpuBefore, baseKb,
                statusKb("VmHWM:"), deadlocks, waits);
    return deadlocks == Deadlocks && waits == Waits ? 0 : 1;
}

void runDeadlockBenchmark(const BenchSetup &setup)
{
    qint64 fileBytes = 0;
    const QString path = setup.dir + QStringLiteral("/system-health.json");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(scenario(setup.password, &fileBytes)) < 0)
            return;
    }
    StandinServer standin;
    standin.setProgram(QString::fromStdString(setup.standin));
    QString error;
    if (!standin.start(path, &error)) {
        print(QStringLiteral("the stand-in did not start: %1").arg(error));
        return;
    }
    std::vector<double> wall, cpu, extra;
    for (int i = 0; i < setup.repeat; ++i) {
        const RunResult r = runProcess({setup.self, "--deadlock-read", standin.address().toStdString()}, setup.toolEnv,
                                       {}, true, true);
        if (r.status != 0) {
            print(QStringLiteral("the first read failed: %1").arg(QString::fromStdString(r.out)));
            return;
        }
        wall.push_back(field(r.out, "ms"));
        cpu.push_back(field(r.out, "cpu_ms"));
        extra.push_back((field(r.out, "peak_kb") - field(r.out, "base_kb")) / 1024.0);
    }
    // The read with nothing new, in this process: from the cursor the first read left.
    qputenv("MORVANE_USER", "sa");
    qputenv("MORVANE_PASSWORD", setup.password.toUtf8());
    Connection cn;
    cn.setSettings(Settings::load());
    if (cn.setServerAddress(standin.address()) || cn.open()) {
        print(QStringLiteral("no login for the idle read"));
        return;
    }
    const EventRead first = readServerEvents(cn, {});
    std::vector<double> idleMs;
    const qsizetype batchesBefore = standin.log().count("\"kind\":\"batch\"");
    const int idleReads = 20;
    int idleEvents = 0;
    for (int i = 0; i < idleReads; ++i) {
        QElapsedTimer clock;
        clock.start();
        const EventRead idle = readServerEvents(cn, first.cursor);
        idleMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        idleEvents += int(idle.events.size());
    }
    const double batches = double(standin.log().count("\"kind\":\"batch\"") - batchesBefore) / idleReads;
    print(QString());
    print(QStringLiteral("system_health: %1 MB event file in %2 files, %3 events (%4 deadlocks, %5 lock waits); medians of %6")
              .arg(fmt(double(fileBytes) / 1e6)).arg(Files).arg(Events).arg(Deadlocks).arg(Waits).arg(setup.repeat));
    print(QStringLiteral("| read | wall | tool CPU | extra memory (peak RSS over the logged-in process) | batches |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|"));
    print(QStringLiteral("| first read, parse, signatures, names | %1 | %2 | %3 MB | 2 |")
              .arg(::ms(median(wall)), ::ms(median(cpu)), fmt(median(extra))));
    print(QStringLiteral("| nothing new (%1 reads, %2 events) | %3 | | | %4 |")
              .arg(idleReads).arg(idleEvents).arg(::ms(median(idleMs)), fmt(batches, 0)));
}
