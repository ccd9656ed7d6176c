#pragma once

#include <QString>

// The client library's common failures in the tool's own words. db-lib's texts name
// another product and are English; the window is Chinese and talks about SQL Server.
// `number` is the db-lib error number, `osError` the system's errno it came with (0 for
// none), `address` the server as typed. Empty when the failure is none of the common
// ones (time-out, refused, unreachable, connection lost, name not found, TLS failure).
[[nodiscard]] QString clientFailureText(int number, int osError, const QString &address);

// The text shown for a failure of the library: the tool's line, then the library's own
// text as the second line; the library's text alone when there is no line of the tool's.
[[nodiscard]] QString clientFailureMessage(int number, int osError, const QString &address,
                                           const QString &libraryText);

// What an Azure SQL login refusal means and what to do, in Chinese, for the server's
// messages 40615 (the server's firewall), 40532 (the gateway found no such server) and
// 18456 (login failed) when `azure` (an Azure host, or an address naming a database, as a
// contained user's does); empty for any other.
[[nodiscard]] QString azureLoginHint(int number, bool azure);
