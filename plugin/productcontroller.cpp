/* Product state, module status and the state file's product keys. */
#include "plugin/productcontroller.h"

#include "plugin/eventsender.h"
#include "plugin/simplefile.h"

// Keeps the product's actual and wanted run state, two release dates and an out-of-date flag, and
// derives from them one status row per module and a single product status. The setters follow one
// path: under the lock they drop a value that changes nothing, store the new one and compute the
// status, then notify the sender after the lock is released. The constructor loads the state
// file's keys, and the destructor and each change of the wanted state write them back. The array
// is indexed by the numeric value of the execution status, so its order must match that
// enumeration.
static const char *const kStateTexts[] = {"not_available", "running", "not_running", "disabled",
                                          "not_installed"};

cProductController::cProductController(cEventSender *sender) : m_sender(sender)
{
    read_product_state();
    m_morvexOutOfDate = false;
}

cProductController::~cProductController()
{
    try {
        write_product_state();
    } catch (...) {
        /* a destructor reports nothing; the state file stays as it was */
    }
}

EP_MODULE_EXECUTION_STATUS cProductController::isState()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_isState;
}

EP_MODULE_EXECUTION_STATUS cProductController::shouldState()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_shouldState;
}

static bool ignored_state(EP_MODULE_EXECUTION_STATUS s)
{
    // The setters drop these three values silently, so they leave only running and not running as
    // states that can be set.
    return s == EP_EXEC_NOT_AVAILABLE || s == EP_EXEC_DISABLED || s == EP_EXEC_NOT_INSTALLED;
}

void cProductController::notice(EP_MODULE_ERROR_STATUS s)
{
    // A controller without a sender is allowed; its changes are simply not announced.
    if (m_sender) m_sender->send_product_status_change(s);
}

void cProductController::set_product_is_state(EP_MODULE_EXECUTION_STATUS s)
{
    EP_MODULE_ERROR_STATUS st;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // The equality test keeps repeated reports of the same state from sending a notice each
        // time.
        if (s == m_isState || ignored_state(s)) return;
        m_isState = s;
        // Computed while the lock is still held, so that the status belongs to the value just
        // stored.
        st = status_locked();
    }
    // Sent after the inner block has released the lock, so the sender never runs while this
    // function holds it.
    notice(st);
}

void cProductController::set_product_should_state(EP_MODULE_EXECUTION_STATUS s)
{
    EP_MODULE_ERROR_STATUS st;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (s == m_shouldState || ignored_state(s)) return;
        EP_MODULE_EXECUTION_STATUS before = m_shouldState;
        m_shouldState = s;
        try {
            // This call takes m_lock again on the same thread, which works only because the mutex
            // is recursive.
            write_product_state();
        } catch (...) {
            /* A target the state file does not hold would be lost at the next start: it is
             * refused as a whole, and the caller reports the failure. */
            m_shouldState = before;
            throw;
        }
        st = status_locked();
    }
    notice(st);
}

void cProductController::set_morvex_out_of_date(bool outOfDate)
{
    EP_MODULE_ERROR_STATUS st;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (outOfDate == m_morvexOutOfDate) return;
        // Only memory changes here; the value reaches the state file with the next
        // write_product_state.
        m_morvexOutOfDate = outOfDate;
        st = status_locked();
    }
    notice(st);
}

void cProductController::apply_gui_date(const std::vector<std::string> &names)
{
    // Lowest date that can result: names without a later version, or no names at all, end with
    // this one.
    cReleasedate best("2009_Q1_eu0");
    for (const std::string &n : names) {
        // compare copes with names shorter than 8 characters, which just differ, so the substr
        // below starts within the name. "version_2010_Q2_eu1" passes on "2010_Q2_eu1".
        if (n.compare(0, 8, "version_") != 0) continue;
        cReleasedate d(n.substr(8));
        if (d > best) best = d;
    }
    EP_MODULE_ERROR_STATUS st;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // An unchanged date sends no notice.
        if (best == m_guiDate) return;
        m_guiDate = best;
        st = status_locked();
    }
    notice(st);
}

void cProductController::set_gui_date(const EP_CONFIGURATION &configuration)
{
    std::vector<std::string> names;
    for (const EP_CONF_SECTION &s : configuration.sections)
        for (const EP_CONF_PARAM &p : s.params) names.push_back(p.name);
    // Only parameter names matter, as the date is part of the name; the values are not looked at.
    apply_gui_date(names);
}

void cProductController::set_gui_date(const std::vector<EP_COMMAND_PARAM> &params)
{
    std::vector<std::string> names;
    for (const EP_COMMAND_PARAM &p : params) names.push_back(p.name);
    apply_gui_date(names);
}

