/*
 * Checks how a command line becomes setup options, how those become proxy settings, what the usage
 * text mentions, and which exit code a failure gets. The table rows hold a whole command line as
 * one string, which is split into arguments and handed to the parser, and the outcome is compared
 * column by column. Rows that expect an error are compared less fully than the others, so some of
 * their values only fill the columns. The exit code table skips the parser and feeds failure
 * reports straight to the mapping.
 */
#include "app/setupoptions.h"
#include "app/silentinstall.h"
#include "worker/bkinstallthread.h"
#include "worker/workertexts.h"

#include <QJsonObject>
#include <QtTest>

// The installer's command line, read without starting anything (absolute folders as Linux
// writes them).
class tst_SetupOptions : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the `_data` slot before the slot of the same name, once per row for the latter.
    // The two names, and the column names in addColumn and QFETCH, have to be changed together.
    void parse_data();
    void parse();
    void proxyOptions_data();
    void proxyOptions();
    void usageNamesEveryOptionAndCode();
    void exitCodeOfFailure_data();
    void exitCodeOfFailure();
};

namespace {

// Skipping empty parts turns "" into an empty list instead of a list with one empty argument, so
// the row "none" really passes nothing. The price is that a row can't express an empty argument,
// nor one containing "|".
QStringList Arguments(const QString &line)
{
    return line.split(QLatin1Char('|'), Qt::SkipEmptyParts);
}

} // namespace

void tst_SetupOptions::parse_data()
{
    QTest::addColumn<QString>("arguments"); // "|"-separated
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("help");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("error"); // a part of the error text; empty: none

    // The interactive installer: no option, or only arguments that are none of ours.
    QTest::newRow("none") << "" << false << false << false << ""
                          << ""
                          << "";
    // Near misses must neither match nor raise an error: "--silently" only begins like an option,
    // "S" lacks its slash, and "--dir=/x" is not a spelling of --dir, so the folder stays empty.
    QTest::newRow("foreign arguments") << "-platform|offscreen|/X|--silently|S|--dir=/x" << false << false << false
                                       << ""
                                       << ""
                                       << "";
    // --log is accepted without /S, unlike --dir and --accept-agreement, which the last two rows
    // refuse.
    QTest::newRow("log with the window") << "--log|/setup.log" << false << false << false << ""
                                         << "/setup.log"
                                         << "";

    QTest::newRow("/S") << "/S|--accept-agreement" << true << true << false << ""
                        << ""
                        << "";
    // Both spellings may be given together. Silent does not imply the agreement: accept stays
    // false, and the parser does not report that as an error.
    QTest::newRow("--silent, any case") << "--SILENT|/s" << true << false << false << ""
                                        << ""
                                        << "";
    // The path already ends in a backslash, which counts as a separator, so nothing is appended
    // and the backslashes are not turned into slashes.
    QTest::newRow("/D= keeps its separator")
        << "/S|/D=/Apps\\Hollyvane\\" << true << false << false << "/Apps\\Hollyvane\\"
        << ""
        << "";
    QTest::newRow("--dir gets a trailing separator")
        << "/S|--dir|/opt/Hollyvane" << true << false << false << "/opt/Hollyvane/"
        << ""
        << "";
    // Three arguments, "/D=/Program", "Files" and "(x86)\Hollyvane", are joined with single
    // blanks. The separator added at the end is a backslash here, while the pure slash path of the
    // --dir row gets a slash.
    QTest::newRow("/D= takes the rest, blanks and all") << "/S|--accept-agreement|/D=/Program|Files|(x86)\\Hollyvane"
                                                        << true << true << false << "/Program Files (x86)\\Hollyvane\\"
                                                        << ""
                                                        << "";
    // Even a known option after /D= becomes part of the folder, so accept stays false. Other
    // options have to stand before /D=.
    QTest::newRow("/D= after everything else")
        << "/S|/D=/Hollyvane|--accept-agreement" << true << false << false << "/Hollyvane --accept-agreement/"
        << ""
        << "";
    // Naming a folder twice is a conflict only if the two differ, as in the row "two folders".
    QTest::newRow("the same folder twice") << "/S|--dir|/a/|/D=/a/" << true << false << false << "/a/"
                                           << ""
                                           << "";
    QTest::newRow("everything") << "--log|/l.txt|--accept-agreement|--silent|--dir|/x/" << true << true << false
                                << "/x/"
                                << "/l.txt"
                                << "";

    // Help wins over everything, errors included.
    QTest::newRow("--help") << "--help" << false << false << true << ""
                            << ""
                            << "";
    // Without /? the relative folder would be an error. Here the error must be empty and the
    // folder unset, yet silent is still reported as true.
    QTest::newRow("/? with bad options") << "/S|--dir|relative|/?" << true << false << true << ""
                                         << ""
                                         << "";

    // From here on each row expects an error. Its three flags are still compared, but its folder
    // and log are not, so the "/a/" in later rows is not checked.
    QTest::newRow("--dir without a folder") << "/S|--dir" << true << false << false << ""
                                            << ""
                                            << "--dir needs a folder";
    QTest::newRow("--log without a file") << "/S|--log" << true << false << false << ""
                                          << ""
                                          << "--log needs a file";
    QTest::newRow("/D= empty") << "/S|/D=" << true << false << false << ""
                               << ""
                               << "/D= needs a folder";
    QTest::newRow("relative folder") << "/S|--dir|Hollyvane" << true << false << false << ""
                                     << ""
                                     << "absolute folder";
    QTest::newRow("two folders") << "/S|--dir|/a|--dir|/b" << true << false << false << "/a/"
                                 << ""
                                 << "two install folders";
    QTest::newRow("folder without /S") << "--dir|/a" << false << false << false << "/a/"
                                       << ""
                                       << "only with /S";
    // The accept flag is set although the combination is refused: the error is reported beside the
    // parsed values and does not reset them.
    QTest::newRow("agreement without /S") << "--accept-agreement" << false << true << false << ""
                                          << ""
                                          << "only with /S";
}

