/* TypesManager: the registry that knows the value-type names, keeps one shared
 * prototype of each and creates fresh type objects by name. */
#ifndef CONFIG_TYPES_TYPES_MANAGER_H
#define CONFIG_TYPES_TYPES_MANAGER_H

#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "config/types/base_class.h"
#include "config/types/itype.h"

enum PmTypesMessage : unsigned int {
    /* "Type {1} is not defined, please define type see PM_Types.odt for more details." */
    PM_MSG_TYPE_NOT_DEFINED = 100335,
    /* "Type {1} is not defined, please use addType, see PM_Types.odt for more details." */
    PM_MSG_TYPE_NOT_REGISTERED = 100336
};

class TypesManager : public BaseClass {
public:
    ~TypesManager() override;

    TypesManager(const TypesManager &) = delete;
    TypesManager &operator=(const TypesManager &) = delete;

    /* The process's registry, holding a prototype of every type; built on first use,
     * so it is complete whenever anyone (static initialisers included) asks for it. */
    static TypesManager *getInstance();

    /* The registered prototype of name (ignoring case); the registry keeps it and
     * every caller shares it. Null after reporting 100336 (status 10, severity 4). */
    IType *getType(const std::string &name);

    /* A new object of the type name (ignoring case), owned by the caller and deleted
     * through its virtual destructor. Null when memory is short (nothing reported) or
     * after reporting 100335 (status 29, severity 4) for an unknown name. */
    IType *createType(const std::string &name);

    /* Creates a prototype of the type name, which must match a type name exactly
     * (case included), and registers it, replacing the one registered before (which
     * stays alive, for callers that still hold it, until the registry goes). When
     * memory is short the earlier prototype stays registered. An unknown name
     * reports 100335 (status 29, severity 4) and changes nothing. */
    void addType(const std::string &name);

private:
    TypesManager();

    struct NoCaseLess {
        bool operator()(const std::string &a, const std::string &b) const
        {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };

    std::map<std::string, IType *, NoCaseLess> prototypes;  /* owned */
    std::vector<IType *> retired;  /* replaced prototypes, owned */
};

#endif
