/*
 * Writes a journal to a temporary folder, reads it back and compares the fields, then feeds Read a
 * table of texts it has to refuse. Each test builds its own folder and gets the file's path from
 * PathIn, so no test depends on another. Read reports through its return value, and after a
 * refusal the object must be empty, not left with what it held before.
 */
#include "testfiles.h"
#include "worker/movejournal.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// The journal of an installation's moves on real files: what is written is read back whole,
// and what is not a journal of ours, or names a path out of the folder, is no journal at all.
class tst_MoveJournal : public QObject
{
    Q_OBJECT

private slots:
    void readsBackWhatWasWritten();
    void refusesWhatIsNoJournal_data();
    void refusesWhatIsNoJournal();
};

void tst_MoveJournal::readsBackWhatWasWritten()
{
    QTemporaryDir dir;
    // The trailing backslash must come out as a single slash before the file name.
    const QString path = MoveJournal::PathIn(dir.path() + QStringLiteral("\\"));
    QCOMPARE(path, dir.path() + QStringLiteral("/") + QLatin1String(MoveJournal::FileName));

    MoveJournal journal;
    journal.version = QStringLiteral("1.0.2");
    // A space, letters beyond ASCII and a backslash must all survive unchanged.
    journal.placements = QStringList {QStringLiteral("hollyvane.exe"), QStringLiteral("data/说明 1.txt"),
                                      QStringLiteral("plugins\\p.dll")};
    QVERIFY(journal.Write(path));
    // A second journal replaces the first whole, and leaves nothing beside it.
    journal.placements.append(QStringLiteral("uninstall.exe"));
    QVERIFY(journal.Write(path));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList {QLatin1String(MoveJournal::FileName)});

    MoveJournal read;
    QVERIFY(read.Read(path));
    QCOMPARE(read.version, journal.version);
    QCOMPARE(read.placements, journal.placements);

    QVERIFY(MoveJournal::Remove(path));
    QVERIFY(!QFileInfo::exists(path));
    // Removing a journal that is already gone counts as success.
    QVERIFY(MoveJournal::Remove(path));
    QVERIFY(!read.Read(path));
    // The earlier read filled both fields, so this shows that a failed read clears them.
    QVERIFY(read.placements.isEmpty() && read.version.isEmpty());
}

void tst_MoveJournal::refusesWhatIsNoJournal_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("zeros (its name on the disk before its data)") << QByteArray(48, '\0');
    QTest::newRow("cut short") << QByteArray("{\"journal\":1,\"version\":\"1.0.2\",\"place\":[\"a\"");
    QTest::newRow("another format") << QByteArray("{\"journal\":2,\"version\":\"\",\"place\":[]}");
    QTest::newRow("a name that is no text") << QByteArray("{\"journal\":1,\"place\":[7]}");
    // From data, the first ".." returns to the folder and the second leaves it.
    QTest::newRow("a name up and out") << QByteArray("{\"journal\":1,\"place\":[\"a\",\"data/../../x\"]}");
    QTest::newRow("an absolute name") << QByteArray("{\"journal\":1,\"place\":[\"/etc/passwd\"]}");
    // After the C++ and JSON escapes the name is C:\x.
    QTest::newRow("a drive name") << QByteArray("{\"journal\":1,\"place\":[\"C:\\\\x\"]}");
    QTest::newRow("an empty segment") << QByteArray("{\"journal\":1,\"place\":[\"data//x\"]}");
}

void tst_MoveJournal::refusesWhatIsNoJournal()
{
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    const QString path = MoveJournal::PathIn(dir.path());
    QVERIFY(WriteTestFile(path, text));
    MoveJournal journal;
    // Filled beforehand, so that an empty list proves Read cleared it.
    journal.placements = QStringList {QStringLiteral("stale")};
    QVERIFY(!journal.Read(path));
    QVERIFY(journal.placements.isEmpty());
}

QTEST_APPLESS_MAIN(tst_MoveJournal)
#include "tst_movejournal.moc"