void tst_SetupOptions::parse()
{
    QFETCH(QString, arguments);
    QFETCH(bool, silent);
    QFETCH(bool, accept);
    QFETCH(bool, help);
    QFETCH(QString, folder);
    QFETCH(QString, log);
    QFETCH(QString, error);

    const SetupOptions options = ParseSetupOptions(Arguments(arguments));
    QCOMPARE(options.silent, silent);
    QCOMPARE(options.acceptAgreement, accept);
    QCOMPARE(options.help, help);
    // An expected error is matched by a fragment, so the wording around it may change. Folder and
    // log count only when parsing succeeded.
    if (error.isEmpty()) {
        QVERIFY2(options.error.isEmpty(), qPrintable(options.error));
        QCOMPARE(options.installFolder, folder);
        QCOMPARE(options.logFile, log);
    } else {
        QVERIFY2(options.error.contains(error), qPrintable(options.error));
    }
}

void tst_SetupOptions::proxyOptions_data()
{
    QTest::addColumn<QString>("arguments"); // "|"-separated
    // The mode travels as an int, which Qt Test can store and print without knowing the enum.
    QTest::addColumn<int>("mode"); // ProxySettings::Mode
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("error"); // a part of the error text; empty: none

    const int system = static_cast<int>(ProxySettings::Mode::System);
    const int none = static_cast<int>(ProxySettings::Mode::None);
    const int given = static_cast<int>(ProxySettings::Mode::Explicit);
    QTest::newRow("nothing: the build's (the system's)") << "" << system << ""
                                                         << ""
                                                         << "";
    QTest::newRow("--proxy") << "--proxy|http://proxy.example:3128" << given << "http://proxy.example:3128"
                             << ""
                             << "";
    QTest::newRow("--PROXY without scheme or port, with the window")
        << "--PROXY|proxy.example" << given << "http://proxy.example:8080"
        << ""
        << "";
    QTest::newRow("--no-proxy, silent") << "/S|--no-proxy" << none << ""
                                        << ""
                                        << "";
    // A user name does not change the mode: it goes with the system's proxy as well as with an
    // explicit one.
    QTest::newRow("--proxy-user with the system's proxy") << "--proxy-user|DOMAIN\\hv" << system << ""
                                                          << "DOMAIN\\hv"
                                                          << "";
    // The lone trailing slash is dropped from the address, whereas a real path such as "/x" is
    // refused further down. The order of the two options does not matter.
    QTest::newRow("--proxy-user with --proxy")
        << "--proxy-user|hv|--proxy|http://127.0.0.1:3128/" << given << "http://127.0.0.1:3128"
        << "hv"
        << "";

    // For the error rows below, only the error text is compared; mode, url and user are fillers.
    QTest::newRow("--proxy without an address") << "--proxy" << system << ""
                                                << ""
                                                << "--proxy needs an address";
    QTest::newRow("--proxy-user without a name") << "--proxy-user" << system << ""
                                                 << ""
                                                 << "--proxy-user needs a name";
    QTest::newRow("--proxy of another kind") << "--proxy|socks5://p:1080" << system << ""
                                             << ""
                                             << "is no HTTP proxy";
    QTest::newRow("--proxy with a path") << "--proxy|http://p:3128/x" << system << ""
                                         << ""
                                         << "is no HTTP proxy";
    // A password inside the address is refused; it reaches the proxy settings as a separate
    // argument of ProxySettingsOf.
    QTest::newRow("--proxy with a password") << "--proxy|http://hv:secret@p:3128" << system << ""
                                             << ""
                                             << "carries no credentials";
    QTest::newRow("--proxy and --no-proxy") << "--no-proxy|--proxy|http://p:3128" << none << ""
                                            << ""
                                            << "exclude each other";
    QTest::newRow("--proxy-user and --no-proxy") << "--no-proxy|--proxy-user|hv" << none << ""
                                                 << ""
                                                 << "no proxy to answer";
}

