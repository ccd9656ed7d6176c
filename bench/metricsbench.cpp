#include "metricsbench.h"

#include "standinserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <unistd.h>
#include <zlib.h>

namespace {

// The spellings of one stand-in's address the recorder takes for different servers. The
// recorder keeps one server per address however it is written (host in any case, comma
// or colon, "tcp:"), so a name and the address are the two a stand-in can stand for.
QStringList spellings(int port)
{
    const QString p = QString::number(port);
    return {QStringLiteral("127.0.0.1:") + p, QStringLiteral("localhost:") + p};
}

// A field of /proc/PID/status ("VmHWM", "Threads"), as a number; -1 when absent.
double statusField(qint64 pid, const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').first().toDouble();
    return -1;
}

// A gzip body inflated; empty when it is not one.
QByteArray gunzip(const QByteArray &data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    QByteArray out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

// user + system CPU of a process so far, in ms.
double cpuMsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// One scrape over a fresh connection, asking for gzip as Prometheus does; the body
// inflated, the time from connecting to the last byte in `ms` and the bytes that came
// over the wire in `wireBytes`. Empty on failure.
QByteArray scrape(quint16 port, double *ms, qint64 *wireBytes = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain;version=0.0.4\r\n"
                 "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    qint64 length = -1;
    qsizetype bodyAt = -1;
    while (socket.waitForReadyRead(5000)) {
        reply += socket.readAll();
        if (bodyAt < 0 && (bodyAt = reply.indexOf("\r\n\r\n")) >= 0) {
            static const QRegularExpression header(QStringLiteral("(?i)content-length: *(\\d+)"));
            length = header.match(QString::fromLatin1(reply.left(bodyAt))).captured(1).toLongLong();
            bodyAt += 4;
        }
        if (bodyAt >= 0 && reply.size() - bodyAt >= length)
            break;
    }
    *ms = timer.nsecsElapsed() / 1e6;
    if (bodyAt < 0)
        return {};
    if (wireBytes)
        *wireBytes = reply.size();
    static const QRegularExpression gzipped(QStringLiteral("(?i)content-encoding: *gzip"));
    return gzipped.match(QString::fromLatin1(reply.left(bodyAt))).hasMatch() ? gunzip(reply.mid(bodyAt)) : reply.mid(bodyAt);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

bool runMetricsBenchmarks(const BenchSetup &s, int servers, int seconds)
{
    const int interval = 5;
    const QString scenario = s.dir + QStringLiteral("/metrics-1000.json");
    {
        QFile f(scenario);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "include_connections": false,
 "generate": {"count": 1000, "blocked_every": 20, "statement_bytes": 200, "seed": 7}})")
                    .arg(s.password).toUtf8());
    }
    print(QStringLiteral("\n### Metrics: one recorder on one core, %1 servers of 1,000 sessions (5 % blocked), every %2 s for %3 s\n")
              .arg(servers).arg(interval).arg(seconds));
    std::vector<std::unique_ptr<StandinServer>> standins;
    QStringList addresses;
    while (addresses.size() < servers) {
        auto standin = std::make_unique<StandinServer>();
        standin->setProgram(QString::fromStdString(s.standin));
        standin->setLogged(false);
        QString error;
        if (!standin->start(scenario, &error)) {
            print(QStringLiteral("the stand-in did not start: %1").arg(error));
            return false;
        }
        for (const QString &address : spellings(standin->port()))
            if (addresses.size() < servers)
                addresses << address;
        standins.push_back(std::move(standin));
    }

