/* The product's name and version as shown in messages, pages and headers. */
#ifndef DAEMON_PRODUCT_H
#define DAEMON_PRODUCT_H

#define PRODUCT_NAME "Ormak Palisar"
#define PRODUCT_VERSION "3.2.0.34"

/* The configuration file read when "-C" is not given. */
#define PRODUCT_DEFAULT_CONFIG "/etc/ormak/kspalisar.conf"

#endif
