/* Fuzz target: the first block of each side of a CONNECT tunnel, tested for a client and
 * a server hello as the tunnel does before it relays, and whether it awaits more. */
#include <stdint.h>

#include "daemon/http/tls_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    (void)ssl_check_client_hello(text, size);
    (void)ssl_check_server_hello(text, size);
    (void)ssl_hello_incomplete(text, size, 1);
    (void)ssl_hello_incomplete(text, size, 0);
    return 0;
}
