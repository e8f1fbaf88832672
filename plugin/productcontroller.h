/* What the plug-in knows of the product's state: target and current state, the scanner's
 * out-of-date flag and the release dates of the console package and of this plug-in; the
 * module status rows and product status derived from them; persisted in the state file. */
#ifndef PLUGIN_PRODUCTCONTROLLER_H
#define PLUGIN_PRODUCTCONTROLLER_H

#include <mutex>
#include <string>
#include <vector>

#include "plugin/ep_interface.h"
#include "plugin/releasedate.h"

class cEventSender;

#define UXPLS_PLUGIN_DATE "2010_q3_eu0"

class cProductController {
public:
    /* Reads the state file; sender (not owned, may be null) gets every status change. */
    explicit cProductController(cEventSender *sender);
    /* Writes the state file. */
    ~cProductController();
    cProductController(const cProductController &) = delete;
    cProductController &operator=(const cProductController &) = delete;

    void set_product_is_state(EP_MODULE_EXECUTION_STATUS s);
    /* Also rewrites the state file when the state changes; when that fails the target
     * stays as it was and Exception "cannot write file <state file>" is thrown. */
    void set_product_should_state(EP_MODULE_EXECUTION_STATUS s);
    void set_morvex_out_of_date(bool outOfDate);
    void set_gui_date(const EP_CONFIGURATION &configuration);
    void set_gui_date(const std::vector<EP_COMMAND_PARAM> &params);
    void getModuleStatus(std::vector<EP_MODULE_STATUS> &rows);
    void getProductStatus(EP_PRODUCT_STATUS &status);
    void read_product_state();
    /* Writes the four keys; throws Exception "cannot write file <state file>" (code 0)
     * when any of them was not stored. */
    void write_product_state();

    EP_MODULE_EXECUTION_STATUS isState();
    EP_MODULE_EXECUTION_STATUS shouldState();

    static std::string convert_bool_2_YesNO(bool b);
    static bool convert_YesNO_2_bool(const std::string &text);

private:
    void apply_gui_date(const std::vector<std::string> &names);
    void rows_locked(std::vector<EP_MODULE_STATUS> &rows) const;
    EP_MODULE_ERROR_STATUS status_locked() const;
    void notice(EP_MODULE_ERROR_STATUS s);

    EP_MODULE_EXECUTION_STATUS m_shouldState = EP_EXEC_RUNNING;
    EP_MODULE_EXECUTION_STATUS m_isState = EP_EXEC_NOT_AVAILABLE;
    bool m_morvexOutOfDate = false;
    cReleasedate m_pluginDate{UXPLS_PLUGIN_DATE};
    cReleasedate m_guiDate{"2009_q1_eu0"};
    cEventSender *m_sender;
    std::recursive_mutex m_lock;
};

#endif
