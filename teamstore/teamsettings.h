#pragma once

#include "historyforwarder.h"
#include "settings.h"
#include "teamurl.h"

#include <optional>

// The team's database as --history-url or [history] url names it, for a recorder: its
// id (host name and [history] recorder_id) and the password stored in the keyring for
// the URL (TeamUrl::keyringName()), else none, and libpq looks in ~/.pgpass. None, with
// `error`, when the URL is refused.
[[nodiscard]] std::optional<HistoryForwarder::Config> teamHistoryConfig(const QString &url, const Settings &settings,
                                                                        QString *error);
