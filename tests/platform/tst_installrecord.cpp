/*
 * Checks where the install path record lives and that a path survives being written and read back.
 * The location comes from XDG_CONFIG_DIRS, which is process-wide, so a test that uses the record
 * sets the variable before its first call. Temporary folders keep the records written here out of
 * the system's configuration.
 */
#include "platform/desktop/installrecord.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_InstallRecord : public QObject
{
    Q_OBJECT
private slots:
    void defaultInstallPath();
    void missingRecordReadsEmpty();
    void roundTrip_data();
    void roundTrip();
    void firstConfigFolderAndDefault();
};

void tst_InstallRecord::defaultInstallPath()
{
    QCOMPARE(DefaultInstallPath(QStringLiteral("/opt"), QStringLiteral("Hollyvane")),
             QStringLiteral("/opt/Hollyvane/"));
    QCOMPARE(DefaultInstallPath(QStringLiteral("/usr/local/programs"), QStringLiteral("Hollyvane")),
             QStringLiteral("/usr/local/programs/Hollyvane/"));
}

void tst_InstallRecord::missingRecordReadsEmpty()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dir.path()));
    QCOMPARE(ReadInstallPath(), QString());
    // Reading must not create the file as a side effect.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("Hollyvane.conf"))));
}

void tst_InstallRecord::roundTrip_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("Windows folder, trailing backslash") << "C:\\Program Files\\Hollyvane\\";
    QTest::newRow("drive D") << "D:\\Apps\\Hollyvane\\";
    QTest::newRow("forward slashes") << "D:/Apps/Hollyvane/";
    QTest::newRow("Linux default") << "/opt/Hollyvane/";
    // Semicolon, equals sign, hash, brackets and quote have a meaning in INI syntax, so they show
    // whether the value is escaped both ways.
    QTest::newRow("Chinese, blanks, INI specials") << "C:\\用户 目录;=#[x]\"\\Hollyvane\\";
}

void tst_InstallRecord::roundTrip()
{
    QFETCH(QString, path);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder that does not exist yet is made.
    const QString configDir = dir.filePath(QStringLiteral("etc/xdg"));
    // Only the first folder of the list is used; the second cannot serve as a fallback.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(configDir + QStringLiteral(":/nonexistent")));
    QCOMPARE(InstallRecordLocation(), configDir + QStringLiteral("/Hollyvane.conf"));

    // The second write must replace the first value.
    WriteInstallPath(QStringLiteral("/earlier/"));
    WriteInstallPath(path);
    QVERIFY(QFile::exists(configDir + QStringLiteral("/Hollyvane.conf")));
    QCOMPARE(ReadInstallPath(), path);

    // The uninstaller's removal leaves no record.
    RemoveInstallPath();
    QCOMPARE(ReadInstallPath(), QString());
}

void tst_InstallRecord::firstConfigFolderAndDefault()
{
    // Empty entries are skipped, so the two leading colons still lead to /first.
    qputenv("XDG_CONFIG_DIRS", "::/first:/second");
    QCOMPARE(InstallRecordLocation(), QStringLiteral("/first/Hollyvane.conf"));
    qputenv("XDG_CONFIG_DIRS", "");
    QCOMPARE(InstallRecordLocation(), QStringLiteral("/etc/xdg/Hollyvane.conf"));
    qunsetenv("XDG_CONFIG_DIRS");
    QCOMPARE(InstallRecordLocation(), QStringLiteral("/etc/xdg/Hollyvane.conf"));
}

QTEST_APPLESS_MAIN(tst_InstallRecord)
#include "tst_installrecord.moc"
