// Only the OpenSSL part of the agent's start-up: load the libraries, initialise
// them and seed the random generator, as the agent's constructor does.
#include <openssl/rand.h>
#include <openssl/ssl.h>

int main()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    for (int i = 0; i < 100; ++i) {
        RAND_poll();
        if (RAND_status() == 1)
            break;
    }
    return 0;
}
