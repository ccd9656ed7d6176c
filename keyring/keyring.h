#pragma once

#include "settings.h"

// The system keyring (the Secret Service on Linux) under the service name "morvane",
// one entry per login name. Needs a QCoreApplication: each call runs a local event
// loop until the keyring answers or its time is up, and then gives up on it.
[[nodiscard]] PasswordStore systemKeyring();
