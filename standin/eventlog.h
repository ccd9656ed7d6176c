#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <mutex>

namespace standin {

// The --log file: one compact JSON object per line, written and flushed whole. Holds
// no password: callers log only whether one was given.
class EventLog
{
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    bool open(const QString &path);
    void write(QJsonObject entry);

private:
    std::mutex m_mutex;
    std::FILE *m_file = nullptr;
};

} // namespace standin
