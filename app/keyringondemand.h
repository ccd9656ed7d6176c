#pragma once

#include "settings.h"

// What the keyring module exports (MORVANE_KEYRING_ENTRY): fills *store with the system
// keyring.
using KeyringEntry = void (*)(PasswordStore *store);

// A password store that loads the keyring module the first time it is asked, so that
// the modes that never need a stored password never load D-Bus. When the module cannot
// be loaded, lookups find nothing and changes fail with the loader's reason.
[[nodiscard]] PasswordStore keyringOnDemand();
