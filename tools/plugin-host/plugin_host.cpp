/* plugin-host: loads libuxpls.so like the console's agent does and runs the operations named
 * on its command line, printing each result, notice and caught exception as one JSON line. */
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/cfglist.h"
#include "plugin/ep_interface.h"

// Loads a plug-in library, runs the operations given as arguments in order and prints JSON lines
// about them. The entry point resolves the exported symbols into a Host and passes each argument
// to run, which handles some operations itself and leaves installer calls to run_installer and the
// object's interface to run_slot. A wrapper turns the outcome of a call, or the exception it
// threw, into one line. Callbacks may arrive on other threads; they print their notice and then
// update shared counters, on which the wait operations block. Operations on the plug-in object
// need a factory operation before them.
static const char kUsage[] =
    "usage: plugin-host LIBRARY OPERATION...\n"
    "Loads LIBRARY with dlopen(RTLD_NOW) and runs the operations in order; arguments of an\n"
    "operation follow its name, separated by ':'. Every result, callback notice and caught\n"
    "exception is printed as one JSON line on standard output.\n"
    "  symbols                 look up PluginFactory, plugin and module_version_info\n"
    "  factory[:NAME]          PluginFactory(nullptr, NAME) (NAME defaults to uxpls); the new\n"
    "                          object becomes the current one, the previous one is kept;\n"
    "                          the recording callbacks are stored into it\n"
    "  delete[:previous]       delete the current (or the previous) object\n"
    "  plugin                  whether `plugin` holds the current, the previous or no object\n"
    "  module-info             the three texts and eleven words of module_version_info\n"
    "  members                 productName, productId, getProductName, getProductID\n"
    "  callbacks:on|off        store the recording callbacks into the current object, or\n"
    "                          null ones\n"
    "  interface-version | vendor | alive | start | stop:N (stop prints its time in ms)\n"
    "  send-command:NAME[:KEY=VALUE...]\n"
    "  get-configuration       with a record holding one section \"probe\"\n"
    "  set-config[:SECTION:KEY=VALUE...] | uninstall | update-product[:SERVERS]\n"
    "  set-config-file:FILE    setConfig with the configuration in FILE: \"[NAME]\" lines\n"
    "                          start sections, \"KEY=VALUE\" lines add parameters, in order;\n"
    "                          \\\\ \\n \\r \\t \\xHH stand for bytes; empty lines are skipped\n"
    "  cfglist                 the rows of the exported cfgList up to its terminator\n"
    "  version-info | log-files | product-version | product-status | module-status\n"
    "  put-file:NAME | product-data | reserved-slots\n"
    "  all-slots               every slot of the interface in turn\n"
    "  wait-event:SECONDS | wait-status:SECONDS | wait-config:SECONDS\n"
    "                          wait for the next notice of that kind not yet waited for\n"
    "  wait-message:SECONDS:TEXT  wait until an event whose message is TEXT has come\n"
    "  wait-file:SECONDS:PATH:TEXT  wait until the file at PATH holds TEXT\n"
    "  sleep:SECONDS           pause the host's thread\n"
    "  together:N              run the next N operations at the same time, each on a thread\n"
    "                          of its own (as an agent's threads call the plug-in), and\n"
    "                          wait for all of them before going on\n"
    "  threads                 how many threads the host process has\n"
    "  max-rss                 the host process's peak resident size in KiB\n"
    "  append-file:PATH:TEXT   append TEXT and a line feed to PATH (a local edit)\n"
    "  install2:PACKAGE:SECOND[:PRODUCTCFG]  InstallProduct2; PRODUCTCFG is a file as for\n"
    "                          set-config-file (an empty configuration without it)\n"
    "  install4:DIR:PACKAGE[:INSTALLERCFG[:PRODUCTCFG[:ERRLEN]]]  InstallProduct4 with the\n"
    "                          product record of that package file and a message buffer of\n"
    "                          ERRLEN bytes (256; 0 passes none)\n"
    "  get-os                  get_OS()\n";

/* ---- output ---- */

static std::mutex g_outLock;

static std::string json_str(const std::string &s)
{
    std::string o = "\"";
    // unsigned char keeps bytes from 0x80 up positive, as the range test and the %04x below need.
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += static_cast<char>(c);
            }
        }
    }
    return o + "\"";
}

