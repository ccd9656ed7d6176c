#pragma once

#include "eventfileread.h"

class Connection;

// The deadlocks of an Azure SQL Database on the open connection `cn`: in master the
// ones Azure records for the logical server; in a user database the ring buffer of the
// opt-in event session. When neither is there, the reason says so and names the opt-in
// command. Never an error: a refusal is a reason in the result.
[[nodiscard]] EventRead readAzureDeadlocks(Connection &cn, const QString &address);

// The command that prints (and with --yes runs) the opt-in for `address`.
[[nodiscard]] QString deadlockSessionCommand(const QString &address);
