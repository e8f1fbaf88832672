/* soap-call: calls one operation of the management SOAP service through the plug-in's
 * context set-up and the generated stubs, and prints the stub's result code and the
 * fields of its result place.
 *   soap-call [--cafile F] [--cert F] [--password-file F] ENDPOINT OPERATION [ARG]
 * Exit status 0 when the stub returned 0, 1 otherwise, 2 on bad usage. */
#include "plugin/soap/kspl_soap.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace uxproduct;

namespace {

// Does not return, so callers can use it in the middle of a check and go on as if the condition
// held.
[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "soap-call: %s\n"
                    "usage: soap-call [--cafile F] [--cert F] [--password-file F] ENDPOINT "
                    "OPERATION [ARG]\n", why);
    exit(2);
}

// Turns ARG into a number from 0 to max, and ends the program through usage for anything else, a
// missing ARG included.
unsigned long parse_number(const char *s, unsigned long max)
{
    char *end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an older error
    // would look like an overflow.
    errno = 0;
    // strtoul by itself accepts leading blanks and a sign and would turn "-1" into a huge value;
    // asking for a digit first rules these out.
    if (s == nullptr || *s < '0' || *s > '9')
        usage("ARG must be a decimal number");
    unsigned long v = strtoul(s, &end, 10);
    // The end pointer catches trailing text such as "12x", and the limit catches 4294967296 where
    // unsigned long is wider than 32 bits.
    if (errno != 0 || *end != '\0' || v > max)
        usage("ARG must be a decimal number in range");
    return v;
}

// A null string prints no line, while an empty one prints its name and a blank, so the output
// keeps absent and empty fields apart.
void print_string(const char *name, const char *value)
{
    if (value != nullptr)
        printf("%s %s\n", name, value);
}

void print_object(const struct kspl__processedObject &o)
{
    // The status is printed as a number, so values without a name in the enumeration show up too.
    printf("status %d\n", (int)o.status);
    print_string("url", o.url);
    print_string("alert-url", o.alert_url);
    print_string("info", o.info);
    print_string("additional-info", o.additional_info);
    print_string("action", o.action);
    print_string("source", o.source);
    print_string("category", o.category);
    print_string("engine", o.engine);
    print_string("date", o.date);
    print_string("vdf", o.vdf);
    printf("index %u\n", o.index);
}

/* Calls OPERATION; prints the result place's fields after the result line. */
int call(struct soap *soap, const char *ep, const std::string &op, const char *arg)
{
    // The empty action is passed to every stub, including those that only send.
    const char *action = "";
    int rc;
    if (op == "ping") {
        // Starts at 0 because the field is printed even when the call fails; a fault therefore
        // shows "foo 0" below its result code.
        int foo = 0;
        rc = soap_call_kspl__ping(soap, ep, action, &foo);
        printf("result %d\nfoo %d\n", rc, foo);
    } else if (op == "get-versionInfo") {
        struct kspl__versionInfo v;
        rc = soap_call_kspl__get_versionInfo(soap, ep, action, &v);
        printf("result %d\ninterface-version %d\n", rc, v.interface_version);
    } else if (op == "get-processedObject" || op == "get-lastProcessedObject") {
        struct kspl__processedObject o;
        // The two operations share the result type and differ only in the index argument.
        // parse_number runs before the stub is entered, so a bad ARG ends the program with nothing
        // sent.
        if (op == "get-processedObject")
            rc = soap_call_kspl__get_processedObject(
                soap, ep, action, (unsigned int)parse_number(arg, UINT32_MAX), &o);
        else
            rc = soap_call_kspl__get_lastProcessedObject(soap, ep, action, &o);
        printf("result %d\n", rc);
        print_object(o);
    } else if (op == "get-currentStats") {
        struct kspl__currentStats s;
        rc = soap_call_kspl__get_currentStats(soap, ep, action, &s);
        // The casts make the byte counters match PRId64 whatever integer type the generated
        // structure uses.
        printf("result %d\ncurrent-connections %d\ncurrent-total-memory %ld\n"
               "received-bytes %" PRId64 "\nsent-bytes %" PRId64 "\n",
               rc, s.current_connections, s.current_total_memory,
               (int64_t)s.received_bytes, (int64_t)s.sent_bytes);
    } else if (op == "get-logChanged") {
        bool changed = false;
        rc = soap_call_kspl__get_logChanged(soap, ep, action, &changed);
        printf("result %d\nlog-changed %d\n", rc, changed ? 1 : 0);
    } else if (op == "get-currentConffile" || op == "get-lastRequestedFile" ||
               op == "get-kseVersionNumber" || op == "get-vdfVersionNumber") {
        // Stays null when the call delivers no text, and then print_string prints nothing after
        // the result line. A delivered string belongs to the soap context, so it is printed here,
        // before main releases that context.
        char *text = nullptr;
        const char *name;
        if (op == "get-currentConffile") {
            rc = soap_call_kspl__get_currentConffile(soap, ep, action, &text);
            name = "current-conffile";
        } else if (op == "get-lastRequestedFile") {
            rc = soap_call_kspl__get_lastRequestedFile(soap, ep, action, &text);
            name = "last-requested-file";
        } else if (op == "get-kseVersionNumber") {
            // Both version operations print under the label "ver"; only the operation asked for
            // tells them apart.
            rc = soap_call_kspl__get_kseVersionNumber(soap, ep, action, &text);
            name = "ver";
        } else {
            rc = soap_call_kspl__get_vdfVersionNumber(soap, ep, action, &text);
            name = "ver";
        }
        printf("result %d\n", rc);
        print_string(name, text);
    } else if (op == "register-client") {
        unsigned long id = 0;
        rc = soap_call_kspl__register_client(soap, ep, action, &id);
        printf("result %d\nid %lu\n", rc, id);
    } else if (op == "unregister-client") {
        // The soap_send stubs only send the request. Result 0 means that it went out, not that the
        // service has acted on it.
        rc = soap_send_kspl__unregister_client(soap, ep, action,
                                               parse_number(arg, UINT32_MAX));
        printf("result %d\n", rc);
    } else if (op == "reload") {
        rc = soap_send_kspl__reload(soap, ep, action);
        printf("result %d\n", rc);
    } else if (op == "stop") {
        rc = soap_send_kspl__stop(soap, ep, action);
        printf("result %d\n", rc);
    } else {
        // An unknown name is noticed only here, after the context set-up has succeeded. usage does
        // not return, so rc is set on every path that reaches the return.
        usage(("unknown operation " + op).c_str());
    }
    return rc;
}