void tst_SetupOptions::proxyOptions()
{
    QFETCH(QString, arguments);
    QFETCH(int, mode);
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, error);

    const SetupOptions options = ParseSetupOptions(Arguments(arguments));
    // Rejected options stop here, so no proxy settings are built from them.
    if (!error.isEmpty()) {
        QVERIFY2(options.error.contains(error), qPrintable(options.error));
        return;
    }
    QVERIFY2(options.error.isEmpty(), qPrintable(options.error));
    // "pw" is passed for every row, so a row without a user shows that it gets dropped, and the
    // row with "hv" that it is kept.
    const ProxySettings proxy = ProxySettingsOf(options, QStringLiteral("pw"));
    QCOMPARE(static_cast<int>(proxy.mode), mode);
    QCOMPARE(proxy.url.toString(), url);
    QCOMPARE(proxy.user, user);
    // The password only with a user, and only from the environment.
    QCOMPARE(proxy.password, user.isEmpty() ? QString() : QStringLiteral("pw"));
}

void tst_SetupOptions::usageNamesEveryOptionAndCode()
{
    const QString usage = SetupUsage();
    // The list is kept by hand: a new option is checked only once it is added here. The option
    // doubles as the failure message.
    for (const char *option :
         {"/S", "--silent", "/D=FOLDER", "--dir FOLDER", "--accept-agreement", "--log FILE", "--proxy URL",
          "--no-proxy", "--proxy-user NAME", "HOLLYVANE_PROXY_PASSWORD", "--help", "/?"})
        QVERIFY2(usage.contains(QLatin1String(option)), option);
    // Each code must start its own line, indented by two blanks and padded to two columns: 1 is
    // sought as "1" with two blanks after it, 10 would be "10" with one. The line break and the
    // blanks keep 1 from matching inside 10 or in running text.
    for (int code :
         {SetupExit::Installed, SetupExit::Unfinished, SetupExit::BadArguments, SetupExit::AgreementNotAccepted,
          SetupExit::AnotherInstance, SetupExit::UpdateInfo, SetupExit::Download, SetupExit::Signature,
          SetupExit::Space, SetupExit::Extraction, SetupExit::ProxyAuthentication})
        QVERIFY2(usage.contains(QStringLiteral("\n  %1 ").arg(code, -2)), qPrintable(QString::number(code)));
}

// This main creates no application object, so the functions tested here have to work without one.
QTEST_APPLESS_MAIN(tst_SetupOptions)
#include "tst_setupoptions.moc"

void tst_SetupOptions::exitCodeOfFailure_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("code");
    // The placeholders are filled in, so the mapping has to recognise the text with numbers in it,
    // not just the bare template.
    const QString diskFull = WorkerTexts::DiskFullFailure().arg(250).arg(3);
    // The message outweighs the step: the id says download, but the code is the one for space.
    QTest::newRow("space, before the package")
        << int(BKInstallThread::IdDownload) << diskFull << WorkerTexts::NotEnoughSpace() << SetupExit::Space;
    // The id and the error are the same as in the row "an item", so only the message can tell the
    // two apart.
    QTest::newRow("space, while the items are written")
        << int(BKInstallThread::IdExtract) << diskFull << QStringLiteral("data/a.bin") << SetupExit::Space;
    QTest::newRow("signature") << int(BKInstallThread::IdExtract) << WorkerTexts::SignatureFailure()
                               << WorkerTexts::SignatureInvalid() << SetupExit::Signature;
    QTest::newRow("an item") << int(BKInstallThread::IdExtract) << WorkerTexts::InstallFailure()
                             << QStringLiteral("data/a.bin") << SetupExit::Extraction;
    // "x" is no known message, so in the last two rows the id has to decide the code.
    QTest::newRow("download") << int(BKInstallThread::IdDownload) << QStringLiteral("x")
                              << QStringLiteral("Connection closed") << SetupExit::Download;
    QTest::newRow("update info") << int(BKInstallThread::IdUpdateInfo) << QStringLiteral("x")
                                 << QStringLiteral("Connection refused") << SetupExit::UpdateInfo;
}

void tst_SetupOptions::exitCodeOfFailure()
{
    QFETCH(int, id);
    QFETCH(QString, message);
    QFETCH(QString, error);
    QFETCH(int, code);
    // The "code" field is -1 in each row, so it can't be what tells the failures apart.
    QCOMPARE(ExitCodeOfFailure(id,
                               QJsonObject {{QStringLiteral("code"), -1},
                                            {QStringLiteral("message"), message},
                                            {QStringLiteral("error"), error}}),
             code);
}
