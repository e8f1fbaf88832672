/* The package installer: the entry points with which the console's agent installs the
 * product from a package (a gzip-compressed tar archive whose entries lie below one
 * "quellor-palisar-*" directory holding "install" and "qvbpkg/setup.inf"), and the steps
 * behind them. The entry points block until the install script (and a rollback) ended. */
#ifndef INSTALLER_INSTALLER_H
#define INSTALLER_INSTALLER_H

#include <string>

#include "plugin/ep_interface.h"

/* One row of the exit-code table; the row with code -1 ends it and is the text of every
 * code not listed. */
struct ExMsg {
    int code;
    const char *text;
};

extern "C" {
EP_EXPORT extern const ExMsg pExMsgs[];

/* Installs from the package at packageFile (its directory is where it is unpacked), with
 * no installer settings: true when installed and configured. Reports no text. */
EP_EXPORT bool InstallProduct2(const char *packageFile, const char *secondFile,
                               const EP_CONFIGURATION *productCfg);
/* Installs from dir/info->packageFile. False with the reason in errBuf (cut to errLen - 2
 * characters and a NUL) when errBuf is not null and errLen positive. */
EP_EXPORT bool InstallProduct4(const char *dir, const EP_PRODUCT_INFO *info,
                               const EP_CONFIGURATION *installerCfg,
                               const EP_CONFIGURATION *productCfg, char *errBuf, int errLen);
/* 1 on "Linux", 3 on "SunOS", else 0; throws Exception when uname fails. */
EP_EXPORT int get_OS();
}

/* Does nothing; false. */
EP_EXPORT bool InstallProduct(const char *path, const EP_CONFIGURATION &configuration);
/* A hook called before unpacking; it does nothing. */
EP_EXPORT void validate_configuration(const EP_CONFIGURATION *installerCfg,
                                      const EP_CONFIGURATION *productCfg);

/* What an unpack produced: the top directory, and the install script and settings file as
 * this unpack extracted them (empty when it extracted no regular file there). */
struct UnpackedPackage {
    std::string top;
    std::string installScript;
    std::string setupInf;
};

/* Unpacks the package's tar member into dir; the member itself is written to a fresh file
 * in dir and removed whatever happens. Throws Exception with the reported text. */
UnpackedPackage unpackPackage(const std::string &packagePath, const std::string &dir);
/* Puts the installer settings into setupInf, runs the install script, logs its output;
 * returns its exit code. */
int runInstaller(const std::string &installScript, const std::string &setupInf,
                 const EP_CONFIGURATION *installerCfg);
/* Runs the product's uninstall script and waits for it. */
void runRollback();

#endif
