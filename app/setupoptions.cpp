/*
 * Turns the program's arguments into a SetupOptions, turns that into the proxy settings for the
 * workers, and supplies the help text. Parsing runs once from left to right and keeps going after
 * a mistake; the first mistake stays in the error field. Conflicts between options are judged
 * after the loop, so the order in which they were given does not matter. A caller has to look at
 * help and error before it uses the other fields, because ProxySettingsOf builds on an address
 * that the parser has already checked.
 */
#include "app/setupoptions.h"

#include "hollyvane/config.h"

#include <QDir>

namespace {

// Compares the whole argument, so "/s" matches "/S" but "--silently" does not match "--silent".
bool Is(const QString &argument, const char *option)
{
    return argument.compare(QLatin1String(option), Qt::CaseInsensitive) == 0;
}

// An install folder as the worker and the record take it: ending with a separator.
QString WithTrailingSeparator(const QString &folder)
{
    // Either separator counts as an ending on every platform, so a folder never gets a second one.
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))
        return folder;
    // The folder's own style decides: "D:\Apps" becomes "D:\Apps\", while "D:/Apps" becomes
    // "D:/Apps/". With both kinds in the folder, the backslash wins.
    if (folder.contains(QLatin1Char('\\')))
        return folder + QLatin1Char('\\');
    if (folder.contains(QLatin1Char('/')))
        return folder + QLatin1Char('/');
    return folder + QDir::separator();
}

// The first error is the one reported.
void Fail(SetupOptions *options, const QString &error)
{
    // Parsing continues after a failure, so a later error must not replace the one already stored.
    if (options->error.isEmpty())
        options->error = error;
}

// Records the folder of /D= or --dir, or the reason why it cannot be one.
void TakeFolder(const QString &folder, const char *option, SetupOptions *options)
{
    const QString name = QLatin1String(option);
    // A missing value arrives here as an empty string, so it gets the same message as a blank one.
    // The trimming serves this test alone; the folder keeps its blanks.
    if (folder.trimmed().isEmpty()) {
        Fail(options, QStringLiteral("%1 needs a folder").arg(name));
        return;
    }
    // A relative folder would depend on the directory the program happened to be started from.
    if (!QDir::isAbsolutePath(folder)) {
        Fail(options, QStringLiteral("%1 needs an absolute folder, not \"%2\"").arg(name, folder));
        return;
    }
    // The separator is added before the comparison below, so "D:\Apps" and "D:\Apps\" given
    // together count as one folder and not as a conflict.
    const QString installFolder = WithTrailingSeparator(folder);
    if (!options->installFolder.isEmpty() && options->installFolder != installFolder) {
        Fail(options, QStringLiteral("two install folders: \"%1\" and \"%2\"").arg(options->installFolder, folder));
        return;
    }
    // Reached only by a folder that passed every test, so a refused one leaves the field as it
    // was.
    options->installFolder = installFolder;
}

} // namespace

// Options that take a value consume the following argument by moving the index; arguments that
// match no branch fall through without effect. What depends on several options together is checked
// after the loop.
SetupOptions ParseSetupOptions(const QStringList &arguments)
{
    SetupOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (Is(argument, "/S") || Is(argument, "--silent")) {
            options.silent = true;
        } else if (Is(argument, "--accept-agreement")) {
            options.acceptAgreement = true;
        } else if (Is(argument, "--help") || Is(argument, "/?")) {
            options.help = true;
        } else if (argument.startsWith(QLatin1String("/D="), Qt::CaseInsensitive)) {
            // The rest of the command line, as the shell split it at blanks: a folder with blanks
            // may stand unquoted at the end.
            const QString folder = (QStringList(argument.mid(3)) + arguments.mid(i + 1)).join(QLatin1Char(' '));
            // For example, "/D=D:\My Apps" arrives as "/D=D:\My" and "Apps"; dropping the three
            // characters of "/D=" and joining with one blank gives "D:\My Apps" again.
            TakeFolder(folder, "/D=", &options);
            // The remaining arguments are part of the folder now, so an option's name among them
            // must not be read as an option.
            break;
        } else if (Is(argument, "--no-proxy")) {
            options.noProxy = true;
        } else if (Is(argument, "--proxy") || Is(argument, "--proxy-user")) {
            const bool proxy = Is(argument, "--proxy");
            // The next argument is the value whatever it looks like, and the loop does not see it
            // again. When the option stands last, i + 1 equals the size, nothing is read past the
            // end and the empty value is reported below.
            const QString value = i + 1 < arguments.size() ? arguments.at(++i) : QString();
            if (value.trimmed().isEmpty())
                Fail(&options,
                     proxy ? QStringLiteral("--proxy needs an address (http://HOST[:PORT])")
                           : QStringLiteral("--proxy-user needs a name"));
            else if (proxy)
                options.proxy = value.trimmed();
            else
                options.proxyUser = value;
        } else if (Is(argument, "--dir") || Is(argument, "--log")) {
            const bool dir = Is(argument, "--dir");
            const QString value = i + 1 < arguments.size() ? arguments.at(++i) : QString();
            if (dir)
                TakeFolder(value, "--dir", &options);
            else if (value.trimmed().isEmpty())
                Fail(&options, QStringLiteral("--log needs a file"));
            else
                options.logFile = value;
        }
    }
    // Help wins over mistakes: the error is cleared, so that the caller prints the plain text and
    // ends with success, and the checks below are skipped.
    if (options.help) {
        options.error.clear();
        return options;
    }
    if (!options.proxy.isEmpty()) {
        QString error;
        const ProxySettings proxy = ProxySettingsFromText(options.proxy, &error);
        // The mode is tested rather than the error text, because text can yield some other mode
        // without an error message; "not an address" stands in for that case.
        if (proxy.mode != ProxySettings::Mode::Explicit)
            Fail(&options,
                 QStringLiteral("--proxy: %1").arg(error.isEmpty() ? QStringLiteral("not an address") : error));
    }
    // These checks need the complete options: "--no-proxy --proxy URL" and the reverse order have
    // to fail alike.
    if (options.noProxy && !options.proxy.isEmpty())
        Fail(&options, QStringLiteral("--proxy and --no-proxy exclude each other"));
    else if (options.noProxy && !options.proxyUser.isEmpty())
        Fail(&options, QStringLiteral("--proxy-user has no proxy to answer with --no-proxy"));
    // The window has its own way to ask for the folder and the agreement, so giving either without
    // the silent option is an error instead of being dropped unnoticed.
    if (!options.silent && !options.installFolder.isEmpty())
        Fail(&options, QStringLiteral("an install folder is taken only with /S (the window offers its own choice)"));
    else if (!options.silent && options.acceptAgreement)
        Fail(&options, QStringLiteral("--accept-agreement is taken only with /S (the window asks the user)"));
    return options;
}