/* A JSON object built field by field. */
class Obj {
public:
    // The text goes through json_str, while numbers and nested objects are inserted unquoted by
    // way of raw.
    Obj &s(const char *k, const std::string &v) { return raw(k, json_str(v)); }
    Obj &i(const char *k, long long v) { return raw(k, std::to_string(v)); }
    Obj &b(const char *k, bool v) { return raw(k, v ? "true" : "false"); }
    // v must already be valid JSON, since it is inserted unchanged. An empty m_text means that
    // this is the first field, which opens the brace. Returning the object itself allows chained
    // calls.
    Obj &raw(const char *k, const std::string &v)
    {
        m_text += (m_text.empty() ? "{" : ",") + json_str(k) + ":" + v;
        return *this;
    }
    // The closing brace is added only to the returned copy, so fields can still be added
    // afterwards.
    std::string str() const { return m_text.empty() ? "{}" : m_text + "}"; }

private:
    std::string m_text;
};

static void emit(const Obj &o)
{
    // The lock spans printing and flushing, so lines from several threads do not mix. Flushing
    // each line keeps it visible even if the next operation crashes the process.
    std::lock_guard<std::mutex> hold(g_outLock);
    printf("%s\n", o.str().c_str());
    fflush(stdout);
}

/* ---- recording callbacks: called from any plug-in thread ---- */

struct Notices {
    // Guards the three containers below, which callback threads fill and waiting threads read.
    std::mutex lock;
    // Shared by the waits for every kind and for messages, so each waiter tests its own condition
    // again after waking.
    std::condition_variable changed;
    std::map<std::string, unsigned> count;  /* notices seen per kind */
    std::map<std::string, unsigned> waited; /* notices already waited for per kind */
    std::vector<std::string> messages;      /* event messages in arrival order */
};
static Notices g_notices;

// Prints before counting, so when wait_notice returns, the line of the notice it waited for is
// already out. The output lock is released before the notice lock is taken, so the two are not
// held together here.
static void record(const char *kind, const Obj &line)
{
    emit(line);
    std::lock_guard<std::mutex> hold(g_notices.lock);
    g_notices.count[kind]++;
    g_notices.changed.notify_all();
}

static void on_event(const EP_EVENT &e)
{
    Obj o;
    o.i("productId", e.productId).s("productName", e.productName).s("module", e.module)
        .i("level", e.level).i("type", e.type).i("reserved", e.reserved).i("time", e.time)
        .s("message", e.message).i("messageId", e.messageId).s("arg1", e.arg1)
        .s("arg2", e.arg2).s("arg3", e.arg3).s("arg4", e.arg4).s("arg5", e.arg5)
        .i("attribute", e.attribute).s("extra1", e.extra1).s("extra2", e.extra2)
        .s("extra3", e.extra3);
    {
        // The message must be in the list before record wakes the waiters; otherwise wait_message
        // would test without it and could sleep until its timeout. The block ends before record
        // because that takes the same mutex, which is not recursive.
        std::lock_guard<std::mutex> hold(g_notices.lock);
        g_notices.messages.push_back(e.message);
    }
    record("event", Obj().raw("event", o.str()));
}

// Looks through all messages received so far, including those from before the call, and compares
// them whole. Nothing is used up, so two waits for the same text can both be met by one event;
// wait_notice differs in this.
static bool wait_message(const std::string &text, int seconds)
{
    std::unique_lock<std::mutex> hold(g_notices.lock);
    return g_notices.changed.wait_for(hold, std::chrono::seconds(seconds), [&] {
        for (const std::string &m : g_notices.messages)
            if (m == text) return true;
        return false;
    });
}

static void on_status(int productId, EP_MODULE_ERROR_STATUS status)
{
    record("status", Obj().raw("status", Obj().i("productId", productId).i("status", status).str()));
}

static void on_config(int productId, bool changed)
{
    record("config", Obj().raw("config", Obj().i("productId", productId).b("changed", changed).str()));
}

/* As the agent does after the factory returns: the plug-in reads them at each notice. */
static void set_callbacks(EnterprisePlugin *p, bool on)
{
    // The factory operation passes on whatever the factory returned, which may be null.
    if (!p) return;
    p->eventCallback = on ? on_event : nullptr;
    p->statusCallback = on ? on_status : nullptr;
    p->configChangedCallback = on ? on_config : nullptr;
}

// Takes one notice of the kind per successful call. With two events seen and one waited for, it
// returns at once and raises waited to 2; the next call needs a third event. A kind not seen yet
// starts at 0 because the map creates the entry.
static bool wait_notice(const std::string &kind, int seconds)
{
    std::unique_lock<std::mutex> hold(g_notices.lock);
    bool got = g_notices.changed.wait_for(hold, std::chrono::seconds(seconds), [&] {
        return g_notices.count[kind] > g_notices.waited[kind];
    });
    // Still under the lock, so two threads waiting for the same kind cannot both take one notice.
    if (got) g_notices.waited[kind]++;
    return got;
}

