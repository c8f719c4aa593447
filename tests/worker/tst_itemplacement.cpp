#include "platform/winfile.h"
#include "testfiles.h"
#include "worker/diskspace.h"
#include "worker/itemplacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

// The placement of items on real files: each move it makes reaches its observer as one value,
// in the order made, and a file in the way goes aside to its "_old" name and back.
class tst_ItemPlacement : public QObject
{
    Q_OBJECT

private slots:
    void replacesFileInTheWay_data();
    void replacesFileInTheWay();
    void putsBackWhatCouldNotBeReplaced();
    void followsNoLinkPutInTheFolder_data();
    void followsNoLinkPutInTheFolder();
    void spaceProbeWritesIntoNothingPutThere_data();
    void spaceProbeWritesIntoNothingPutThere();
};

namespace {

using Kind = PlacementMove::Kind;

QString Describe(const QList<PlacementMove> &moves)
{
    QStringList parts;
    for (const PlacementMove &move : moves) {
        const char *kind = move.kind == Kind::IntoPlace ? "into place" : move.kind == Kind::Aside ? "aside" : "back";
        parts << QStringLiteral("%1 %2 -> %3").arg(QLatin1String(kind), move.from, move.to);
    }
    return parts.join(QStringLiteral("; "));
}

bool MakeReadOnly(const QString &path)
{
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
}

} // namespace

void tst_ItemPlacement::replacesFileInTheWay_data()
{
    QTest::addColumn<bool>("targetReadOnly"); // the platform refuses to move a file over it
    QTest::addColumn<int>("oldCopy"); // 0 none, 1 an earlier copy, 2 a read-only earlier copy
    QTest::addColumn<int>("cleared");
    QTest::addColumn<QString>("moves");

    const QString direct = QStringLiteral("into place a.exe.hvnew -> a.exe");
    const QString aside = QStringLiteral("into place a.exe.hvnew -> a.exe; aside a.exe -> a.exe_old; "
                                         "into place a.exe.hvnew -> a.exe");
    QTest::newRow("free target") << false << 0 << -1 << direct;
    QTest::newRow("read-only target") << true << 0 << int(ItemPlacement::Cleared::Absent) << aside;
    QTest::newRow("read-only target, earlier copy") << true << 1 << int(ItemPlacement::Cleared::Deleted) << aside;
    QTest::newRow("read-only target, read-only earlier copy")
        << true << 2 << int(ItemPlacement::Cleared::Deleted) << aside;
}

void tst_ItemPlacement::replacesFileInTheWay()
{
    QFETCH(bool, targetReadOnly);
    QFETCH(int, oldCopy);
    QFETCH(int, cleared);
    QFETCH(QString, moves);

    QTemporaryDir dir;
    const QString target = QStringLiteral("a.exe");
    const QString part = ItemPlacement::PartOf(target);
    const QString old = ItemPlacement::OldCopyOf(target);
    QCOMPARE(part, target + QStringLiteral(".hvnew"));
    QCOMPARE(old, target + QStringLiteral("_old"));
    QVERIFY(WriteTestFile(dir.filePath(target), "installed"));
    QVERIFY(WriteTestFile(dir.filePath(part), "new"));
    if (targetReadOnly)
        QVERIFY(MakeReadOnly(dir.filePath(target)));
    if (oldCopy > 0)
        QVERIFY(WriteTestFile(dir.filePath(old), "earlier"));
    if (oldCopy == 2)
        QVERIFY(MakeReadOnly(dir.filePath(old)));

    const FolderHandle folder(dir.path());
    ItemPlacement placement("tst_ItemPlacement", folder.Get());
    QList<PlacementMove> made;
    placement.SetMoveObserver([&](const PlacementMove &move) { made << move; });
    if (!placement.MoveIntoPlace(part, target)) {
        QCOMPARE(int(placement.ClearOldCopy(old)), cleared);
        QVERIFY(placement.SetAside(target, old));
        QVERIFY(placement.MoveIntoPlace(part, target));
        QCOMPARE(ReadTestFile(dir.filePath(old)), QByteArray("installed"));
    }
    QCOMPARE(Describe(made), moves);
    QCOMPARE(ReadTestFile(dir.filePath(target)), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(dir.filePath(part)));
}

void tst_ItemPlacement::putsBackWhatCouldNotBeReplaced()
{
    // A file set aside comes back to its name; but never over a file that has taken the name
    // meanwhile.
    QTemporaryDir dir;
    const QString target = QStringLiteral("sub/b.dll");
    const QString old = ItemPlacement::OldCopyOf(target);
    QVERIFY(WriteTestFile(dir.filePath(target), "installed"));
    const FolderHandle folder(dir.path());
    ItemPlacement placement("tst_ItemPlacement", folder.Get());
    QList<PlacementMove> made;
    placement.SetMoveObserver([&](const PlacementMove &move) { made << move; });

    QVERIFY(placement.SetAside(target, old));
    QVERIFY(placement.PutBack(old, target));
    QCOMPARE(ReadTestFile(dir.filePath(target)), QByteArray("installed"));
    QVERIFY(!QFileInfo::exists(dir.filePath(old)));

    QVERIFY(placement.SetAside(target, old));
    QVERIFY(WriteTestFile(dir.filePath(target), "someone else's"));
    QVERIFY(!placement.PutBack(old, target));
    QCOMPARE(ReadTestFile(dir.filePath(target)), QByteArray("someone else's"));
    QCOMPARE(ReadTestFile(dir.filePath(old)), QByteArray("installed"));
    QCOMPARE(Describe(made),
             QStringLiteral("aside sub/b.dll -> sub/b.dll_old; back sub/b.dll_old -> "
                            "sub/b.dll; aside sub/b.dll -> sub/b.dll_old; back "
                            "sub/b.dll_old -> sub/b.dll"));
}

