/* Every configuration value type, for code that needs them all (the registry). */
#ifndef CONFIG_TYPES_TYPES_H
#define CONFIG_TYPES_TYPES_H

#include "config/types/itype.h"
#include "config/types/block_categories_type.h"
#include "config/types/email_regex_action_types.h"
#include "config/types/float_bool_types.h"
#include "config/types/hostport_dstdomain_types.h"
#include "config/types/integer_types.h"
#include "config/types/ip_types.h"
#include "config/types/port_types.h"
#include "config/types/size_timespan_types.h"
#include "config/types/string_types.h"

#endif
