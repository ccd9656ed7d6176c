#include "keyring.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

namespace {

const QString service = QStringLiteral("morvane");

// A lookup waits this long: an absent keyring answers at once, a locked one would wait
// for a person to unlock it.
constexpr int lookupMs = 1000;
// Storing and removing are asked for by a person, who may have to unlock the keyring.
constexpr int changeMs = 60000;

struct Answer
{
    bool done = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString password;
};

// Runs `job` and waits for it at most `ms`. A job that has not finished by then is
// left to finish (and delete itself) on its own; its answer is dropped.
Answer run(QKeychain::Job *job, int ms)
{
    Answer answer;
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QEventLoop loop;
    // The connection ends with `loop`, before a late answer could reach it.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&answer, &loop](QKeychain::Job *finished) {
        answer.done = true;
        answer.error = finished->error();
        answer.errorText = finished->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            answer.password = read->textData();
        loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    job->start();
    if (!answer.done)
        loop.exec();
    return answer;
}

QString failure(const Answer &answer)
{
    if (!answer.done)
        return QStringLiteral("the system keyring did not answer");
    return QStringLiteral("the system keyring: %1").arg(answer.errorText);
}

} // namespace

PasswordStore systemKeyring()
{
    PasswordStore store;
    store.lookup = [](const QString &user) -> std::optional<QString> {
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setKey(user);
        const Answer answer = run(job, lookupMs);
        if (!answer.done || answer.error != QKeychain::NoError)
            return std::nullopt;
        return answer.password;
    };
    store.store = [](const QString &user, const QString &password) {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setKey(user);
        job->setTextData(password);
        const Answer answer = run(job, changeMs);
        return answer.done && answer.error == QKeychain::NoError ? QString() : failure(answer);
    };
    store.remove = [](const QString &user, bool *found) {
        // The Secret Service removes nothing without saying so: ask first.
        auto *read = new QKeychain::ReadPasswordJob(service);
        read->setKey(user);
        const Answer held = run(read, changeMs);
        *found = held.done && held.error == QKeychain::NoError;
        if (held.done && held.error == QKeychain::EntryNotFound)
            return QString();
        auto *job = new QKeychain::DeletePasswordJob(service);
        job->setKey(user);
        const Answer answer = run(job, changeMs);
        return answer.done && answer.error == QKeychain::NoError ? QString() : failure(answer);
    };
    return store;
}
