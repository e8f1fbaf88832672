/* Product control commands: the init script, the updater, the uninstall script and the
 * failed-start log. */
#include "plugin/cthread.h"
#include "plugin/eventsender.h"
#include "plugin/execute.h"
#include "plugin/ks_util.h"
#include "plugin/productcontroller.h"
#include "plugin/simplefile.h"
#include "plugin/unixplugin.h"

// Turns named commands into runs of external programs and reports how they ended. Start, restart
// and stop run the init script to its end on the calling thread, send an event, record the
// product's state and throw on a nonzero exit code. An update differs: its updater object is
// started, listed and handed to the thread list, with no wait for its end here. Uninstalling waits
// too, but sends no event from this code and reports failure by exception alone.
void UnixPlugin::sendCommand(const EP_COMMAND &command)
{
    // Comes before the dispatch, so the parameters reach the controller even when the command is
    // refused below. The controller may be null, hence the test before each use.
    if (m_productController) m_productController->set_gui_date(command.params);
    const std::string &name = command.name;
    if (name == "start") {
        cmd_start();
    } else if (name == "stop") {
        cmd_stop();
    } else if (name == "reload") {
        cmd_reload();
    } else if (name == "update") {
        cmdUpdate(command, "");
    } else if (name == "update_product" || name == "update_scanner") {
        // Both short forms are rewritten as an update command with one module parameter, so
        // cmdUpdate has a single form of input: update_scanner ends as --product=Scanner.
        EP_COMMAND update;
        update.name = "update";
        EP_COMMAND_PARAM module;
        module.name = "module";
        module.value = name == "update_product" ? "palisar" : "Scanner";
        update.params.push_back(module);
        cmdUpdate(update, "");
    } else if (name == "update_engine") {
        throw Exception("Command not supported any more. Update the the package in QVB server", 0);
    } else {
        throw Exception("Command not supported (" + name + ")", 0);
    }
}

void UnixPlugin::cmdStart(const EP_COMMAND &) { cmd_start(); }
void UnixPlugin::cmdReload(const EP_COMMAND &) { cmd_reload(); }
void UnixPlugin::cmdStop(const EP_COMMAND &) { cmd_stop(); }

// The wanted state is set before the script runs, the actual state only once its exit code is
// known. On failure the event, the state and the log must all precede the throw, since nothing
// after it runs.
void UnixPlugin::run_init_script(const char *argument, const char *okMessage,
                                 const char *failMessage, const char *failure)
{
    if (m_productController) m_productController->set_product_should_state(EP_EXEC_RUNNING);
    std::vector<std::string> lines;
    // Declared outside the block because the runner is destroyed at the block's end, before the
    // exit code is judged and the collected lines are used.
    int code;
    {
        ExecuteCollector run(std::vector<std::string>{UXPLS_INIT_SCRIPT, argument}, this, &lines);
        run.Start();
        run.Wait(-1);
        code = run.GetExitCode();
    }
    if (code != 0) {
        sendEvent("Palisar", EP_ATTR_NONE, EP_LEVEL_FAILURE, EP_TYPE_COMMAND_FAILED, failMessage,
                  -1, "", "", "", "", "", "", "", "");
        if (m_productController) m_productController->set_product_is_state(EP_EXEC_NOT_RUNNING);
        write_last_failed_installation_log(&lines);
        throw Exception(failure, 0);
    }
    sendEvent("Palisar", EP_ATTR_NONE, EP_LEVEL_INFO, EP_TYPE_START_OK, okMessage, 0, productName,
              "", "", "", "", "", "", "");
    if (m_productController) m_productController->set_product_is_state(EP_EXEC_RUNNING);
    // Null removes the log of an earlier failure, so a good start does not leave a stale one
    // behind.
    write_last_failed_installation_log(nullptr);
}

void UnixPlugin::cmd_start()
{
    run_init_script("start", "Application start succeeded", "Application start failed",
                    "Failed to start Product. (E00045)");
}

void UnixPlugin::cmd_reload()
{
    run_init_script("restart", "Application restart succeeded", "Application restart failed",
                    "Failed to restart Product. (E00046)");
}

