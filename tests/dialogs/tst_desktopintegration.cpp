/*
 * Checks the functions that write shortcuts, pin to the taskbar, store the installation folder and
 * start the client, against a throwaway home. init() builds that home and points HOME and the XDG
 * variables into it, so the functions under test and the path helpers of the test class must agree
 * on where files land. The results are then read back from disk: ReadEntry() parses a desktop
 * entry with its own small reader and verifyEntry() compares it with what was asked for. Debug
 * output counts as a result too: CatchMessage() collects it in g_messages, and the tests compare
 * that list.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QOperatingSystemVersion>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/desktop/installrecord.h"
#include "window/desktopintegration.h"

namespace {

// The debug output of the operations, caught instead of printed.
QStringList g_messages;
// Set by initTestCase() and put back by cleanupTestCase(). CatchMessage() calls it without a null
// check, so that handler must not be installed any other way.
QtMessageHandler g_previousHandler = nullptr;

// Warnings and worse still reach the earlier handler and thus the test log. Debug lines do not,
// and since several tests compare g_messages as a whole, one extra qDebug() in the tested
// functions makes them fail.
void CatchMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg)
        g_messages << message;
    else
        g_previousHandler(type, context, message);
}

// A file that cannot be opened reads as an empty text, the same as an empty file; callers notice
// it because they compare with, or search for, something that is not empty.
QString ReadText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Creates the file or truncates an old one. `file` closes on return, so the bytes are on disk
// before the caller goes on, which WriteClient() needs before its script can be run.
bool WriteText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A desktop entry read back the way a launcher reads it: the [Desktop Entry] group, values
// with the string escapes undone, and the Exec line split into its arguments.
struct DesktopEntry
{
    // A key that occurs twice keeps its last value.
    QMap<QString, QString> values;
    // The program comes first, then its arguments; empty if `error` is set.
    QStringList exec;
    // Empty when the entry could be read.
    QString error;
};

// Undoes only the escapes that hold for any string value. An unknown pair such as \" keeps its
// backslash, and so does a backslash at the very end. Exec has a second layer on top: \\$ in the
// file becomes \$ here, and SplitExec() then turns that into a plain $.
QString UnescapeValue(const QString &raw)
{
    QString value;
    for (int i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != QLatin1Char('\\') || i + 1 == raw.size()) {
            value += raw.at(i);
            continue;
        }
        // Stepping over the second character keeps it from starting an escape itself: the three
        // characters \\n give a backslash and the letter n, not a line break.
        const QChar next = raw.at(++i);
        if (next == QLatin1Char('s'))
            value += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            value += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            value += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            value += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            value += QLatin1Char('\\');
        else
            value += QLatin1Char('\\') + next;
    }
    return value;
}

// Exec quoting: arguments split at blanks outside double quotes; inside them a backslash
// takes the next '"', '`', '$' or '\' literally; "%%" is a literal '%', other field codes
// are not expected here.
QStringList SplitExec(const QString &exec, QString *error)
{
    QStringList arguments;
    QString current;
    // Kept apart from `current` being empty, so that "" yields one empty argument while a run of
    // blanks yields none.
    bool inArgument = false;
    bool quoted = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        // Tested before the quoting state, because %% means a literal percent sign inside and
        // outside quotes alike: 100%% gives 100%. A single % at the end of the line counts as an
        // error as well.
        if (c == QLatin1Char('%')) {
            if (i + 1 < exec.size() && exec.at(i + 1) == QLatin1Char('%')) {
                current += c;
                inArgument = true;
                ++i;
                continue;
            }
            *error = QStringLiteral("field code in Exec");
            // Each error returns an empty list, so a half-read command line is not mistaken for a
            // result.
            return {};
        }
        if (quoted) {
            // The order of the branches matters: an escaped quote has to be taken here before the
            // next branch would see it as the closing one. A backslash before any other character,
            // as in \a, falls through to the error for unescaped characters.
            if (c == QLatin1Char('\\') && i + 1 < exec.size() && QStringLiteral("\"`$\\").contains(exec.at(i + 1))) {
                current += exec.at(++i);
            } else if (c == QLatin1Char('"')) {
                // Only the quoting ends here, not the argument: "a b"c is the single argument a
                // bc.
                quoted = false;
            } else if (QStringLiteral("`$\\").contains(c)) {
                *error = QStringLiteral("unescaped %1 inside quotes").arg(c);
                return {};
            } else {
                current += c;
            }
        } else if (c == QLatin1Char(' ')) {
            // The second of two blanks in a row finds no argument open and adds nothing.
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inArgument = true;
        } else if (QStringLiteral("\t\n'\\><~|&;$*?#`").contains(c)) {
            *error = QStringLiteral("reserved character %1 outside quotes").arg(c);
            return {};
        } else {
            current += c;
            inArgument = true;
        }
    }
    // A line that ends inside quotes has no defined last argument, so what was collected is
    // dropped.
    if (quoted) {
        *error = QStringLiteral("unterminated quote");
        return {};
    }
    // The last argument has no blank behind it to close it.
    if (inArgument)
        arguments << current;
    return arguments;
}

// The header must be the very first line, so a missing or unreadable file ends up with that error
// too. Lines are not assigned to groups: a key in a later group would overwrite the same key of
// the first.
DesktopEntry ReadEntry(const QString &path)
{
    DesktopEntry entry;
    const QString text = ReadText(path);
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.value(0) != QStringLiteral("[Desktop Entry]")) {
        entry.error = QStringLiteral("no [Desktop Entry] group first");
        return entry;
    }
    // Splits at the first '=' only, so a value may contain more of them: Path=/a=b gives /a=b.
    // Lines without a key in front of the sign are passed over.
    for (const QString &line : lines.mid(1)) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            entry.values.insert(line.left(equals), UnescapeValue(line.mid(equals + 1)));
    }
    // Needs the string escapes undone first. A missing Exec key gives an empty list without an
    // error; verifyEntry() catches that when it compares the arguments.
    entry.exec = SplitExec(entry.values.value(QStringLiteral("Exec")), &entry.error);
    return entry;
}

// desktop-file-validate's verdict, or an empty text when it is fine or not installed.
QString ValidatorComplaint(const QString &path)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        return QString();
    QProcess process;
    process.start(validator, {path});
    // Also false when the validator could not be started.
    if (!process.waitForFinished(30000))
        return QStringLiteral("desktop-file-validate did not finish");
    const QString output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    // Any output counts, so a mere warning with exit code 0 is a complaint as well.
    if (process.exitCode() != 0 || !output.trimmed().isEmpty())
        return output;
    return QString();
}

// A stand-in client: a script that writes its working folder into `outputPath`.
bool WriteClient(const QString &folder, const QString &outputPath)
{
    // The single quotes protect the path from the shell, so `outputPath` itself must not contain
    // one. The shell creates the file before pwd writes to it, which is why the tests wait for a
    // size above zero and not for the file to exist.
    const QString script = QStringLiteral("#!/bin/sh\npwd -P > '%1'\n").arg(outputPath);
    const QString path = folder + QStringLiteral("/hollyvane.exe");
    // The script must be executable by its owner, since it is started directly as a program.
    return WriteText(path, script.toUtf8())
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Folder names that a shell or a desktop-entry reader would misread if not quoted.
const char kHostileName[] = "a \"q\" $HOME `id` 'y'; ~&| <x> * ?#";

} // namespace

// QtTest calls init() and cleanup() around each test function and around each row of its data
// table, so no row sees the files of another. The path helpers build on m_home and can be used
// only between those two calls.
class tst_DesktopIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void createShortcuts_data();
    void createShortcuts();
    void secondInstallationReplacesShortcuts();
    void shortcutNotWrittenThroughSymlink();
    void startMenuFolderBlocked();
    void desktopFolderMissing();
    void startMenuShortcutFailureReported();
    void desktopEntryLaunches();
    void pinToTaskbar_data();
    void pinToTaskbar();
    void recordHoldsFolderExactly_data();
    void recordHoldsFolderExactly();
    void launchClient_data();
    void launchClient();

private:
    // Has to match the XDG_DESKTOP_DIR line that init() writes.
    QString desktopFolder() const { return m_home->path() + QStringLiteral("/Schreibtisch"); }
    // Lies below the XDG_DATA_HOME set in init().
    QString menuFolder() const { return m_home->path() + QStringLiteral("/.local/share/applications/Hollyvane"); }
    QString desktopEntry() const { return desktopFolder() + QStringLiteral("/Hollyvane.desktop"); }
    QString menuClientEntry() const { return menuFolder() + QStringLiteral("/Hollyvane.desktop"); }
    QString menuUninstallerEntry() const { return menuFolder() + QStringLiteral("/卸载.desktop"); }
    // Ends in a slash, unlike the other folder helpers, because pinnedEntry() appends to it
    // directly.
    QString roamingFolder() const { return m_home->path() + QStringLiteral("/.local/share/"); }
    QString pinnedEntry() const
    {
        return roamingFolder()
            + QStringLiteral("Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar/Hollyvane.desktop");
    }
    void verifyEntry(const QString &path, const QString &name, const QString &target, const QString &folder);

    // Resetting it deletes the folder with all its contents; null outside a test.
    QScopedPointer<QTemporaryDir> m_home;
};

void tst_DesktopIntegration::initTestCase()
{
    // Installing the handler once is enough for the whole run; init() only empties the list
    // between tests.
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    g_previousHandler = qInstallMessageHandler(CatchMessage);
}

void tst_DesktopIntegration::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
}

// Every test gets a home of its own, with a localised desktop folder as user-dirs.dirs
// names it and no applications folder yet.
void tst_DesktopIntegration::init()
{
    // The variables have to be set before the first path lookup of the test, as QStandardPaths
    // derives its folders from them.
    m_home.reset(new QTemporaryDir);
    QVERIFY(m_home->isValid());
    const QString home = m_home->path();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    // Brings the system-wide configuration folder into the home too; recordHoldsFolderExactly()
    // looks for its file there.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(home + QStringLiteral("/etc-xdg")));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/.config")));
    // $HOME is written literally and is resolved through the variable set above.
    QVERIFY(WriteText(home + QStringLiteral("/.config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"));
    QVERIFY(QDir().mkpath(desktopFolder()));
    // Proves that the redirection works before anything is written. When a check in init() fails,
    // QtTest does not run the test function, so no shortcut ends up on another desktop.
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), desktopFolder());
    g_messages.clear();
}

void tst_DesktopIntegration::cleanup()
{
    m_home.reset();
}

// A failed check returns from this helper only: the test counts as failed, yet its caller carries
// on with the next line.
void tst_DesktopIntegration::verifyEntry(const QString &path, const QString &name, const QString &target,
                                         const QString &folder)
{
    const QFileInfo info(path);
    // isFile() follows links, so a link to a regular file would pass without the second condition.
    QVERIFY2(info.isFile() && !info.isSymLink(), qPrintable(path));
    QVERIFY2(info.permissions().testFlag(QFileDevice::ExeOwner), "launchers must be executable");
    const DesktopEntry entry = ReadEntry(path);
    QVERIFY2(entry.error.isEmpty(), qPrintable(entry.error));
    QCOMPARE(entry.values.value(QStringLiteral("Type")), QStringLiteral("Application"));
    QCOMPARE(entry.values.value(QStringLiteral("Name")), name);
    // One argument exactly: a path with a blank that was not quoted would come back as two or
    // more.
    QCOMPARE(entry.exec, QStringList(target));
    // Path is a plain string without field codes. For /srv/100% %f %U/ it has to hold the single
    // percent signs, while Exec needs them doubled for SplitExec() to return the same folder.
    QCOMPARE(entry.values.value(QStringLiteral("Path")), folder);
    QCOMPARE(entry.values.value(QStringLiteral("Terminal")), QStringLiteral("false"));
    const QString complaint = ValidatorComplaint(path);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

void tst_DesktopIntegration::createShortcuts_data()
{
    QTest::addColumn<QString>("installPath");
    QTest::addColumn<QString>("folder"); // the same folder as the file system sees it

    QTest::newRow("plain") << QStringLiteral("/opt/Hollyvane/") << QStringLiteral("/opt/Hollyvane/");
    QTest::newRow("blank and CJK") << QStringLiteral("/opt/My Apps/好游/") << QStringLiteral("/opt/My Apps/好游/");
    // Both spellings must lead to the same entries, so the expected folder has forward slashes
    // only.
    QTest::newRow("backslash separators") << QStringLiteral("\\opt\\Hollyvane\\") << QStringLiteral("/opt/Hollyvane/");
    const QString hostile = QStringLiteral("/srv/") + QString::fromUtf8(kHostileName) + QStringLiteral("/");
    QTest::newRow("shell characters") << hostile << hostile;
    QTest::newRow("percent and field code") << QStringLiteral("/srv/100% %f %U/") << QStringLiteral("/srv/100% %f %U/");
}

// The folders of the table are not created first, so the shortcuts have to be written whether or
// not their targets exist.
void tst_DesktopIntegration::createShortcuts()
{
    QFETCH(QString, installPath);
    QFETCH(QString, folder);

    CreateShortcuts(installPath);

    const QString client = folder + QStringLiteral("hollyvane.exe");
    verifyEntry(desktopEntry(), QStringLiteral("Hollyvane"), client, folder);
    verifyEntry(menuClientEntry(), QStringLiteral("Hollyvane"), client, folder);
    verifyEntry(menuUninstallerEntry(), QStringLiteral("卸载"), folder + QStringLiteral("uninstall.exe"), folder);
    // One line per Start-menu shortcut, holding only the result.
    QCOMPARE(g_messages, QStringList({"true", "true"}));
    // Hidden files are counted too, so a temporary file left behind would show.
    QCOMPARE(QDir(menuFolder()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// The second path uses backslashes, so replacing an entry and converting its separators are
// checked together.
void tst_DesktopIntegration::secondInstallationReplacesShortcuts()
{
    CreateShortcuts(QStringLiteral("/opt/First/"));
    CreateShortcuts(QStringLiteral("\\srv\\Second\\"));

    verifyEntry(desktopEntry(), QStringLiteral("Hollyvane"), QStringLiteral("/srv/Second/hollyvane.exe"),
                QStringLiteral("/srv/Second/"));
    verifyEntry(menuClientEntry(), QStringLiteral("Hollyvane"), QStringLiteral("/srv/Second/hollyvane.exe"),
                QStringLiteral("/srv/Second/"));
    verifyEntry(menuUninstallerEntry(), QStringLiteral("卸载"), QStringLiteral("/srv/Second/uninstall.exe"),
                QStringLiteral("/srv/Second/"));
    // Two Start-menu lines for each of the two calls: replacing an existing entry reports success
    // like creating one.
    QCOMPARE(g_messages, QStringList({"true", "true", "true", "true"}));
}

// A link planted where a shortcut goes is removed, never written through.
void tst_DesktopIntegration::shortcutNotWrittenThroughSymlink()
{
    const QString victim = m_home->path() + QStringLiteral("/victim");
    QVERIFY(WriteText(victim, "keep me\n"));
    // The link has a real target, so writing through it would change the victim's text, which is
    // compared below; verifyEntry() then insists that the shortcut is no longer a link.
    QVERIFY(QFile::link(victim, desktopEntry()));
    QVERIFY(QFile::link(m_home->path() + QStringLiteral("/nowhere"), desktopFolder() + QStringLiteral("/x")));

    CreateShortcuts(QStringLiteral("/opt/Hollyvane/"));

    QCOMPARE(ReadText(victim), QStringLiteral("keep me\n"));
    verifyEntry(desktopEntry(), QStringLiteral("Hollyvane"), QStringLiteral("/opt/Hollyvane/hollyvane.exe"),
                QStringLiteral("/opt/Hollyvane/"));
}

void tst_DesktopIntegration::startMenuFolderBlocked()
{
    // Makes only the parent, leaving the folder's own name free for the file that blocks it.
    QVERIFY(QDir().mkpath(QFileInfo(menuFolder()).path()));
    QVERIFY(WriteText(menuFolder(), "a file where the folder goes\n"));

    CreateShortcuts(QStringLiteral("/opt/Hollyvane/"));

    verifyEntry(desktopEntry(), QStringLiteral("Hollyvane"), QStringLiteral("/opt/Hollyvane/hollyvane.exe"),
                QStringLiteral("/opt/Hollyvane/"));
    QVERIFY(QFileInfo(menuFolder()).isFile());
    // A blocked folder gives no result lines at all, unlike a single failed shortcut, which gives
    // "false" in startMenuShortcutFailureReported().
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
}

// Without a desktop folder (some desktops have none) there is no desktop launcher and no
// folder made for it; the menu entries are written all the same.
void tst_DesktopIntegration::desktopFolderMissing()
{
    // Undoes what init() made; user-dirs.dirs still names the folder.
    QVERIFY(QDir(desktopFolder()).removeRecursively());

    CreateShortcuts(QStringLiteral("/opt/Hollyvane/"));

    QVERIFY(!QFileInfo::exists(desktopFolder()));
    verifyEntry(menuClientEntry(), QStringLiteral("Hollyvane"), QStringLiteral("/opt/Hollyvane/hollyvane.exe"),
                QStringLiteral("/opt/Hollyvane/"));
    // The missing desktop launcher leaves no trace here, as only the Start-menu shortcuts are
    // reported.
    QCOMPARE(g_messages, QStringList({"true", "true"}));
}

void tst_DesktopIntegration::startMenuShortcutFailureReported()
{
    // A folder under the client shortcut's name can be neither removed nor replaced.
    QVERIFY(QDir().mkpath(menuClientEntry() + QStringLiteral("/inside")));

    CreateShortcuts(QStringLiteral("/opt/Hollyvane/"));

    QVERIFY(QFileInfo(menuClientEntry()).isDir());
    verifyEntry(menuUninstallerEntry(), QStringLiteral("卸载"), QStringLiteral("/opt/Hollyvane/uninstall.exe"),
                QStringLiteral("/opt/Hollyvane/"));
    // The client's entry comes first, then the uninstaller's, so a failure of the first must not
    // stop the second.
    QCOMPARE(g_messages, QStringList({"false", "true"}));
}

// The desktop entry as a real launcher (GLib's) runs it. GLib looks its program up before
// expanding "%%", so a folder with '%' cannot take part here.
void tst_DesktopIntegration::desktopEntryLaunches()
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        QSKIP("gio (Debian package libglib2.0-bin) is not installed");

    const QString folder = m_home->path() + QLatin1Char('/') + QString::fromUtf8(kHostileName) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(folder));
    const QString output = m_home->path() + QStringLiteral("/cwd.txt");
    QVERIFY(WriteClient(folder, output));
    CreateShortcuts(folder);

    for (const QString &entry : {desktopEntry(), menuClientEntry()}) {
        // Without this the second round could pass on the file left by the first.
        QFile::remove(output);
        QProcess launcher;
        launcher.start(gio, {QStringLiteral("launch"), entry});
        QVERIFY(launcher.waitForFinished(30000));
        QVERIFY2(launcher.exitCode() == 0, launcher.readAllStandardError().constData());
        // gio may exit before the client has written its line, so its end alone proves nothing.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(output).size() > 0, 15000);
        // pwd prints no slash at the end, so one is added. Because of -P the comparison holds only
        // if the path of the temporary home contains no symbolic link.
        QCOMPARE(ReadText(output).trimmed() + QLatin1Char('/'), folder);
    }
}

void tst_DesktopIntegration::pinToTaskbar_data()
{
    // No default-constructible QOperatingSystemVersion, so the table holds its parts;
    // a major version of -1 stands for the running system.
    QTest::addColumn<int>("type");
    // Major and minor are separate columns because the decision is tested right at the edges of a
    // range: 6.0 and 6.4 lie just outside 6.1 to 6.3 and expect nothing at all.
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<bool>("pinnedLink");
    QTest::addColumn<bool>("refusalTraced");

    const int windows = QOperatingSystemVersion::Windows;
    QTest::newRow("this system") << 0 << -1 << -1 << false << false;
    QTest::newRow("Windows Vista 6.0") << windows << 6 << 0 << false << false;
    QTest::newRow("Windows 7") << windows << 6 << 1 << false << true;
    QTest::newRow("Windows 8.1") << windows << 6 << 3 << false << true;
    QTest::newRow("Windows 10") << windows << 10 << 0 << true << false;
    QTest::newRow("Windows 6.4") << windows << 6 << 4 << false << false;
    // Same numbers as the Windows 10 row, so only the system type can make the difference.
    QTest::newRow("macOS 10.0") << int(QOperatingSystemVersion::MacOS) << 10 << 0 << false << false;
}

// The decision by version; the shell here knows no pin verb, so Windows 7 to 8.1 show the
// refusal path.
void tst_DesktopIntegration::pinToTaskbar()
{
    QFETCH(int, type);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(bool, pinnedLink);
    QFETCH(bool, refusalTraced);

    // The folder exists in every row, so a missing link comes from the decision and not from a
    // missing place to put it.
    QVERIFY(QDir().mkpath(QFileInfo(pinnedEntry()).path()));
    // For the negative major version the `type` column is not used.
    const QOperatingSystemVersion system = major < 0
        ? QOperatingSystemVersion::current()
        : QOperatingSystemVersion(QOperatingSystemVersion::OSType(type), major, minor);
    PinToTaskbar(QStringLiteral("/opt/First/"), system);

    QCOMPARE(QFileInfo::exists(pinnedEntry()), pinnedLink);
    if (refusalTraced) {
        // Only the beginning and the end of the message are compared; the text between them is
        // left open.
        QCOMPARE(g_messages.size(), 1);
        QVERIFY2(g_messages.first().startsWith(QStringLiteral("========================>    PinToTaskbar ")),
                 qPrintable(g_messages.first()));
        QVERIFY2(g_messages.first().endsWith(QStringLiteral(" \"无法将快捷方式锁定到任务栏！\"")),
                 qPrintable(g_messages.first()));
    } else {
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    }

    if (pinnedLink) {
        // A later installation elsewhere leaves the pinned shortcut as it is.
        PinToTaskbar(QStringLiteral("/opt/Second/"), system);
        QCOMPARE(ReadEntry(pinnedEntry()).exec, QStringList(QStringLiteral("/opt/First/hollyvane.exe")));
    }
}

void tst_DesktopIntegration::recordHoldsFolderExactly_data()
{
    QTest::addColumn<QString>("installPath");
    QTest::newRow("backslashes") << QStringLiteral("C:\\Program Files\\Hollyvane\\");
    QTest::newRow("forward slashes") << QStringLiteral("D:/Apps/Hollyvane/");
    QTest::newRow("blanks, quotes, CJK") << QStringLiteral("/opt/\"我的\" apps;x=1/Hollyvane/");
}

void tst_DesktopIntegration::recordHoldsFolderExactly()
{
    QFETCH(QString, installPath);

    // An earlier record is in place, so each row also checks that saving again replaces the old
    // folder.
    SaveInstallPath(QStringLiteral("/opt/Earlier/"));
    SaveInstallPath(installPath);

    QVERIFY(QFileInfo::exists(m_home->path() + QStringLiteral("/etc-xdg/Hollyvane.conf")));
    // The text must come back unchanged, backslashes included; nothing is converted here as it is
    // for the shortcuts.
    QCOMPARE(ReadInstallPath(), installPath);
}

void tst_DesktopIntegration::launchClient_data()
{
    QTest::addColumn<QString>("name"); // folder below the temporary home
    QTest::addColumn<bool>("backslashes"); // hand the folder over with "\" separators

    QTest::newRow("plain") << QStringLiteral("Hollyvane") << false;
    QTest::newRow("blank and quote") << QStringLiteral("My \"Apps\" 好/Hollyvane") << false;
    // A shell that got this name unquoted would run the command inside $( ) and leave a file
    // called pwned.
    QTest::newRow("shell characters") << QString::fromUtf8(kHostileName) + QStringLiteral(" $(touch pwned) %f")
                                      << false;
    QTest::newRow("backslash separators") << QStringLiteral("Program Files/Hollyvane") << true;
}

void tst_DesktopIntegration::launchClient()
{
    QFETCH(QString, name);
    QFETCH(bool, backslashes);

    const QString folder = m_home->path() + QLatin1Char('/') + name + QLatin1Char('/');
    QVERIFY(QDir().mkpath(folder));
    const QString output = m_home->path() + QStringLiteral("/cwd.txt");
    QVERIFY(WriteClient(folder, output));

    QString installPath = folder;
    if (backslashes)
        installPath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // The test's own working folder is elsewhere, so the client's can only come from here.
    QVERIFY(QDir::currentPath() != QDir(folder).canonicalPath());
    LaunchClient(installPath);

    // The client runs as a process of its own, so its output is polled for.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(output).size() > 0, 15000);
    QCOMPARE(ReadText(output).trimmed() + QLatin1Char('/'), folder);
    // Looks for traces of a shell in the home and in the test's own working folder, where a
    // command started from this process would run by default.
    const QStringList stray = QDir(m_home->path()).entryList({QStringLiteral("pwned")});
    QVERIFY(stray.isEmpty());
    QVERIFY(QDir(QDir::currentPath()).entryList({QStringLiteral("pwned")}).isEmpty());
}

// Creates a QCoreApplication only, so the tested functions have to work without a GUI application.
QTEST_GUILESS_MAIN(tst_DesktopIntegration)
#include "tst_desktopintegration.moc"
