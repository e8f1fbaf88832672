/* Client side of the product's local management SOAP service: the generated message
 * types and stubs (namespace uxproduct, soap_call_kspl__... and soap_send_kspl__...)
 * and the one set-up that readies a context for them. */
#ifndef PLUGIN_SOAP_KSPL_SOAP_H
#define PLUGIN_SOAP_KSPL_SOAP_H

#include "uxproductH.h"

namespace uxproduct {
/* The service's namespace table; the prefix "kspl" carries the configured URN. */
extern struct Namespace namespaces[];
}

/* Returned by kspl_soap_setup for an endpoint it refuses. Distinct from every code of
 * the gSOAP runtime. */
enum { KSPL_SOAP_BAD_ENDPOINT = -1000 };

/* Readies an initialised context (soap_new or soap_init) for calls to the management
 * service at endpoint: gives it the service's namespace table and a TLS client context
 * that trusts only the certificates of cafile and requires the server's certificate to
 * verify against them and to name the endpoint's host.
 * certfile is the client's certificate and key (PEM), password the key's pass phrase,
 * randfile seeds the TLS library's random generator; NULL or "" stands for absent. The
 * context keeps pointers to these strings: they must stay valid while it is used.
 * Returns 0; KSPL_SOAP_BAD_ENDPOINT when endpoint is NULL, empty, not "https://" with a
 * host, or holds a blank or a control character (the context is left unchanged); or the
 * runtime's error code when the TLS context cannot be made (unreadable files, a wrong
 * pass phrase), with the reason in the context's fault. No text made here or by the
 * runtime holds the pass phrase. Does not block. */
int kspl_soap_setup(struct soap *soap, const char *endpoint, const char *certfile,
                    const char *password, const char *cafile, const char *randfile);

/* 1 when endpoint is one that kspl_soap_setup accepts, else 0. */
int kspl_soap_endpoint_ok(const char *endpoint);

#endif