// Unlike run_init_script, this keeps no output and leaves the failed-start log alone. A failed
// stop records the product as running, where a failed start records it as not running.
void UnixPlugin::cmd_stop()
{
    if (m_productController) m_productController->set_product_should_state(EP_EXEC_NOT_RUNNING);
    int code;
    {
        ExecuteCommand run(std::vector<std::string>{UXPLS_INIT_SCRIPT, "stop"}, this, productId, true);
        run.Start();
        run.Wait(-1);
        code = run.GetExitCode();
    }
    if (code != 0) {
        sendEvent("Palisar", EP_ATTR_NONE, EP_LEVEL_FAILURE, EP_TYPE_COMMAND_FAILED,
                  "Application stop failed", -1, "", "", "", "", "", "", "", "");
        if (m_productController) m_productController->set_product_is_state(EP_EXEC_RUNNING);
        throw Exception("Failed to stop Product. (E00047)", 0);
    }
    sendEvent("Palisar", EP_ATTR_NONE, EP_LEVEL_INFO, EP_TYPE_STOP_OK, "Application stop succeded",
              2, productName, "", "", "", "", "", "", "");
    if (m_productController) m_productController->set_product_is_state(EP_EXEC_NOT_RUNNING);
}

void UnixPlugin::write_last_failed_installation_log(const std::vector<std::string> *lines) const
{
    if (!lines) {
        cSimpleFile::remove(UXPLS_FAILED_START_LOG);
        return;
    }
    std::string text;
    for (const std::string &line : *lines) text += line + "\n";
    /* A log that cannot be written does not change what the host is told. */
    replaceTextFile(UXPLS_FAILED_START_LOG, text);
}

void UnixPlugin::cmdUpdate(const EP_COMMAND &command, const std::string &intranetServers)
{
    const EP_COMMAND_PARAM *module = nullptr;
    // The first module parameter wins; later ones are ignored.
    for (const EP_COMMAND_PARAM &p : command.params) {
        if (p.name == "module") {
            module = &p;
            break;
        }
    }
    // A missing module is reported by the event alone: the caller sees a normal return, not an
    // exception as for an unknown command name.
    if (!module) {
        sendEvent("Palisar", EP_ATTR_NONE, EP_LEVEL_FAILURE, EP_TYPE_COMMAND_FAILED,
                  "Update failed: invalid command", -1, "", "", "", "", "", "", "", "");
        return;
    }
    std::vector<std::string> argv{UXPLS_UPDATER, "--product=" + module->value,
                                  std::string("--config=") + UXPLS_UPDATER_CONF};
    // Without servers the updater gets its path and two options; with them three more follow, six
    // elements in all.
    if (!intranetServers.empty()) {
        argv.push_back("--intranet");
        argv.push_back("--ignore-srvs-list");
        argv.push_back("--intranet-srvs=" + intranetServers);
    }
    release_updaters(false);
    ExecuteUpdater *updater = new ExecuteUpdater(argv, this, productId);
    // Until Start succeeds the object belongs to this function. A failed start therefore deletes
    // it here, before it is listed, so neither m_updaters nor the thread list receives a dangling
    // pointer.
    try {
        updater->Start();
    } catch (...) {
        delete updater;
        throw;
    }
    {
        std::lock_guard<std::mutex> hold(m_updatersLock);
        m_updater = updater;
        m_updaters.push_back(updater);
    }
    addThread(updater);
}

void UnixPlugin::updateProduct(const std::string &intranetServers)
{
    EP_COMMAND update;
    update.name = "update";
    EP_COMMAND_PARAM module;
    module.name = "module";
    module.value = "palisar";
    update.params.push_back(module);
    cmdUpdate(update, intranetServers);
}

/* Runs the fixed uninstall line through the shell; its exit code. */
static int run_uninstall(const std::string &line)
{
    ExecuteCommand run(line, nullptr, 0, true);
    run.Start();
    run.Wait(-1);
    return run.GetExitCode();
}

void UnixPlugin::uninstallProduct(const EP_CONFIGURATION &)
{
    /* A fixed line: nothing of the console's reaches the shell. */
    std::string line = std::string("/usr/lib/Quellor/palisar/") + "uninstall" + " --product=" +
                       "PALISAR --inf=" + "/usr/lib/Quellor/palisar/" + "/run.inf";
    int code = run_uninstall(line);
    if (code == 0) return;
    // Only exit code 10 earns a second run, with --skip added. Codes 10 then 0 count as success,
    // 10 then 10 throws, and a first code of 1 throws without another try.
    if (code == 10 && run_uninstall(line + " --skip") == 0) return;
    throw Exception("Uninstallation failed.", 0);
}