void cProductController::rows_locked(std::vector<EP_MODULE_STATUS> &rows) const
{
    // The caller must hold m_lock, since the rows are built from several members that have to fit
    // together.
    rows.clear();
    static const char *const shouldTexts[] = {"", "module should run", "module should not run",
                                              "module should be disabled",
                                              "module should not be installed"};
    for (int i = 0; i < 2; ++i) {
        EP_MODULE_STATUS r;
        r.moduleName = i == 0 ? "Ormak Quellor Palisar Service" : "Ormak Quellor Scan Module";
        r.executionState = m_isState;
        // Both rows compare the same pair of states, so a difference shows in both and hides the
        // date and out-of-date warnings until the states agree.
        if (m_isState != m_shouldState) {
            r.status = EP_STATUS_STATE_DIFFERS;
            // The range test guards the array index; a wanted state of 0 gives an empty message.
            r.message = m_shouldState >= 1 && m_shouldState <= 4 ? shouldTexts[m_shouldState] : "";
        } else {
            r.status = EP_STATUS_OK;
            // The date comparison concerns the first row only; equal dates leave it at OK.
            if (i == 0 && m_guiDate > m_pluginDate) {
                r.status = EP_STATUS_WARNING;
                r.message = "The gui seams to be newer than the installation on the client. "
                            "Update the installation to avoid inconsistence.";
            } else if (i == 0 && m_guiDate < m_pluginDate) {
                r.status = EP_STATUS_WARNING;
                r.message = "The gui seams to be older than the installation on the client. "
                            "Update the software repository or HJQ to avoid inconsistence.";
            } else if (i == 1 && m_morvexOutOfDate) {
                r.status = EP_STATUS_WARNING;
                r.message = "Scanner module is out of date";
            }
        }
        rows.push_back(r);
    }
}

static void fold_status(const std::vector<EP_MODULE_STATUS> &rows, EP_PRODUCT_STATUS &status)
{
    // A differing state outranks a warning and ends the loop at once. Among warnings the last one
    // wins: with a date warning in the first row and an out-of-date scanner in the second, the
    // product shows the scanner's message.
    status.status = EP_STATUS_OK;
    status.message.clear();
    for (const EP_MODULE_STATUS &r : rows) {
        if (r.status == EP_STATUS_WARNING) {
            status.status = EP_STATUS_WARNING;
            status.message = r.message;
        } else if (r.status == EP_STATUS_STATE_DIFFERS) {
            status.status = EP_STATUS_STATE_DIFFERS;
            status.message = r.message;
            return;
        }
    }
}

EP_MODULE_ERROR_STATUS cProductController::status_locked() const
{
    // Goes through the same rows and folding as getProductStatus, so a notice and a query agree
    // for the same values.
    std::vector<EP_MODULE_STATUS> rows;
    rows_locked(rows);
    EP_PRODUCT_STATUS st;
    fold_status(rows, st);
    return st.status;
}

void cProductController::getModuleStatus(std::vector<EP_MODULE_STATUS> &rows)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    rows_locked(rows);
}

void cProductController::getProductStatus(EP_PRODUCT_STATUS &status)
{
    std::vector<EP_MODULE_STATUS> rows;
    // The lock is held only while the rows are copied; folding works on that local copy.
    getModuleStatus(rows);
    fold_status(rows, status);
}

std::string cProductController::convert_bool_2_YesNO(bool b)
{
    return b ? "yes" : "no";
}

bool cProductController::convert_YesNO_2_bool(const std::string &t)
{
    // Any other text means no, including an empty one and mixed spellings such as "yES".
    return t == "yes" || t == "YES" || t == "Yes" || t == "1" || t == "true" || t == "TRUE" ||
           t == "True";
}

void cProductController::read_product_state()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::string v;
    // A text that matches none of the five names leaves m_shouldState as it was.
    if (getRegValue("last_product_state", v)) {
        for (int i = 0; i < 5; ++i)
            if (v == kStateTexts[i]) m_shouldState = static_cast<EP_MODULE_EXECUTION_STATUS>(i);
    }
    // v is used for one key after the other, so it is emptied to keep an earlier value from
    // passing for a missing one.
    v.clear();
    getRegValue("morvex_out_of_date", v);
    m_morvexOutOfDate = convert_YesNO_2_bool(v);
    // Set before the call as the default for a missing gui_date.
    v = "2009_q1_eu0";
    getRegValue("gui_date", v);
    m_guiDate = cReleasedate(v);
    v.clear();
    getRegValue("plugin_date", v);
    /* A missing or malformed plugin_date reads as (0, 0, 0), unequal to this build's. */
    if (cReleasedate(v) != m_pluginDate) m_guiDate = m_pluginDate;
}

void cProductController::write_product_state()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A value outside the table is written as the first text, "not_available", rather than
    // indexing past the array.
    int s = m_shouldState;
    bool ok = setRegValue("last_product_state",
                          s >= 0 && s <= 4 ? kStateTexts[s] : kStateTexts[0]);
    // setRegValue stands before "&& ok" on purpose: the other way round, one failed key would keep
    // the later ones from being written.
    ok = setRegValue("morvex_out_of_date", convert_bool_2_YesNO(m_morvexOutOfDate)) && ok;
    ok = setRegValue("gui_date", m_guiDate.str()) && ok;
    ok = setRegValue("plugin_date", m_pluginDate.str()) && ok;
    // Thrown after all four keys were tried, so some may have been written.
    // set_product_should_state relies on this exception to undo its change.
    if (!ok) throw Exception(stateWriteFailed(), 0);
}
