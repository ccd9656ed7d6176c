#pragma once

#include "error.h"
#include "loginparams.h"

// Logs in through db-lib with the tool's own client configuration; the DBPROCESS, or null
// with `error`. A TLS handshake that the library only reports as failed is tried a second
// time with logging on, to tell the user why the certificate was refused.
[[nodiscard]] void *dbLogin(const LoginParams &params, Error *error);
