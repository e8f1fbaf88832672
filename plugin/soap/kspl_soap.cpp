/* Context set-up for the management SOAP client: namespace table and TLS. */
#include "plugin/soap/kspl_soap.h"

#include <mutex>
#include <strings.h>

int kspl_soap_endpoint_ok(const char *endpoint)
{
    static const char scheme[] = "https://";
    const size_t scheme_len = sizeof scheme - 1;
    if (endpoint == NULL || strncasecmp(endpoint, scheme, scheme_len) != 0)
        return 0;
    const char *host = endpoint + scheme_len;
    if (*host == '\0' || *host == '/' || *host == ':')
        return 0;
    /* The endpoint ends up in the request line and the Host header: a blank or a
     * control character there could add lines of its own. */
    for (const unsigned char *p = (const unsigned char *)endpoint; *p; ++p) {
        if (*p <= ' ' || *p == 0x7f)
            return 0;
    }
    return 1;
}

static const char *absent_if_empty(const char *s)
{
    return s != NULL && *s != '\0' ? s : NULL;
}

int kspl_soap_setup(struct soap *soap, const char *endpoint, const char *certfile,
                    const char *password, const char *cafile, const char *randfile)
{
    if (!kspl_soap_endpoint_ok(endpoint))
        return KSPL_SOAP_BAD_ENDPOINT;

    static std::once_flag ssl_once;
    std::call_once(ssl_once, soap_ssl_init);

    soap_set_namespaces(soap, uxproduct::namespaces);
    /* Only the CA file is trusted (no system CA directory), the server must present a
     * certificate that verifies against it, and the host check stays on. */
    return soap_ssl_client_context(soap, SOAP_SSL_DEFAULT | SOAP_SSL_NO_DEFAULT_CA_PATH,
                                   absent_if_empty(certfile), absent_if_empty(password),
                                   absent_if_empty(cafile), NULL, absent_if_empty(randfile));
}