void tst_ItemPlacement::followsNoLinkPutInTheFolder_data()
{
    // What is done to "sub/b.dll" of the install folder, whose "sub" a user turned into a link
    // to a folder outside holding the same names: right before a move (its observer), or before
    // the call for the removals.
    QTest::addColumn<QString>("operation");
    for (const char *operation : {"into place", "into place from the folder", "aside", "back", "old copy cleared",
                                  "own file removed", "empty folder removed", "own folder removed"})
        QTest::newRow(operation) << QString::fromLatin1(operation);
}

void tst_ItemPlacement::followsNoLinkPutInTheFolder()
{
    QFETCH(QString, operation);
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    for (const QString &root : {install + QStringLiteral("/sub"), outside}) {
        for (const char *name : {"b.dll", "b.dll.hvnew", "b.dll_old"})
            QVERIFY(WriteTestFile(root + QLatin1Char('/') + QLatin1String(name), name));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));
    }
    QVERIFY(WriteTestFile(install + QStringLiteral("/a.dll.hvnew"), "new"));
    const auto outsideNow = [&] {
        QStringList entries;
        for (QDirIterator it(outside, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); it.hasNext();) {
            const QString path = it.next();
            entries << it.fileName() + QLatin1Char('=') + QString::fromLatin1(ReadTestFile(path));
        }
        entries.sort();
        return entries;
    };
    const QStringList before = outsideNow();
    const auto putLink = [&] {
        return QFile::rename(install + QStringLiteral("/sub"), install + QStringLiteral("/sub.moved"))
            && QFile::link(outside, install + QStringLiteral("/sub"));
    };

    const FolderHandle folder(install);
    ItemPlacement placement("tst_ItemPlacement", folder.Get());
    placement.SetMoveObserver([&](const PlacementMove &) { QVERIFY(putLink()); });
    const QString target = QStringLiteral("sub/b.dll");
    bool done = true;
    if (operation == QLatin1String("into place"))
        done = placement.MoveIntoPlace(ItemPlacement::PartOf(target), target);
    else if (operation == QLatin1String("into place from the folder"))
        done = placement.MoveIntoPlace(QStringLiteral("a.dll.hvnew"), target);
    else if (operation == QLatin1String("aside"))
        done = placement.SetAside(target, ItemPlacement::OldCopyOf(target));
    else if (operation == QLatin1String("back"))
        done = placement.PutBack(ItemPlacement::OldCopyOf(target), target);
    else if (!putLink())
        QFAIL("the link could not be made");
    else if (operation == QLatin1String("old copy cleared"))
        done = placement.ClearOldCopy(ItemPlacement::OldCopyOf(target)) != ItemPlacement::Cleared::Stuck;
    else if (operation == QLatin1String("own file removed"))
        done = placement.RemoveOwnFile(target);
    else if (operation == QLatin1String("own folder removed"))
        done = placement.RemoveOwnFolder(QStringLiteral("sub/empty"));
    else
        done = placement.RemoveEmptyFolder(QStringLiteral("sub/empty"));
    QVERIFY(!done);
    QCOMPARE(GetLastError(), DWORD(ERROR_REPARSE_POINT_ENCOUNTERED));
    QCOMPARE(outsideNow(), before);
    QVERIFY(QFileInfo::exists(install + QStringLiteral("/a.dll.hvnew")));
}

void tst_ItemPlacement::spaceProbeWritesIntoNothingPutThere_data()
{
    // What a user who may write the install folder put under the name of the probe that tells a
    // full disk, before the installer (an administrator) writes it.
    QTest::addColumn<QString>("putThere");
    QTest::newRow("a leftover probe") << "file";
    QTest::newRow("a link to a file elsewhere") << "link";
    QTest::newRow("a hard link to a file elsewhere") << "hard link";
}

void tst_ItemPlacement::spaceProbeWritesIntoNothingPutThere()
{
    QFETCH(QString, putThere);
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    QVERIFY(QDir().mkpath(install));
    QVERIFY(WriteTestFile(victim, "a file of the system's"));
    const QString probe = install + QStringLiteral("/hollyvane-space-probe.hvnew");
    if (putThere == QLatin1String("file"))
        QVERIFY(WriteTestFile(probe, "left by a run that died"));
    else if (putThere == QLatin1String("link"))
        QVERIFY(QFile::link(victim, probe));
    else
        QVERIFY(link(QFile::encodeName(victim).constData(), QFile::encodeName(probe).constData()) == 0);

    QVERIFY(!DiskSpace::IsFull(install));
    QCOMPARE(ReadTestFile(victim), QByteArray("a file of the system's"));
    // Nothing of the probe's stays; a link stays a link.
    QCOMPARE(QFileInfo(probe).isSymLink(), putThere == QLatin1String("link"));
    if (putThere != QLatin1String("link"))
        QVERIFY(!QFileInfo::exists(probe));
}

QTEST_APPLESS_MAIN(tst_ItemPlacement)
#include "tst_itemplacement.moc"