// Has to agree with the branches of call that parse arg: main uses it to reject a missing ARG and
// a surplus one before any set-up.
bool needs_arg(const std::string &op)
{
    return op == "get-processedObject" || op == "unregister-client";
}

} // namespace

int main(int argc, char **argv)
{
    std::string cafile, cert, password;
    int i = 1;
    // Options end at the first argument without leading dashes. Each takes two places: the value
    // is fetched with a second increment inside the loop.
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc)
            usage("option without value");
        const char *value = argv[++i];
        if (opt == "--cafile") {
            cafile = value;
        } else if (opt == "--cert") {
            cert = value;
        } else if (opt == "--password-file") {
            std::ifstream in(value);
            if (!in)
                usage("cannot read the password file");
            // Only the first line counts, without its newline. The password comes from a file and
            // so does not show in the process's argument list.
            std::getline(in, password);
        } else {
            usage("unknown option");
        }
    }
    // What is left is ENDPOINT, OPERATION and perhaps ARG, hence two or three.
    if (argc - i < 2 || argc - i > 3)
        usage("wrong number of arguments");
    const char *endpoint = argv[i];
    std::string op = argv[i + 1];
    const char *arg = argc - i == 3 ? argv[i + 2] : nullptr;
    // Comparing two truth values catches both mistakes at once, ARG missing where needed and ARG
    // given where not.
    if (needs_arg(op) != (arg != nullptr))
        usage(needs_arg(op) ? "ARG missing" : "ARG not taken by this operation");

    // Writing to a connection that the service has closed would otherwise end the process by
    // signal; ignored, it becomes an error code that can be printed.
    signal(SIGPIPE, SIG_IGN);
    struct soap *soap = soap_new();
    int rc = kspl_soap_setup(soap, endpoint, cert.c_str(), password.c_str(), cafile.c_str(),
                             NULL);
    // A refused endpoint has its own message; the other set-up failures are described by the fault
    // stored in the context.
    if (rc == KSPL_SOAP_BAD_ENDPOINT) {
        fprintf(stderr, "soap-call: endpoint refused (only https:// is used)\n");
    } else if (rc != SOAP_OK) {
        fprintf(stderr, "soap-call: TLS set-up failed: ");
        soap_print_fault(soap, stderr);
    } else {
        rc = call(soap, endpoint, op, arg);
        if (rc != SOAP_OK) {
            fprintf(stderr, "soap-call: ");
            soap_print_fault(soap, stderr);
        }
    }
    // The order matters: objects and data held by the context are released first, the context
    // itself last.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return rc == SOAP_OK ? 0 : 1;
}
