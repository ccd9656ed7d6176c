#include "eventlog.h"

#include <QDateTime>
#include <QJsonDocument>

namespace standin {

EventLog::~EventLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool EventLog::open(const QString &path)
{
    m_file = std::fopen(path.toLocal8Bit().constData(), "a");
    return m_file != nullptr;
}

void EventLog::write(QJsonObject entry)
{
    if (!m_file)
        return;
    entry.insert(QStringLiteral("time"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(line.constData(), 1, std::size_t(line.size()), m_file);
    std::fflush(m_file);
}

} // namespace standin
