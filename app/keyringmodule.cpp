#include "keyring.h"
#include "keyringondemand.h"
#include "modules.h"

extern "C" Q_DECL_EXPORT void morvaneKeyring(PasswordStore *store)
{
    *store = systemKeyring();
}