// Starts from the build's proxy and lets the command line replace it. Meant for options that
// parsed without an error, where noProxy and proxy are not both set.
ProxySettings ProxySettingsOf(const SetupOptions &options, const QString &password)
{
    ProxySettings settings = ProxySettingsFromText(QStringLiteral(HOLLYVANE_PROXY));
    if (options.noProxy)
        settings = ProxySettingsFromText(QStringLiteral("none"));
    else if (!options.proxy.isEmpty())
        settings = ProxySettingsFromText(options.proxy);
    // The user applies to whichever proxy was chosen above, the build's included. Without a user
    // the password is dropped, so a password left in the environment has no effect by itself.
    settings.user = options.proxyUser;
    settings.password = options.proxyUser.isEmpty() ? QString() : password;
    return settings;
}

// The option names and exit codes are written out by hand here: a change to ParseSetupOptions or
// to SetupExit needs the same change in this text.
QString SetupUsage()
{
    return QStringLiteral("Hollyvane installer\n"
                          "\n"
                          "  hollyvane-setup.exe                        the installer window\n"
                          "  hollyvane-setup.exe /S --accept-agreement  a silent installation\n"
                          "\n"
                          "Options:\n"
                          "  /S, --silent          install without a window: into the recorded install folder,\n"
                          "                        else the default one (Program Files\\Hollyvane), unless given\n"
                          "  /D=FOLDER             the install folder; the last option (the rest of the command\n"
                          "                        line is the folder, blanks and all)\n"
                          "  --dir FOLDER          the install folder\n"
                          "  --accept-agreement    accept the licence and service agreement and the privacy\n"
                          "                        document; a silent first installation needs it\n"
                          "  --log FILE            append the run's log to FILE (default: hollyvane-setup.log in\n"
                          "                        the temporary folder)\n"
                          "  --proxy URL           every request through the HTTP proxy URL (http://HOST[:PORT]),\n"
                          "                        loopback hosts included (default: the system's proxy settings;\n"
                          "                        on Linux http_proxy, https_proxy and no_proxy)\n"
                          "  --no-proxy            every request direct\n"
                          "  --proxy-user NAME     the user for a proxy that asks for credentials; the password\n"
                          "                        is taken from the environment variable HOLLYVANE_PROXY_PASSWORD\n"
                          "  --help, /?            this text\n"
                          "\n"
                          "Exit codes:\n"
                          "  0   installed (or this text)\n"
                          "  1   the installation ended without a result\n"
                          "  2   bad arguments\n"
                          "  3   the agreement was not accepted (--accept-agreement)\n"
                          "  4   another installer is running\n"
                          "  10  no update information from the update server\n"
                          "  11  the package could not be downloaded\n"
                          "  12  the package's signature or version was refused\n"
                          "  13  not enough free space for the installation\n"
                          "  14  the package could not be installed into the install folder\n"
                          "  15  the proxy asked for credentials and refused those given (or none were)\n");
}
