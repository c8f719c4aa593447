#pragma once

#include <QString>
#include <QStringList>

#include "worker/proxychoice.h"

// The installer's command line for administrators and deployment tools. Without any of these
// options the program is the interactive installer, and every argument that is not one of them
// has no effect, as before; Qt's own options are Qt's.
//
//   /S, --silent           install without a window: into the recorded install folder, else the
//                          default one, unless a folder is given
//   /D=FOLDER              the install folder itself (as NSIS has it: the last option, and the
//                          rest of the command line is the folder, blanks and all)
//   --dir FOLDER           the same as /D=FOLDER
//   --accept-agreement     accepts the licence and service agreement and the privacy document
//                          for a silent first installation, which refuses to start without it
//   --log FILE             appends the run's log to FILE instead of the temporary folder's
//   --proxy URL            every request through the HTTP proxy URL (http://HOST[:PORT]), loopback
//                          hosts included, whatever the system's configuration says
//   --no-proxy             every request direct
//   --proxy-user NAME      the user for a proxy that asks for credentials; the password comes
//                          from the environment variable HOLLYVANE_PROXY_PASSWORD, never from the
//                          command line
//   --help, /?             prints the options and ends
//
// Options are matched without regard to case ("/s", "--SILENT"), as Windows programs do.

// The exit codes of the program: 0 when installed, one code per failure.
namespace SetupExit {
inline constexpr int Installed = 0;
inline constexpr int Unfinished = 1; // the worker ended without a result (never expected)
inline constexpr int BadArguments = 2;
inline constexpr int AgreementNotAccepted = 3;
inline constexpr int AnotherInstance = 4; // silent; the window's refusal keeps its -1
inline constexpr int UpdateInfo = 10; // the update server's answer: unreachable, refused, malformed
inline constexpr int Download = 11; // the package could not be downloaded or stored
inline constexpr int Signature = 12; // the package's signature or signed version was refused
inline constexpr int Space = 13; // not enough free space for the installation
inline constexpr int Extraction = 14; // the package could not be unpacked into the install folder
inline constexpr int ProxyAuthentication = 15; // the proxy asked for credentials (407) and refused those given
} // namespace SetupExit

struct SetupOptions
{
    bool silent = false;
    bool acceptAgreement = false;
    bool help = false;
    // Empty when not given.
    QString installFolder;
    QString logFile;
    // --proxy's address, empty when not given.
    QString proxy;
    bool noProxy = false;
    QString proxyUser;
    // Set when the arguments cannot be used: why, in one English line (the program then prints
    // it and ends with SetupExit::BadArguments).
    QString error;
};

// Reads `arguments` (without the program's own name). Arguments that are none of the options
// are ignored. A folder must be absolute; it gets a trailing separator when it has none (the one
// it already uses, else the platform's), since install folders end with one.
// Errors: an option without its value, an empty or relative folder, a folder or the agreement
// without /S, two different folders, a --proxy that is no http://HOST[:PORT] (or names
// credentials), --proxy with --no-proxy, --proxy-user with --no-proxy.
SetupOptions ParseSetupOptions(const QStringList &arguments);

// The proxy settings of the options: --no-proxy, --proxy, else the build's; with --proxy-user and
// `password` (HOLLYVANE_PROXY_PASSWORD) as the credentials given from outside.
ProxySettings ProxySettingsOf(const SetupOptions &options, const QString &password);

// The options as --help prints them, with the exit codes.
QString SetupUsage();
