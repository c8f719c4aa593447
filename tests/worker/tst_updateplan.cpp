// The plan of an update: each item's state against a real install folder, the ranges to fetch
// with neighbouring records merged, and the share beyond which the full download is taken.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "testfiles.h"
#include "worker/updateplan.h"

using State = UpdatePlan::State;

// QTest::addColumn<State> and QFETCH carry the value in a QVariant-like form, which compiles only
// for a declared meta-type. The macro specialises a Qt template, so it stands at global scope and
// ahead of the first use.
Q_DECLARE_METATYPE(UpdatePlan::State)

class tst_UpdatePlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<State>(); }
    void itemStates_data();
    void itemStates();
    void ranges_data();
    void ranges();

private:
    // itemStates() relies on the defaults: its item has a record of 100 bytes at offset 0, the
    // figure it later expects to be fetched.
    static UpdatePlan::Item MakeItem(const QString &name, const QByteArray &content, bool folder = false,
                                     quint32 offset = 0, quint32 size = 100);
};

// Size and digest both come from `content`, so the item matches an installed file only if that
// file holds the same bytes. The record's place and size are free numbers with no package behind
// them; ranges() picks them to shape the gaps.
UpdatePlan::Item tst_UpdatePlan::MakeItem(const QString &name, const QByteArray &content, bool folder, quint32 offset,
                                          quint32 size)
{
    UpdatePlan::Item item;
    item.name = name;
    item.folder = folder;
    ItemTable::Digest digest;
    digest.Add(content.constData(), content.size());
    item.table.contentDigest = digest.Final();
    item.table.uncompressedSize = static_cast<quint32>(content.size());
    item.table.recordOffset = offset;
    item.table.recordSize = size;
    return item;
}

void tst_UpdatePlan::itemStates_data()
{
    // What is installed under the item's name ("file:<content>", "folder", "link", "none"),
    // the package's item, and the state.
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<State>("state");

    QTest::newRow("same file") << "file:client 1.0" << false << QByteArray("client 1.0") << State::Unchanged;
    // An existing file of 0 bytes must count as installed, not as missing.
    QTest::newRow("empty file") << "file:" << false << QByteArray() << State::Unchanged;
    QTest::newRow("other size") << "file:client 1.0" << false << QByteArray("client 1.10") << State::Different;
    // Both contents are 10 bytes long, so the size cannot tell them apart and only the digest
    // does. The row above differs in size already, 10 against 11.
    QTest::newRow("same size, damaged") << "file:client 1.0" << false << QByteArray("client 1.1") << State::Different;
    QTest::newRow("not installed") << "none" << false << QByteArray("x") << State::Missing;
    QTest::newRow("folder present") << "folder" << true << QByteArray() << State::Unchanged;
    QTest::newRow("folder missing") << "none" << true << QByteArray() << State::Missing;
    QTest::newRow("file became a folder") << "file:x" << true << QByteArray() << State::TypeChanged;
    QTest::newRow("folder became a file") << "folder" << false << QByteArray() << State::TypeChanged;
    // The link leads to a file with exactly the package's bytes. Comparing through the link would
    // give Unchanged.
    QTest::newRow("link to the same content") << "link" << false << QByteArray("client 1.0") << State::TypeChanged;
}

void tst_UpdatePlan::itemStates()
{
    QFETCH(QString, installed);
    QFETCH(bool, folder);
    QFETCH(QByteArray, content);
    QFETCH(State, state);

    QTemporaryDir dir;
    const QString target = dir.path() + QStringLiteral("/bin/item");
    QDir().mkpath(dir.path() + QStringLiteral("/bin"));
    // "none" matches no branch and leaves the path empty. "file:" alone still creates a file, an
    // empty one.
    if (installed.startsWith(QLatin1String("file:"))) {
        QVERIFY(WriteTestFile(target, installed.mid(5).toUtf8()));
    } else if (installed == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(target));
    } else if (installed == QLatin1String("link")) {
        QVERIFY(WriteTestFile(dir.path() + QStringLiteral("/real"), "client 1.0"));
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/real"), target));
    }

    // The reader's names may carry either separator; the folder is given as the worker holds it.
    const QString name = folder ? QStringLiteral("bin\\item/") : QStringLiteral("bin\\item");
    // With a package of 1000000 bytes the single 100-byte record stays far below the full-download
    // share, so only the state decides the counts.
    const UpdatePlan plan
        = UpdatePlan::Make({MakeItem(name, content, folder)}, dir.path() + QStringLiteral("\\"), 1000000);
    QCOMPARE(plan.States().at(0), state);
    QCOMPARE(plan.FetchCount(), state == State::Unchanged ? 0 : 1);
    QCOMPARE(plan.BytesToFetch(), state == State::Unchanged ? 0 : 100);
}

