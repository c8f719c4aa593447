#include "testfiles.h"
#include "worker/itemplacement.h"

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
};

namespace {

using Kind = PlacementMove::Kind;

QString Describe(const QList<PlacementMove> &moves, const QString &base)
{
    QStringList parts;
    for (const PlacementMove &move : moves) {
        const char *kind = move.kind == Kind::IntoPlace ? "into place" : move.kind == Kind::Aside ? "aside" : "back";
        parts << QStringLiteral("%1 %2 -> %3")
                     .arg(QLatin1String(kind), QDir(base).relativeFilePath(move.from),
                          QDir(base).relativeFilePath(move.to));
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
    const QString target = dir.filePath(QStringLiteral("a.exe"));
    const QString part = ItemPlacement::PartOf(target);
    const QString old = ItemPlacement::OldCopyOf(target);
    QCOMPARE(part, target + QStringLiteral(".hvnew"));
    QCOMPARE(old, target + QStringLiteral("_old"));
    QVERIFY(WriteTestFile(target, "installed"));
    QVERIFY(WriteTestFile(part, "new"));
    if (targetReadOnly)
        QVERIFY(MakeReadOnly(target));
    if (oldCopy > 0)
        QVERIFY(WriteTestFile(old, "earlier"));
    if (oldCopy == 2)
        QVERIFY(MakeReadOnly(old));

    ItemPlacement placement("tst_ItemPlacement");
    QList<PlacementMove> made;
    placement.SetMoveObserver([&](const PlacementMove &move) { made << move; });
    if (!placement.MoveIntoPlace(part, target)) {
        QCOMPARE(int(placement.ClearOldCopy(old)), cleared);
        QVERIFY(placement.SetAside(target, old));
        QVERIFY(placement.MoveIntoPlace(part, target));
        QCOMPARE(ReadTestFile(old), QByteArray("installed"));
    }
    QCOMPARE(Describe(made, dir.path()), moves);
    QCOMPARE(ReadTestFile(target), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(part));
}

void tst_ItemPlacement::putsBackWhatCouldNotBeReplaced()
{
    // A file set aside comes back to its name; but never over a file that has taken the name
    // meanwhile.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("sub/b.dll"));
    const QString old = ItemPlacement::OldCopyOf(target);
    QVERIFY(WriteTestFile(target, "installed"));
    ItemPlacement placement("tst_ItemPlacement");
    QList<PlacementMove> made;
    placement.SetMoveObserver([&](const PlacementMove &move) { made << move; });

    QVERIFY(placement.SetAside(target, old));
    QVERIFY(placement.PutBack(old, target));
    QCOMPARE(ReadTestFile(target), QByteArray("installed"));
    QVERIFY(!QFileInfo::exists(old));

    QVERIFY(placement.SetAside(target, old));
    QVERIFY(WriteTestFile(target, "someone else's"));
    QVERIFY(!placement.PutBack(old, target));
    QCOMPARE(ReadTestFile(target), QByteArray("someone else's"));
    QCOMPARE(ReadTestFile(old), QByteArray("installed"));
    QCOMPARE(Describe(made, dir.path()),
             QStringLiteral("aside sub/b.dll -> sub/b.dll_old; back sub/b.dll_old -> "
                            "sub/b.dll; aside sub/b.dll -> sub/b.dll_old; back "
                            "sub/b.dll_old -> sub/b.dll"));
}

QTEST_APPLESS_MAIN(tst_ItemPlacement)
#include "tst_itemplacement.moc"
