#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// A deadlock as the server's xml_deadlock_report describes it, and a long lock wait
// as its wait_info event does. Parsed with QXmlStreamReader from the event's text,
// which the caller already holds; no DTD, no entity beyond XML's own, a bounded depth,
// count and size, and characters XML forbids shown by a sign rather than refused.

struct DeadlockFrame
{
    QString procName;
    int line = 0;
    qint64 stmtStart = -1;
    qint64 stmtEnd = -1;
    QString sqlHandle;
    QString text;
};

struct DeadlockProcess
{
    QString id;
    int spid = 0;
    int ecid = 0;
    QString login;
    QString host;
    QString program;
    QString isolation;
    qint64 logUsed = 0;
    QString transactionName;
    QString waitResource;
    QString lockMode;   // the mode it waits for
    qint64 waitTimeMs = 0;
    QString status;
    int currentDb = 0;
    QString currentDbName;
    QString lastTranStarted;
    QVector<DeadlockFrame> frames;
    QString inputBuffer;
    bool victim = false;
    // The statement the process was running: its first frame's text, else its input buffer.
    [[nodiscard]] QString statement() const;
};

// An owner or waiter of a resource. For a lock `mode` (and `requestType` for a waiter,
// "wait" or "convert"); for an exchange the event and producer/consumer type.
struct DeadlockLock
{
    QString processId;
    QString mode;
    QString requestType;
    QString event;
    QString type;
};

struct DeadlockResource
{
    // The element's name: keylock, pagelock, ridlock, objectlock, rowgrouplock,
    // exchangeEvent, threadpool, applicationlock, metadatalock, databaselock, filelock,
    // hobtlock, extentlock, allocunitlock, ... (any other kept as it comes).
    QString kind;
    QString id;
    QString mode;
    int databaseId = 0;
    qint64 objectId = 0; // objid, where given
    qint64 hobtId = 0;   // hobtid or associatedObjectId
    QString objectName;  // the XML's objectname, else resolved
    QString indexName;
    QString nameReason;  // why the object has no name
    QMap<QString, QString> attributes; // every attribute as given
    QVector<DeadlockLock> owners;
    QVector<DeadlockLock> waiters;
    // What the resource is, shown: the object (and index), else its kind and ids.
    [[nodiscard]] QString shownName() const;
};

struct Deadlock
{
    QDateTime time; // UTC
    QVector<DeadlockProcess> processes;
    QVector<DeadlockResource> resources;
    QString xml; // the <deadlock> element as the server wrote it
    [[nodiscard]] QVector<const DeadlockProcess *> victims() const;
    [[nodiscard]] const DeadlockProcess *process(const QString &id) const;
    // The objects involved, each once, in the order met.
    [[nodiscard]] QStringList objects() const;
    // How a process is named: its session ("53"), and for a parallel query's threads
    // (a non-zero ecid, or another process of the same session) the thread too ("58.1").
    [[nodiscard]] QString sessionLabel(const DeadlockProcess &process) const;
};

struct LockWait
{
    QDateTime time; // UTC
    QString waitType;
    qint64 durationMs = 0;
    int sessionId = 0;
    QString resource;
    QString statement;
};

// What a parse gives: the value, or the reason there is none.
template <typename T>
struct Parsed
{
    std::optional<T> value;
    QString reason;
    int mended = 0; // characters XML forbids, shown by a sign (see mendXmlCharacters)
};

// An xml_deadlock_report event (<event>…<deadlock>) or a bare <deadlock> element.
[[nodiscard]] Parsed<Deadlock> parseDeadlock(const QString &xml);
// A wait_info event.
[[nodiscard]] Parsed<LockWait> parseLockWait(const QString &xml);
// Calls `event` with the name and the text of each <event> of a ring buffer target's
// XML (characters XML forbids already shown by a sign); false (and `reason`) when the XML
// is refused or broken, after the events before the fault.
bool forEachRingBufferEvent(const QString &xml, const std::function<void(const QString &name, const QString &event)> &event,
                            QString *reason);

// The same deadlock again: its resources' kinds, objects, indexes and modes, and the
// hashes of its statements with their literals taken out; no session, host or value.
[[nodiscard]] QString deadlockSignature(const Deadlock &deadlock);
// A statement with its literals (strings, numbers) replaced and its blanks collapsed.
[[nodiscard]] QString statementShape(const QString &statement);

// The longest XML text and the deepest nesting the parsers accept.
constexpr qsizetype MaxEventChars = 64 * 1024 * 1024;
constexpr int MaxDepth = 64;
