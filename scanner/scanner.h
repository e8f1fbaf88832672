/* The scanner client's contracts for the daemon: one include for all of them. */
#ifndef SCANNER_SCANNER_H
#define SCANNER_SCANNER_H

#include "scanner/morvex_conn.h"
#include "scanner/morvex_info.h"
#include "scanner/morvex_options.h"
#include "scanner/morvex_scan.h"
#include "scanner/scan_context.h"
#include "scanner/scan_job.h"
#include "scanner/scanner_pool.h"
#include "scanner/scanner_setup.h"
#include "scanner/slot_pool.h"

#endif