void tst_UpdatePlan::ranges_data()
{
    // Records as offset:size, all of items not installed; the package size; the ranges and
    // whether the full download is taken.
    QTest::addColumn<QString>("records");
    QTest::addColumn<qint64>("packageSize");
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<bool>("full");

    QTest::newRow("one record") << "5000:300" << qint64(100000) << "5000:300" << false;
    QTest::newRow("neighbours merged, out of order") << "400:100 0:400 500:50" << qint64(100000) << "0:550" << false;
    // The gap is 16484 - 100 = 16384 bytes, the widest still merged. The range then covers the gap
    // too: 16484 + 10 = 16494. One byte more, in the next row, keeps the two apart.
    QTest::newRow("small gap merged") << "0:100 16484:10" << qint64(100000) << "0:16494" << false;
    QTest::newRow("gap beyond the limit kept apart") << "0:100 16485:10" << qint64(100000) << "0:100 16485:10" << false;
    QTest::newRow("70 % is still fetched item by item") << "0:70" << qint64(100) << "0:70" << false;
    // The records alone are 40 + 31 = 71 of 100 bytes, and merged over the gap of 10 they make 81.
    // The ranges are still reported when the full download is taken.
    QTest::newRow("beyond 70 % the full download") << "0:40 50:31" << qint64(100) << "0:81" << true;
}

void tst_UpdatePlan::ranges()
{
    QFETCH(QString, records);
    QFETCH(qint64, packageSize);
    QFETCH(QString, ranges);
    QFETCH(bool, full);

    QTemporaryDir dir;
    QVector<UpdatePlan::Item> items;
    // One installed, unchanged item among them, whose record is never fetched.
    QVERIFY(WriteTestFile(dir.path() + QStringLiteral("/same"), "same"));
    // Were this record fetched, the first row would show it: 200:10 lies close enough to 5000:300
    // to merge into 200:5100.
    items.append(MakeItem(QStringLiteral("same"), "same", false, 200, 10));
    int n = 0;
    for (const QString &record : records.split(QLatin1Char(' '))) {
        // Each name is new and exists nowhere in the folder, so every one of these items is
        // missing and its record is wanted.
        items.append(MakeItem(QStringLiteral("new%1").arg(n++), "new", false,
                              record.section(QLatin1Char(':'), 0, 0).toUInt(),
                              record.section(QLatin1Char(':'), 1, 1).toUInt()));
    }
    // Here the folder has no trailing separator, while itemStates() passes one; Make() has to find
    // the installed file either way.
    const UpdatePlan plan = UpdatePlan::Make(items, dir.path(), packageSize);
    QStringList got;
    qint64 total = 0;
    for (const UpdatePlan::Range &range : plan.Ranges()) {
        got << QStringLiteral("%1:%2").arg(range.offset).arg(range.size);
        total += range.size;
    }
    QCOMPARE(got.join(QLatin1Char(' ')), ranges);
    // The bytes to fetch include merged gaps: 16494 in the small-gap row, though its records hold
    // only 110.
    QCOMPARE(plan.BytesToFetch(), total);
    QCOMPARE(plan.FullDownload(), full);
    QCOMPARE(plan.States().at(0), State::Unchanged);
    // This counts items, not ranges: three records merged into one range still count as three.
    QCOMPARE(plan.FetchCount(), items.size() - 1);
}

QTEST_APPLESS_MAIN(tst_UpdatePlan)
#include "tst_updateplan.moc"