/* ---- records as JSON ---- */

static std::string version_json(const EP_VERSION_INFO &v)
{
    return Obj().i("productId", v.productId).s("productName", v.productName)
        .s("moduleName", v.moduleName).s("version", v.version).s("description", v.description)
        .i("reserved", v.reserved).str();
}

static std::string configuration_json(const EP_CONFIGURATION &c)
{
    // The opening bracket alone has size 1, so a larger size means an element is already there and
    // a comma is needed. The other lists in this program are built in the same way.
    std::string secs = "[";
    for (const EP_CONF_SECTION &s : c.sections) {
        std::string params = "[";
        for (const EP_CONF_PARAM &p : s.params)
            params += (params.size() > 1 ? "," : "") +
                      Obj().s("name", p.name).s("value", p.value).str();
        secs += (secs.size() > 1 ? "," : "") +
                Obj().s("name", s.name).raw("params", params + "]").str();
    }
    return Obj().s("name", c.name).raw("sections", secs + "]").str();
}

/* ---- configuration files for set-config-file ---- */

/* Resolves the escapes \\, \n, \r, \t and \xHH. */
static std::string unescape(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            o += s[i];
            continue;
        }
        // From here i stands on the letter after the backslash. A character with no meaning of its
        // own is kept without the backslash, which also covers the doubled backslash; an x without
        // two hex digits becomes a plain x.
        char c = s[++i];
        if (c == 'n') o += '\n';
        else if (c == 'r') o += '\r';
        else if (c == 't') o += '\t';
        else if (c == 'x' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // For \x41 the two digits give the byte 0x41. i then stands on the last digit, and the
            // loop's increment moves past it.
            o += static_cast<char>(strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            o += c;
        }
    }
    return o;
}

// Collects characters until a line feed or the end of the file and then handles the line, so a
// last line without a line feed counts as well. Failures are thrown; the callers run inside
// guarded, which prints them.
static EP_CONFIGURATION read_configuration(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("cannot read " + path);
    EP_CONFIGURATION c;
    std::string line;
    int ch;
    bool more = true;
    while (more) {
        // ch is an int so that EOF stays distinct from a byte 0xff.
        ch = getc(f);
        if (ch != EOF && ch != '\n') {
            line += static_cast<char>(ch);
            continue;
        }
        more = ch != EOF;
        if (line.empty()) continue;
        // The two tests need different characters at the two ends, so the line has at least two
        // and the length passed to substr cannot wrap. For "[]" the section name is empty.
        if (line.front() == '[' && line.back() == ']') {
            c.sections.emplace_back();
            c.sections.back().name = unescape(line.substr(1, line.size() - 2));
        } else if (!c.sections.empty()) {
            size_t eq = line.find('=');
            EP_CONF_PARAM p;
            // The line is split before escapes are resolved, so a name can contain '=' when
            // written as \x3d. Without '=' the whole line is the name and the value stays empty.
            p.name = unescape(line.substr(0, eq));
            p.value = eq == std::string::npos ? "" : unescape(line.substr(eq + 1));
            c.sections.back().params.push_back(p);
        } else {
            // Closed by hand because throwing would not close a plain FILE.
            fclose(f);
            throw std::runtime_error("parameter before the first section in " + path);
        }
        line.clear();
    }
    fclose(f);
    return c;
}

/* ---- the host ---- */

struct Host {
    // Stays open until the process ends; factory, pluginVar and versionInfo below point into this
    // library.
    void *lib = nullptr;
    EP_PLUGIN_FACTORY factory = nullptr;
    // The address of the library's variable and not its value, so each read through it shows what
    // the library holds at that moment.
    EnterprisePlugin **pluginVar = nullptr;
    const EP_MODULE_VERSION_INFO *versionInfo = nullptr;
    // Null before the first factory operation and after the object is deleted; need turns that
    // state into an exception.
    EnterprisePlugin *current = nullptr;
    EnterprisePlugin *previous = nullptr;
};

// Returns at least one part even for an empty text, so callers may use element 0 unchecked.
// "stop:5" gives "stop" and "5", and a trailing colon gives an empty last part.
static std::vector<std::string> split_args(const std::string &op)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t c = op.find(':', start);
        // Without a further colon c is npos, and the huge count makes substr take the rest of the
        // text.
        parts.push_back(op.substr(start, c - start));
        if (c == std::string::npos) return parts;
        start = c + 1;
    }
}

static std::pair<std::string, std::string> key_value(const std::string &kv)
{
    // Only the first '=' separates, so a=b=c is the key a with the value b=c.
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return {kv, ""};
    return {kv.substr(0, eq), kv.substr(eq + 1)};
}

