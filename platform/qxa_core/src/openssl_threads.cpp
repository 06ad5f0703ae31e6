#include "qxa_core/qxa_core.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace QxaCore {

// OpenSSL 3 locks its own data and keeps per-thread state itself, so the old
// locking and thread-id callbacks have nothing to replace. Set-up only checks
// that the library is initialised; shut-down releases the calling thread's
// state before the library's clean-up.
void OpenSSLThreadSetup()
{
    if (OPENSSL_init_crypto(0, nullptr) != 1)
        wxLogError("OpenSSL initialisation failed: %s", ERR_error_string(ERR_get_error(), nullptr));
}

void OpenSSLThreadShutdown()
{
    OPENSSL_thread_stop();
}

}  // namespace QxaCore
