/* kspalisar: the proxy daemon's entry point. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "daemon/core/control.h"
#include "daemon/core/config.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/util.h"
#include "daemon/core/product.h"
#include "daemon/dns/dns.h"
#include "daemon/run.h"
#include "daemon/net/sock.h"
#include "daemon/startup.h"
#include "protocols/icap/icap.h"

/* Catalogue messages of main. */
enum {
    MSG_ABORTED = 10434,  /* "{1} aborted!" */
    /* "debug traces cannot be written: {1} is not a writable directory ({2} "{3}")" */
    MSG_DEBUG_DIR = 13930
};

// Handed to the socket layer as its stop test; nonzero once g_stop is set. The atomic load allows
// polling while another thread sets the flag.
static int stopping(void)
{
    return g_stop.load();
}

int main(int argc, char **argv)
{
    // An ignored SIGCHLD is inherited across exec and would make the system discard children's
    // exit statuses, so the default action is restored first.
    signal_install(SIGCHLD, SIG_DFL);
    startup_set_program(argc > 0 ? argv[0] : "kspalisar");
    // Comes before anything that prints catalogue messages. If it fails, no catalogue text is
    // available, so a fixed text goes straight to stderr, without its terminating zero.
    if (msg_catalogue_load() != 0) {
        static const char text[] = "Couldn't initialize the console logging";
        ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
        (void)n;
        return 255;
    }
    config_set_message_callback(msgcat_error_callback);

    // Value-initialised, so a member not assigned below is null or zero.
    SockServices services{};
    services.stopping = stopping;
    services.resolve = dns_resolve;
    services.cache_remove = host_cache_remove;
    services.resolver_mutex = &g_resolver_mutex;
    services.icap_overload = icap_overload_answer;
    sock_set_services(&services);

    int r = daemon_parse_options(argc, argv);
    // The result is a set of bits. END alone closes just the catalogue and exits with 0; END with
    // FULL_CLEANUP and FAILED runs the whole cleanup and exits with 1.
    if (r & STARTUP_END) {
        if (r & STARTUP_FULL_CLEANUP)
            daemon_cleanup();
        else
            msg_catalogue_close();
        return (r & STARTUP_FAILED) ? 1 : 0;
    }

    if (config_get_number(CONFIG_DEBUG_MODE, nullptr) != 0) {
        util_remove_debug_files();
        int err = util_debug_dir_check();
        // Only a warning: start-up continues when the directory is unusable. err is an errno
        // value, shown both as number and as text.
        if (err != 0) {
            msg_print(stderr, MSG_DEBUG_DIR, 3, KSMRES_STRING, UTIL_DEBUG_DIR, KSMRES_INT, err,
                      KSMRES_STRING, strerror(err));
            fflush(stderr);
        }
    }
    if (config_get_number(CONFIG_DAEMON_MODE, nullptr) > 0)
        daemon_detach(1);

    r = daemon_run();
    if (r != 0) {
        msg_print(stderr, MSG_ABORTED, 1, KSMRES_STRING, PRODUCT_NAME);
        fflush(stderr);
    }
    daemon_cleanup();
    // Results other than 0 and 1 become 255. An exit status keeps only its low eight bits, so a
    // raw 256 would look like success.
    return r == 0 ? 0 : r == 1 ? 1 : 255;
}
