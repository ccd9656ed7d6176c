/*
 * Builds a recorder's forwarding config from a team URL text: a refused URL yields none with the
 * parser's error, and the keyring is asked for a password only when a lookup is registered.
 */
#include "teamsettings.h"

#include <QSysInfo>

std::optional<HistoryForwarder::Config> teamHistoryConfig(const QString &text, const Settings &settings, QString *error)
{
    const std::optional<TeamUrl> url = parseTeamUrl(text, error);
    if (!url)
        return std::nullopt;
    HistoryForwarder::Config config;
    config.url = *url;
    config.recorderId = recorderId(QSysInfo::machineHostName(), settings.historyRecorderId);
    if (const PasswordStore &store = Settings::passwordStore(); store.lookup)
        config.password = store.lookup(url->keyringName()).value_or(QString());
    return config;
}