    QProcess recorder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &[key, value] : s.toolEnv)
        env.insert(QString::fromStdString(key), QString::fromStdString(value));
    // The recorder's history file goes to the run's folder, not the user's.
    env.insert(QStringLiteral("XDG_STATE_HOME"), s.dir + QStringLiteral("/metrics-state"));
    recorder.setProcessEnvironment(env);
    recorder.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("-c"), QStringLiteral("0"), QString::fromStdString(s.tool),
                          QStringLiteral("--record"), QStringLiteral("--interval"), QString::number(interval),
                          QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0")};
    recorder.start(QStringLiteral("taskset"), arguments + addresses);
    QByteArray said;
    static const QRegularExpression at(QStringLiteral("metrics at http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    QRegularExpressionMatch match;
    while (!(match = at.match(QString::fromUtf8(said))).hasMatch() && recorder.waitForReadyRead(30000))
        said += recorder.readAll();
    if (!match.hasMatch()) {
        print(QStringLiteral("the recorder did not start: %1").arg(QString::fromUtf8(said.right(2000))));
        return false;
    }
    const auto port = quint16(match.captured(1).toUInt());

    // Last sample time per server, from one scrape.
    static const QRegularExpression stamp(
        QStringLiteral("^morvane_last_sample_timestamp_seconds\\{server=\"([^\"]*)\"\\} (\\S+)$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression duration(
        QStringLiteral("^morvane_sample_duration_seconds\\{server=\"[^\"]*\"\\} (\\S+)$"),
        QRegularExpression::MultilineOption);
    const auto stamps = [](const QByteArray &text) {
        QHash<QString, double> byServer;
        for (const QRegularExpressionMatch &m : stamp.globalMatch(QString::fromUtf8(text)))
            byServer.insert(m.captured(1), m.captured(2).toDouble());
        return byServer;
    };

    // Warm-up: every server read once.
    QElapsedTimer warm;
    warm.start();
    for (;;) {
        double ms = 0;
        const QByteArray text = scrape(port, &ms);
        if (stamps(text).size() == servers)
            break;
        if (warm.elapsed() > 120000) {
            print(QStringLiteral("not every server was sampled within 120 s"));
            recorder.kill();
            recorder.waitForFinished();
            return false;
        }
        recorder.waitForReadyRead(200); // paces the polling; also drains the recorder's lines
        recorder.readAll();
    }

    const double cpuStart = cpuMsOf(recorder.processId());
    double firstMs = 0;
    static const QRegularExpression failures(
        QStringLiteral("^morvane_sample_failures_total\\{server=\"[^\"]*\"\\} (\\S+)$"), QRegularExpression::MultilineOption);
    const auto failed = [](const QByteArray &text) {
        double sum = 0;
        for (const QRegularExpressionMatch &m : failures.globalMatch(QString::fromUtf8(text)))
            sum += m.captured(1).toDouble();
        return sum;
    };
    const QByteArray firstText = scrape(port, &firstMs);
    const double failedBefore = failed(firstText);
    QHash<QString, double> last = stamps(firstText);
    QHash<QString, int> samples;
    std::vector<double> scrapeMs;
    double longestSampleS = 0;
    double stalestS = 0;
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < seconds * 1000LL) {
        double ms = 0;
        const QByteArray text = scrape(port, &ms);
        if (text.isEmpty())
            continue;
        scrapeMs.push_back(ms);
        const QHash<QString, double> now = stamps(text);
        const double wall = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (it.value() != last.value(it.key()))
                ++samples[it.key()];
            stalestS = std::max(stalestS, wall - it.value());
        }
        for (const QRegularExpressionMatch &m : duration.globalMatch(QString::fromUtf8(text)))
            longestSampleS = std::max(longestSampleS, m.captured(1).toDouble());
        last = now;
        recorder.waitForReadyRead(200);
        recorder.readAll();
    }
    const double cpuMs = cpuMsOf(recorder.processId()) - cpuStart;
    const double threads = statusField(recorder.processId(), "Threads");
    const double peakRssMb = statusField(recorder.processId(), "VmHWM") / 1024.0;
    qint64 wireBytes = 0;
    double lastMs = 0;
    const QByteArray lastText = scrape(port, &lastMs, &wireBytes);
    const qsizetype textBytes = lastText.size();
    const double failedInWindow = failed(lastText) - failedBefore;
    recorder.terminate();
    if (!recorder.waitForFinished(15000)) {
        recorder.kill();
        recorder.waitForFinished();
    }

    int serverSamples = 0;
    for (int n : samples)
        serverSamples += n;
    const double cpuPerSample = serverSamples > 0 ? cpuMs / serverSamples : -1;
    const double capacity = cpuPerSample > 0 ? interval * 1000.0 / cpuPerSample : 0;
    const bool keptPace = stalestS < 2.0 * interval;
    const double p50 = percentile(scrapeMs, 0.5);
    const double p99 = percentile(scrapeMs, 0.99);
    print(QStringLiteral("| measure | value | target | |"));
    print(QStringLiteral("|---|---:|---:|---|"));
    print(QStringLiteral("| server-samples in %1 s | %2 (%3 expected) | | |")
              .arg(seconds).arg(serverSamples).arg(servers * seconds / interval));
    print(QStringLiteral("| of which failed | %1 | 0 | |").arg(failedInWindow));
    print(QStringLiteral("| recorder CPU per server-sample | %1 ms | | |").arg(fmt(cpuPerSample, 2)));
    print(QStringLiteral("| recorder CPU share of its core | %1 % | | |").arg(fmt(100.0 * cpuMs / (seconds * 1000.0))));
    print(QStringLiteral("| servers one core samples every %1 s at that cost | %2 | ≥ 100 | %3 |")
              .arg(interval).arg(qRound(capacity)).arg(capacity >= 100 ? QStringLiteral("met") : QStringLiteral("MISSED")));
    print(QStringLiteral("| every server sampled within 2 intervals (stalest %1 s, longest sample %2 s) | %3 | yes | %4 |")
              .arg(fmt(stalestS)).arg(fmt(longestSampleS, 2)).arg(keptPace ? QStringLiteral("yes") : QStringLiteral("no"))
              .arg(keptPace ? QStringLiteral("met") : QStringLiteral("MISSED")));
    print(QStringLiteral("| recorder threads / peak RSS | %1 / %2 MB | | |").arg(threads).arg(fmt(peakRssMb, 0)));
    print(QStringLiteral("| the text / what the scrape carried (gzip) | %1 KB / %2 KB | | |")
              .arg(fmt(double(textBytes) / 1024.0, 0), fmt(double(wireBytes) / 1024.0, 0)));
    print(QStringLiteral("| scrape of %1 servers, new connection each (%2 scrapes): p50 / p99 | %3 / %4 ms | p99 ≤ 50 ms | %5 |")
              .arg(servers).arg(scrapeMs.size()).arg(ms(p50), ms(p99))
              .arg(p99 >= 0 && p99 <= 50 ? QStringLiteral("met") : QStringLiteral("MISSED")));
    return capacity >= 100 && keptPace && p99 >= 0 && p99 <= 50;
}
