#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "worker/proxychoice.h"

// The settings of one installation, handed to the install thread before it starts. Build()
// gives the build's own; test and benchmark drivers change what they need.
struct InstallerSettings
{
    // The update server, host[:port] (HOLLYVANE_UPDATE_HOST).
    QString updateHost;
    // The update server's scheme, "http" or "https" (HOLLYVANE_UPDATE_HTTPS).
    QString updateScheme;
    // The release channel (HOLLYVANE_CHANNEL): its answer's path on the update server, and the
    // channel a release manifest must name to be believed.
    QString channel;
    // The transfer time limit in milliseconds: a request fails when no byte arrives for that
    // long, the update-info answer must be complete within it, and the download fails when it
    // brings less than 1 KiB a second over that long.
    int transferTimeout = 30000;
    // The pause in milliseconds before asking again after a transfer attempt that brought no
    // byte; it doubles for each such attempt in a row.
    int retryPause = 500;
    // The folder the package is written to (forward slashes): the installer's own folder.
    QString downloadFolder;
    // The 32-byte Ed25519 keys the package may be signed with (HOLLYVANE_PACKAGE_PUBLIC_KEY):
    // more than one while a release key is being replaced.
    QList<QByteArray> trustedKeys;
    // Called on the worker thread after the package has passed verification, right before it is
    // opened as an archive, with the package's path. Unset in the installer; test drivers act
    // here as a process racing the installer would.
    std::function<void(const QString &packagePath)> packageVerified;
    // Called on the worker thread right before the first move of a new file into place (0) and
    // after each, with the number of moves made so far. Unset in the installer; test drivers stop the process here as
    // a kill or a power cut would.
    std::function<void(int moves)> moveMade;

    // The proxy of every request: the build's (HOLLYVANE_PROXY), unless the command line chose
    // another (SetProxy).
    ProxySettings proxy;

    // The build's settings; the download folder is the application's, so a QCoreApplication
    // must exist.
    static InstallerSettings Build();
    // The proxy that Build() gives from now on: the command line's choice, set once at start-up
    // before any worker exists.
    static void SetProxy(const ProxySettings &proxy);
};
