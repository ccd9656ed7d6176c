#include "keyringondemand.h"

#include "modules.h"

#include <mutex>
#include <unistd.h>

namespace {

struct LoadedKeyring
{
    PasswordStore store;
    QString failure;
};

const LoadedKeyring &loadedKeyring()
{
    static LoadedKeyring keyring;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error;
        if (auto *entry = reinterpret_cast<KeyringEntry>(moduleEntry("morvane-keyring", MORVANE_KEYRING_ENTRY, &error)))
            entry(&keyring.store);
        else
            keyring.failure = QStringLiteral("the system keyring could not be loaded: %1").arg(QString::fromStdString(error));
    });
    return keyring;
}

// Where D-Bus finds the session bus: the variable, else the user's runtime folder.
bool sessionBusKnown()
{
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && ::access((runtime + "/bus").constData(), F_OK) == 0;
}

} // namespace

PasswordStore keyringOnDemand()
{
    PasswordStore store;
    store.lookup = [](const QString &user) -> std::optional<QString> {
        // The keyring answers over the session bus; without one nothing can be stored.
        if (!sessionBusKnown())
            return std::nullopt;
        const LoadedKeyring &keyring = loadedKeyring();
        return keyring.store.lookup ? keyring.store.lookup(user) : std::nullopt;
    };
    store.store = [](const QString &user, const QString &password) {
        const LoadedKeyring &keyring = loadedKeyring();
        return keyring.store.store ? keyring.store.store(user, password) : keyring.failure;
    };
    store.remove = [](const QString &user, bool *found) {
        const LoadedKeyring &keyring = loadedKeyring();
        *found = false;
        return keyring.store.remove ? keyring.store.remove(user, found) : keyring.failure;
    };
    return store;
}
