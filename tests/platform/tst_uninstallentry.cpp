/*
 * Checks how an uninstall entry is computed from an install folder and how it is stored, replaced
 * and removed. One test feeds folders and byte counts to MakeUninstallEntry and compares the
 * resulting fields; the other writes an entry next to an install record, reads it back through the
 * API and through a plain QSettings, and then removes it. QtTest calls init before each test
 * function and data row, where XDG_CONFIG_DIRS is pointed at a new temporary folder, so nothing
 * written by one test reaches the next.
 */
#include "platform/desktop/installrecord.h"
#include "platform/desktop/uninstallentry.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// The entry among the installed programs: made from an install folder, written beside the
// install record (the Linux form of the Windows registry key) and removed again.
class tst_UninstallEntry : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void make_data();
    void make();
    void writeReadRemoveBesideTheRecord();

private:
    // QTemporaryDir deletes its folder when destroyed, so the reset in init also clears what the
    // test before wrote.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_UninstallEntry::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir->path()));
}

void tst_UninstallEntry::make_data()
{
    QTest::addColumn<QString>("installPath");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("location");
    QTest::addColumn<quint32>("kib");

    QTest::newRow("default folder") << "/opt/Hollyvane/" << quint64(1024 * 1024) << "/opt/Hollyvane" << 1024u;
    // 1025 bytes are one KiB and one byte, and 2 is expected: sizes round up.
    QTest::newRow("no trailing separator, a byte over") << "/opt/Hollyvane" << quint64(1025) << "/opt/Hollyvane" << 2u;
    QTest::newRow("blanks and Chinese") << "/srv/客户端 文件/Hollyvane/" << quint64(1) << "/srv/客户端 文件/Hollyvane"
                                        << 1u;
    QTest::newRow("nothing installed") << "/opt/Hollyvane/" << quint64(0) << "/opt/Hollyvane" << 0u;
    // 2^50 bytes are 2^40 KiB, more than 32 bits hold. The size must stop at the largest value;
    // plain truncation would give 0.
    QTest::newRow("beyond a DWORD of KiB")
        << "/opt/Hollyvane/" << (quint64(1) << 50) << "/opt/Hollyvane" << 0xFFFFFFFFu;
}

void tst_UninstallEntry::make()
{
    QFETCH(QString, installPath);
    QFETCH(quint64, bytes);
    QFETCH(QString, location);
    QFETCH(quint32, kib);

    const UninstallEntry entry = MakeUninstallEntry(installPath, QStringLiteral("Hollyvane"), QStringLiteral("1.0.25"),
                                                    QStringLiteral("Hollyvane"), bytes);
    QCOMPARE(entry.displayName, QStringLiteral("Hollyvane"));
    QCOMPARE(entry.displayVersion, QStringLiteral("1.0.25"));
    QCOMPARE(entry.installLocation, location);
    QCOMPARE(entry.displayIcon, location + QStringLiteral("/hollyvane.exe"));
    // Quoted, so that a folder with blanks names one program.
    QCOMPARE(entry.uninstallString, QStringLiteral("\"%1/uninstall.exe\"").arg(location));
    QCOMPARE(entry.quietUninstallString, QStringLiteral("\"%1/uninstall.exe\" --yes").arg(location));
    QCOMPARE(entry.estimatedSizeKiB, kib);
}

void tst_UninstallEntry::writeReadRemoveBesideTheRecord()
{
    // The record keeps the trailing separator and the entry drops it, so the checks below can tell
    // the two paths apart.
    WriteInstallPath(QStringLiteral("/opt/Hollyvane/"), QStringLiteral("1.0.2"));
    QVERIFY(WriteUninstallEntry(MakeUninstallEntry(QStringLiteral("/opt/Hollyvane/"), QStringLiteral("Hollyvane"),
                                                   QStringLiteral("1.0.2"), QStringLiteral("Hollyvane"), 3000)));
    // An update without a version drops the old one, and changes the size.
    QVERIFY(WriteUninstallEntry(MakeUninstallEntry(QStringLiteral("/opt/Hollyvane/"), QStringLiteral("Hollyvane"),
                                                   QString(), QStringLiteral("Hollyvane"), 5000)));
    QCOMPARE(UninstallEntryLocation(), InstallRecordLocation() + QStringLiteral(" [Uninstall]"));

    const UninstallEntry entry = ReadUninstallEntry();
    QCOMPARE(entry.installLocation, QStringLiteral("/opt/Hollyvane"));
    QCOMPARE(entry.displayVersion, QString());
    // 5000 / 1024 is 4.88, rounded up to 5. The first write, with 3000 bytes, would have left 3.
    QCOMPARE(entry.estimatedSizeKiB, 5u);
    {
        QSettings file(InstallRecordLocation(), QSettings::IniFormat);
        // Qt 5 reads INI files as Latin-1 unless told otherwise.
        file.setIniCodec("UTF-8");
        QCOMPARE(file.value(QStringLiteral("Uninstall/NoModify")).toInt(), 1);
        QCOMPARE(file.value(QStringLiteral("Uninstall/NoRepair")).toInt(), 1);
        QCOMPARE(file.value(QStringLiteral("Uninstall/Publisher")).toString(), QStringLiteral("Hollyvane"));
        QVERIFY(!file.contains(QStringLiteral("Uninstall/DisplayVersion")));
    }
    // The record beside it is untouched.
    QCOMPARE(ReadInstallPath(), QStringLiteral("/opt/Hollyvane/"));
    QCOMPARE(ReadInstalledVersion(), QStringLiteral("1.0.2"));

    RemoveUninstallEntry();
    QCOMPARE(ReadUninstallEntry().installLocation, QString());
    QCOMPARE(ReadInstallPath(), QStringLiteral("/opt/Hollyvane/"));
    // Looks for the group itself, so leftovers such as NoModify would show too, not just the
    // fields that ReadUninstallEntry returns.
    QSettings file(InstallRecordLocation(), QSettings::IniFormat);
    QVERIFY(!file.childGroups().contains(QStringLiteral("Uninstall")));
}

QTEST_APPLESS_MAIN(tst_UninstallEntry)
#include "tst_uninstallentry.moc"
