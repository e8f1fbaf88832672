/* A shared module built like libuxpls (hidden symbols, the bindings linked in), loaded by
 * the tests with dlopen: the gSOAP runtime library must find the global header, fault
 * code and namespace table in it. */
#include "plugin/soap/kspl_soap.h"

/* Pings endpoint through a context set up with the CA file and client certificate.
 * Returns the ping's foo when the call succeeds, else minus the stub's or set-up's code. */
extern "C" __attribute__((visibility("default"))) int soap_module_ping(const char *endpoint,
                                                                      const char *cafile,
                                                                      const char *certfile)
{
    struct soap *soap = soap_new();
    int rc = kspl_soap_setup(soap, endpoint, certfile, "", cafile, "");
    int foo = 0;
    if (rc == SOAP_OK)
        rc = uxproduct::soap_call_kspl__ping(soap, endpoint, "", &foo);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return rc == SOAP_OK ? foo : -rc;
}
