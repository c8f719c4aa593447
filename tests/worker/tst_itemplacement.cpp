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
    void holdsEachItemsOwnFolder();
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
    // With the item folders held, "sub" may be held already (opened by an earlier call on it):
    // the folder held is then the one that was reached, moved away or not, never the link.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("held"); // 0 not held, 1 held, 2 held and "sub" open before the link
    for (const char *operation : {"into place", "into place from the folder", "aside", "back", "old copy cleared",
                                  "own file removed", "empty folder removed", "own folder removed"})
        QTest::newRow(operation) << QString::fromLatin1(operation) << 0;
    for (const char *operation : {"into place", "aside", "back", "old copy cleared", "own file removed"}) {
        for (int held : {1, 2})
            QTest::addRow("%s, %s", operation, held == 1 ? "folders held" : "sub held before the link")
                << QString::fromLatin1(operation) << held;
    }
}

void tst_ItemPlacement::followsNoLinkPutInTheFolder()
{
    QFETCH(QString, operation);
    QFETCH(int, held);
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
    const QString target = QStringLiteral("sub/b.dll");
    if (held > 0)
        placement.HoldItemFolders();
    if (held == 2)
        QVERIFY(placement.Attributes(target) != INVALID_FILE_ATTRIBUTES);
    placement.SetMoveObserver([&](const PlacementMove &) { QVERIFY(putLink()); });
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
    QCOMPARE(outsideNow(), before);
    QVERIFY(QFileInfo::exists(install + QStringLiteral("/a.dll.hvnew")));
    // Done (or refused, as "back" over a file is) in the folder that was reached, now "sub.moved"
    // inside the install folder.
    if (held == 2)
        return;
    QVERIFY(!done);
    QCOMPARE(GetLastError(), DWORD(ERROR_REPARSE_POINT_ENCOUNTERED));
}

void tst_ItemPlacement::holdsEachItemsOwnFolder()
{
    // Items of several folders one after another, the folders held: each name lands in its own
    // folder, and a folder that cannot be reached fails its call as it would unheld.
    QTemporaryDir dir;
    const QStringList targets {QStringLiteral("sub/a.dll"), QStringLiteral("sub/deep/a.dll"), QStringLiteral("top.dll"),
                               QStringLiteral("other/a.dll"), QStringLiteral("sub/b.dll")};
    for (const QString &target : targets) {
        QVERIFY(WriteTestFile(dir.filePath(target), "installed " + target.toUtf8()));
        QVERIFY(WriteTestFile(dir.filePath(ItemPlacement::PartOf(target)), "new " + target.toUtf8()));
    }
    QVERIFY(MakeReadOnly(dir.filePath(QStringLiteral("sub/deep/a.dll"))));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("sub/b.dll_old")), "earlier"));
    const FolderHandle folder(dir.path());
    ItemPlacement placement("tst_ItemPlacement", folder.Get(), dir.path());
    placement.HoldItemFolders();
    for (const QString &target : targets) {
        // By path and by name below the folder, in turn.
        const QString named = target.startsWith(QLatin1String("sub/")) ? dir.filePath(target) : target;
        const QString part = ItemPlacement::PartOf(named);
        if (target == QLatin1String("sub/deep/a.dll")) {
            QVERIFY(!placement.MoveIntoPlace(part, named));
            QCOMPARE(int(placement.ClearOldCopy(ItemPlacement::OldCopyOf(named))), int(ItemPlacement::Cleared::Absent));
            QVERIFY(placement.SetAside(named, ItemPlacement::OldCopyOf(named)));
        } else if (target == QLatin1String("sub/b.dll")) {
            QCOMPARE(int(placement.ClearOldCopy(ItemPlacement::OldCopyOf(named))),
                     int(ItemPlacement::Cleared::Deleted));
        }
        QVERIFY2(placement.MoveIntoPlace(part, named), qPrintable(target));
    }
    for (const QString &target : targets) {
        QCOMPARE(ReadTestFile(dir.filePath(target)), "new " + target.toUtf8());
        QVERIFY(!QFileInfo::exists(dir.filePath(ItemPlacement::PartOf(target))));
    }
    QCOMPARE(ReadTestFile(dir.filePath(QStringLiteral("sub/deep/a.dll_old"))), QByteArray("installed sub/deep/a.dll"));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("sub/b.dll_old"))));
    QVERIFY(placement.PutBack(QStringLiteral("sub/deep/a.dll_old"), QStringLiteral("sub/deep/a2.dll")));
    QVERIFY(placement.RemoveOwnFile(QStringLiteral("sub/deep/a2.dll")));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("sub/deep/a2.dll"))));
    // A folder that is not there, or a name outside the install folder.
    QCOMPARE(placement.Attributes(QStringLiteral("missing/a.dll")), DWORD(INVALID_FILE_ATTRIBUTES));
    QVERIFY(!placement.MoveIntoPlace(QStringLiteral("missing/a.dll.hvnew"), QStringLiteral("missing/a.dll")));
    QCOMPARE(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    QVERIFY(!placement.RemoveOwnFile(QStringLiteral("sub/../top.dll")));
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("top.dll"))));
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