/* Whether the file at path holds text within the seconds; the file is read again every
 * 50 ms, as the writer is another process. */
static bool wait_file(const std::string &path, const std::string &text, int seconds)
{
    // The steady clock is not moved when the system time is set, so the deadline holds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // A file that cannot be opened yet is treated like one without the text, and the loop
        // tries again.
        if (FILE *f = fopen(path.c_str(), "r")) {
            std::string content;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
            fclose(f);
            if (content.find(text) != std::string::npos) return true;
        }
        // Tested after the read, so the file is looked at once even when seconds is 0.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/* Runs fn and prints its result, or the exception it threw, under the operation's name. */
static void guarded(const std::string &op, const std::function<void(Obj &)> &fn)
{
    Obj o;
    // Added before the call so that the line names its operation in both cases. Fields that fn
    // added before throwing stay in the line too, next to the exception.
    o.s("op", op);
    try {
        fn(o);
    } catch (const KS_semantic_exception &e) {
        // Handlers are tried from top to bottom, so a type has to stand before any base class of
        // it; otherwise its code and text would be lost.
        o.raw("exception", Obj().s("type", "KS_semantic_exception").s("what", e.what())
                               .s("twhat", e.twhat()).i("code", e.code()).str());
    } catch (const Exception &e) {
        o.raw("exception", Obj().s("type", "Exception").s("what", e.what())
                               .s("twhat", e.twhat()).i("code", e.code()).str());
    } catch (const std::exception &e) {
        o.raw("exception", Obj().s("type", "std::exception").s("what", e.what()).str());
    } catch (...) {
        // Takes what the handlers above did not match, so the host goes on with the next operation
        // whatever type was thrown.
        o.raw("exception", Obj().s("type", "unknown").str());
    }
    emit(o);
}

static EnterprisePlugin *need(Host &h)
{
    // Meant to be called inside the function given to guarded, where the throw becomes an
    // exception line and the plug-in is not called through a null pointer.
    if (!h.current) throw std::runtime_error("no plug-in object (run factory first)");
    return h.current;
}

static void run_slot(Host &h, const std::string &name, const std::vector<std::string> &a);

// Entries are split like command-line operations, so they may carry arguments. The order matters,
// as start comes before stop and the uninstall call near the end. "all-slots" must not appear
// here, since run_slot would call itself without end.
static const char *const kAllSlots[] = {
    "reserved-slots", "set-config", "send-command:what_else_I_could_do", "version-info",
    "log-files", "put-file:probe", "alive", "start", "stop:0", "product-data",
    "interface-version", "vendor", "product-version", "get-configuration", "product-status",
    "module-status", "uninstall", "update-product"};

static void run_slot(Host &h, const std::string &name, const std::vector<std::string> &a)
{
    // a[0] is the operation itself. A missing argument becomes an empty text, which strtoul reads
    // as 0 for stop.
    const std::string arg1 = a.size() > 1 ? a[1] : "";
    if (name == "interface-version") {
        guarded(name, [&](Obj &o) { o.i("result", need(h)->getInterfaceVersion()); });
    } else if (name == "vendor") {
        guarded(name, [&](Obj &o) { o.s("result", need(h)->getVendor()); });
    } else if (name == "alive") {
        guarded(name, [&](Obj &o) { o.b("result", need(h)->isAlive()); });
    } else if (name == "start") {
        guarded(name, [&](Obj &o) { o.b("result", need(h)->start()); });
    } else if (name == "stop") {
        guarded(name, [&](Obj &o) {
            // Only the stop call lies between the two clock readings. If it throws, neither result
            // nor ms is printed.
            auto begun = std::chrono::steady_clock::now();
            o.b("result", need(h)->stop(static_cast<unsigned>(strtoul(arg1.c_str(), nullptr, 10))));
            o.i("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begun).count());
        });
    } else if (name == "send-command") {
        guarded(name, [&](Obj &o) {
            EP_COMMAND cmd;
            cmd.name = arg1;
            // Parameters start at index 2: send-command:NAME:k=v sends the command NAME with one
            // parameter k holding v.
            for (size_t i = 2; i < a.size(); ++i) {
                EP_COMMAND_PARAM p;
                auto kv = key_value(a[i]);
                p.name = kv.first;
                p.value = kv.second;
                cmd.params.push_back(p);
            }
            // Stored before the call, so the line names the command even when sendCommand throws;
            // "returned" appears only when the call came back.
            o.s("command", cmd.name);
            need(h)->sendCommand(cmd);
            o.b("returned", true);
        });
    } else if (name == "get-configuration") {
        guarded(name, [&](Obj &o) {
            EP_CONFIGURATION c;
            c.name = "probe";
            c.sections.emplace_back();
            c.sections.back().name = "probe";
            EP_CONF_PARAM p;
            p.name = "key";
            p.value = "value";
            c.sections.back().params.push_back(p);
            /* The record is printed whether or not the call throws. */
            struct Show {
                Obj &o;
                EP_CONFIGURATION &c;
                // Runs on normal return and while an exception unwinds, in the second case before
                // guarded adds the exception to o. c is declared before show and is therefore
                // still alive here.
                ~Show() { o.raw("configuration", configuration_json(c)); }
            } show{o, c};
            need(h)->getConfiguration(c);
            o.b("returned", true);
        });
    } else if (name == "set-config" || name == "uninstall") {
        guarded(name, [&](Obj &o) {
            EP_CONFIGURATION c;
            // Without arguments the configuration has no section at all. Otherwise the first
            // argument names the only section and all later ones become its parameters.
            if (a.size() > 1) {
                c.sections.emplace_back();
                c.sections.back().name = arg1;
                for (size_t i = 2; i < a.size(); ++i) {
                    auto kv = key_value(a[i]);
                    EP_CONF_PARAM p;
                    p.name = kv.first;
                    p.value = kv.second;
                    c.sections.back().params.push_back(p);
                }
            }
            if (name == "set-config") need(h)->setConfig(c);
            else need(h)->uninstallProduct(c);
            o.b("returned", true);
        });
    } else if (name == "set-config-file") {
        guarded(name, [&](Obj &o) {
            // Read inside guarded, so an unreadable or malformed file gives an exception line like
            // a failing call does.
            EP_CONFIGURATION c = read_configuration(arg1);
            need(h)->setConfig(c);
            o.b("returned", true);
        });
    } else if (name == "update-product") {
        guarded(name, [&](Obj &o) { need(h)->updateProduct(arg1); o.b("returned", true); });
    } else if (name == "put-file") {
        guarded(name, [&](Obj &o) { need(h)->onPutFile(arg1); o.b("returned", true); });
    } else if (name == "product-data") {
        guarded(name, [&](Obj &o) {
            /* The host's own record; the plug-in never looks into it. */
            alignas(std::max_align_t) static unsigned char in[256], out[256];
            // The buffers are zeroed at program start and aligned for any ordinary type; the casts
            // only supply the references that the signature asks for.
            need(h)->setProductData(*reinterpret_cast<const EP_PRODUCT_DATA *>(in),
                                    *reinterpret_cast<EP_PRODUCT_DATA *>(out));
            o.b("returned", true);
        });
    } else if (name == "reserved-slots") {
        guarded(name, [&](Obj &o) {
            need(h)->reservedSlot2();
            need(h)->reservedSlot3();
            o.b("returned", true);
        });
    } else if (name == "version-info") {
        guarded(name, [&](Obj &o) {
            // The list starts with one default row and not empty as for log-files, so a row the
            // plug-in leaves in place is printed as well.
            std::vector<EP_VERSION_INFO> rows(1);
            need(h)->getVersionInfo(rows);
            std::string list = "[";
            for (const EP_VERSION_INFO &r : rows) list += (list.size() > 1 ? "," : "") + version_json(r);
            o.raw("result", list + "]");
        });
    } else if (name == "log-files") {
        guarded(name, [&](Obj &o) {
            std::vector<EP_LOG_FILE> files;
            need(h)->getLogFileList(files);
            std::string list = "[";
            for (const EP_LOG_FILE &f : files)
                list += (list.size() > 1 ? "," : "") + Obj().s("name", f.name).s("path", f.path)
                                                           .i("size", f.size).i("date", f.date).str();
            o.raw("result", list + "]");
        });
    } else if (name == "product-version") {
        guarded(name, [&](Obj &o) {
            EP_VERSION_INFO v;
            need(h)->getProductVersion(v);
            o.raw("result", version_json(v));
        });
    } else if (name == "product-status") {
        guarded(name, [&](Obj &o) {
            EP_PRODUCT_STATUS s;
            need(h)->getProductStatus(s);
            o.raw("result", Obj().i("status", s.status).s("message", s.message).str());
        });
    } else if (name == "module-status") {
        guarded(name, [&](Obj &o) {
            std::vector<EP_MODULE_STATUS> rows;
            need(h)->getModuleStatus(rows);
            std::string list = "[";
            for (const EP_MODULE_STATUS &r : rows)
                list += (list.size() > 1 ? "," : "") +
                        Obj().s("moduleName", r.moduleName).i("status", r.status)
                            .i("executionState", r.executionState).s("message", r.message).str();
            o.raw("result", list + "]");
        });
    } else if (name == "all-slots") {
        // Each entry runs through its own guarded call, so an exception in one slot does not keep
        // the later ones from running.
        for (const char *op : kAllSlots) {
            std::vector<std::string> parts = split_args(op);
            run_slot(h, parts[0], parts);
        }
    } else {
        // Names that run does not know end up here as well. The process stops at once with status
        // 2, after the operations before this one have run and printed their lines.
        fprintf(stderr, "plugin-host: unknown operation %s\n%s", name.c_str(), kUsage);
        exit(2);
    }
}

/* The installer's entry points, looked up by their exported names. */
typedef bool (*INSTALL_PRODUCT2)(const char *, const char *, const EP_CONFIGURATION *);
// dlsym gives an untyped address, so nothing checks these types against the library; a changed
// signature there has to be repeated here by hand.
typedef bool (*INSTALL_PRODUCT4)(const char *, const EP_PRODUCT_INFO *, const EP_CONFIGURATION *,
                                 const EP_CONFIGURATION *, char *, int);
typedef int (*GET_OS)();

static void run_installer(Host &h, const std::string &name, const std::vector<std::string> &a)
{
    // Trailing arguments are optional: a missing one reads as empty, just like one left empty
    // between two colons.
    auto arg = [&a](size_t i) { return a.size() > i ? a[i] : std::string(); };
    auto config = [](const std::string &file) {
        return file.empty() ? EP_CONFIGURATION() : read_configuration(file);
    };
    // The lookups, the file reading and the number parsing all happen inside guarded, so a missing
    // export or a bad ERRLEN is printed as an exception.
    guarded(name, [&](Obj &o) {
        if (name == "get-os") {
            auto fn = reinterpret_cast<GET_OS>(dlsym(h.lib, "get_OS"));
            if (!fn) throw std::runtime_error("get_OS is not exported");
            o.i("result", fn());
        } else if (name == "install2") {
            auto fn = reinterpret_cast<INSTALL_PRODUCT2>(dlsym(h.lib, "InstallProduct2"));
            if (!fn) throw std::runtime_error("InstallProduct2 is not exported");
            EP_CONFIGURATION product = config(arg(3));
            // The temporary strings live until the whole call expression ends, so their c_str
            // pointers stay valid during the call.
            o.b("result", fn(arg(1).c_str(), arg(2).c_str(), &product));
        } else {
            auto fn = reinterpret_cast<INSTALL_PRODUCT4>(dlsym(h.lib, "InstallProduct4"));
            if (!fn) throw std::runtime_error("InstallProduct4 is not exported");
            EP_PRODUCT_INFO info;
            info.productId = 111;
            info.productName = "Ormak Quellor Palisar (UNIX)";
            info.shortName = "uxpls";
            info.packageFile = arg(2);
            EP_CONFIGURATION installer = config(arg(3)), product = config(arg(4));
            // Empty earlier fields keep the positions: install4:DIR:PACKAGE:::16 uses two empty
            // configurations and a buffer of 16 bytes. Zero passes a null buffer.
            int errLen = arg(5).empty() ? 256 : std::stoi(arg(5));
            std::vector<char> buffer(errLen > 0 ? static_cast<size_t>(errLen) : 1, '\x7f');
            bool result = fn(arg(1).c_str(), &info, &installer, &product,
                             errLen > 0 ? buffer.data() : nullptr, errLen);
            o.b("result", result);
            // strnlen stops at the end of the buffer, so a message without a terminating NUL is
            // still read within bounds.
            if (errLen > 0) o.s("error", std::string(buffer.data(), strnlen(buffer.data(), buffer.size())));
        }
    });
}

static void run(Host &h, const std::string &op)
{
    std::vector<std::string> a = split_args(op);
    const std::string &name = a[0];
    const std::string arg1 = a.size() > 1 ? a[1] : "";
    if (name == "symbols") {
        // The pointers convert to bool, so the line tells which of the symbols were found.
        emit(Obj().s("op", name).b("PluginFactory", h.factory).b("plugin", h.pluginVar)
                 .b("module_version_info", h.versionInfo));
    } else if (name == "factory") {
        guarded(name, [&](Obj &o) {
            if (!h.factory) throw std::runtime_error("PluginFactory not found");
            std::string pluginName = a.size() > 1 ? arg1 : "uxpls";
            EnterprisePlugin *p = h.factory(nullptr, const_cast<char *>(pluginName.c_str()));
            // Compared before the fields below change; afterwards p would equal h.current and
            // newObject would be false.
            o.b("nonNull", p != nullptr).b("pluginEqualsResult", h.pluginVar && *h.pluginVar == p)
                .b("newObject", p != h.current && p != h.previous);
            // Without a current object previous keeps its value, so an object that outlived a
            // delete of the current one is not lost at the next factory.
            if (h.current) h.previous = h.current;
            h.current = p;
            set_callbacks(p, true);
        });
    } else if (name == "delete") {
        guarded(name, [&](Obj &o) {
            bool prev = arg1 == "previous";
            // A reference to the Host field itself, so that setting it to null below keeps the end
            // of main from deleting the object again.
            EnterprisePlugin *&victim = prev ? h.previous : h.current;
            if (!victim) throw std::runtime_error("no such object");
            delete victim;
            victim = nullptr;
            o.s("which", prev ? "previous" : "current");
        });
        // Prints a second line showing what the library's variable holds after the deletion, also
        // when there was nothing to delete.
        run(h, "plugin");
    } else if (name == "plugin") {
        EnterprisePlugin *p = h.pluginVar ? *h.pluginVar : nullptr;
        // Null is tested first because h.current and h.previous may be null too and would match
        // it.
        emit(Obj().s("op", name).s("holds", !p ? "null" : p == h.current ? "current"
                                                 : p == h.previous ? "previous" : "other"));
    } else if (name == "module-info") {
        const EP_MODULE_VERSION_INFO *m = h.versionInfo;
        Obj o;
        o.s("op", name);
        if (m) {
            // Stays true only if all the reserved pointers are null; the single result is printed
            // as restZero.
            bool zero = true;
            for (void *w : m->reserved) zero = zero && w == nullptr;
            o.s("moduleName", m->moduleName ? m->moduleName : "")
                .s("version", m->version ? m->version : "")
                .s("description", m->description ? m->description : "").b("restZero", zero);
        }
        emit(o);
    } else if (name == "install2" || name == "install4" || name == "get-os") {
        run_installer(h, name, a);
    } else if (name == "cfglist") {
        guarded(name, [&](Obj &o) {
            auto *rows = static_cast<const cfgListElement *>(dlsym(h.lib, "cfgList"));
            if (!rows) throw std::runtime_error("cfgList not found");
            std::string list = "[";
            size_t i = 0;
            // The table has no length, so the first row with an empty consoleKey ends it. i then
            // stands on that row, and its other fields are checked for being empty as well.
            for (; !rows[i].consoleKey.empty(); ++i)
                list += (i ? "," : "") + Obj().s("consoleKey", rows[i].consoleKey)
                                            .s("productKey", rows[i].productKey)
                                            .s("masterKey", rows[i].masterKey)
                                            .i("valueType", rows[i].valueType)
                                            .i("target", rows[i].target).str();
            o.raw("rows", list + "]");
            o.b("terminatorEmpty", rows[i].productKey.empty() && rows[i].masterKey.empty() &&
                                       !rows[i].valueType && !rows[i].target);
        });
    } else if (name == "members") {
        guarded(name, [&](Obj &o) {
            // The fields and the results of their getters are printed side by side, so a
            // difference between them shows in one line.
            EnterprisePlugin *p = need(h);
            o.s("productName", p->productName).i("productId", p->productId)
                .s("getProductName", p->getProductName()).i("getProductID", p->getProductID());
        });
    } else if (name == "callbacks") {
        guarded(name, [&](Obj &o) {
            // Anything but "on", a missing argument included, stores null callbacks.
            bool on = arg1 == "on";
            set_callbacks(need(h), on);
            o.b("on", on);
        });
    } else if (name == "wait-message") {
        std::string text;
        // split_args also cut the text at its own colons, so the parts are joined again:
        // wait-message:5:a:b waits for "a:b".
        for (size_t i = 2; i < a.size(); ++i) text += (i > 2 ? ":" : "") + a[i];
        bool got = wait_message(text, atoi(arg1.c_str()));
        emit(Obj().s("op", name).s("message", text).b("received", got));
    } else if (name == "wait-file") {
        std::string path = a.size() > 2 ? a[2] : "", text;
        // The text is joined from index 3 on; the path is a single part and so cannot contain a
        // colon.
        for (size_t i = 3; i < a.size(); ++i) text += (i > 3 ? ":" : "") + a[i];
        emit(Obj().s("op", name).s("text", text).b("found", wait_file(path, text,
                                                                      atoi(arg1.c_str()))));
    } else if (name == "threads") {
        int n = 0;
        // Linux lists one directory per thread here, and the names starting with a dot are not
        // threads. The count stays 0 if the directory cannot be opened.
        if (DIR *d = opendir("/proc/self/task")) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        emit(Obj().s("op", name).i("count", n));
    } else if (name == "max-rss") {
        // Linux gives ru_maxrss in KiB, so the value is printed without conversion.
        struct rusage u;
        getrusage(RUSAGE_SELF, &u);
        emit(Obj().s("op", name).i("kib", u.ru_maxrss));
    } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(arg1.c_str()) * 1000));
        emit(Obj().s("op", name));
    } else if (name == "append-file") {
        guarded(name, [&](Obj &o) {
            std::string text;
            // Joined again at colons for the same reason as the text of wait-message.
            for (size_t i = 2; i < a.size(); ++i) text += (i > 2 ? ":" : "") + a[i];
            FILE *f = fopen(arg1.c_str(), "a");
            if (!f) throw std::runtime_error("cannot open " + arg1);
            fprintf(f, "%s\n", text.c_str());
            fclose(f);
            o.b("returned", true);
        });
    } else if (name == "wait-event" || name == "wait-status" || name == "wait-config") {
        // Dropping "wait-" leaves event, status or config, the same words under which the
        // callbacks count their notices.
        std::string kind = name.substr(5);
        bool got = wait_notice(kind, atoi(arg1.c_str()));
        emit(Obj().s("op", name).b("received", got));
    } else {
        run_slot(h, name, a);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || !strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    Host h;
    // RTLD_NOW resolves all functions now, so a missing one is reported as a load error and not in
    // the middle of an operation. RTLD_LOCAL keeps the library's symbols out of the global scope,
    // so they are looked up through the handle.
    h.lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!h.lib) {
        emit(Obj().s("op", "load").s("error", dlerror()));
        return 1;
    }
    // A symbol that is not found stays null without ending the run; the operations that use it
    // check for that.
    h.factory = reinterpret_cast<EP_PLUGIN_FACTORY>(dlsym(h.lib, "PluginFactory"));
    h.pluginVar = static_cast<EnterprisePlugin **>(dlsym(h.lib, "plugin"));
    h.versionInfo = static_cast<const EP_MODULE_VERSION_INFO *>(dlsym(h.lib, "module_version_info"));
    /* ThreadSanitizer starts a thread of its own with the process's first thread: one short
     * thread here makes it exist before "threads" first counts, so counts compare only the
     * host's and the plug-in's threads. */
    std::thread([] {}).join();
    for (int i = 2; i < argc; ++i) {
        std::vector<std::string> a = split_args(argv[i]);
        // Handled here and not in run because it takes the arguments after it. Since run does not
        // know the name, it cannot be nested: an inner one ends as an unknown operation.
        if (a[0] != "together") {
            run(h, argv[i]);
            continue;
        }
        int n = a.size() > 1 ? atoi(a[1].c_str()) : 0;
        // argc - 1 - i is the number of arguments left: with argc 6 and i 3 there are two, so
        // together:3 is refused.
        if (n < 1 || n > argc - 1 - i) {
            fprintf(stderr, "plugin-host: together needs a count of the operations after it\n");
            return 2;
        }
        /* The threads wait for each other before their calls, so that the calls overlap. */
        std::mutex lock;
        std::condition_variable ready;
        // Counts the threads that have not arrived yet. It lives on this stack frame together with
        // the mutex and the condition, so the threads must be joined before the frame ends.
        int waiting = n;
        std::vector<std::thread> threads;
        for (int k = 1; k <= n; ++k) {
            // Captured by value below, since this variable is gone when the loop turns while the
            // thread may still need the text.
            std::string op = argv[i + k];
            threads.emplace_back([&h, &lock, &ready, &waiting, op] {
                {
                    std::unique_lock<std::mutex> hold(lock);
                    // The last thread to arrive brings the count to 0 and wakes the others. The
                    // condition in the wait also covers a thread that wakes without being
                    // notified.
                    if (--waiting == 0) ready.notify_all();
                    else ready.wait(hold, [&waiting] { return waiting == 0; });
                }
                // The lock is released before this call; holding it would make the operations run
                // one after another.
                run(h, op);
            });
        }
        // Waits for all, so the line with the count follows the result lines of the whole group.
        for (std::thread &t : threads) t.join();
        emit(Obj().s("op", "together").i("count", n));
        // Skips the operations already run: for together:2 at index 3 the loop goes on at index 6.
        i += n;
    }
    /* Objects still held are stopped and deleted as an agent does on unloading; the library
     * itself stays loaded, since plug-in threads may still be ending. */
    for (EnterprisePlugin *p : {h.current, h.previous}) {
        // Either pointer is null if no such object was made or it was deleted by an operation.
        if (!p) continue;
        p->stop(0);
        delete p;
    }
    return 0;
}
