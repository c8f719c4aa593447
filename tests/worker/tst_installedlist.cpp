// The list of installed files alone: its text form, its name checks, and what an update removes
// from a real folder.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "testfiles.h"
#include "worker/installedlist.h"
#include "worker/itemplacement.h"

namespace {

// Drives InstalledList, PlanDroppedItems, RemoveDroppedItems and UpdateInstalledList against real
// temporary folders and compares what is left on the disk. A list goes to text and back, or to a
// folder and back. For an update, the previous list and the current one give a plan of DroppedItem
// values, and the removal then carries out that plan below one open FolderHandle. The later tests
// go through UpdateInstalledList instead, with small archives made by Python, so python3 must be
// there to run them. Each test makes its own folders, so they share no state and need no order.
QStringList Names(const QList<DroppedItem> &plan, DroppedItem::Action action)
{
    QStringList names;
    for (const DroppedItem &item : plan) {
        if (item.action == action)
            names << item.name;
    }
    return names;
}

// The short valid list that the damage rows start from. Adding the file lists its folder "data"
// too, so the text ends in "end 2", and the file's line carries " 8 0 data/readme.txt", 8 being
// the length of "read me\n". The rows find these pieces by searching, and QByteArray::replace
// leaves the text as it is when nothing matches: after a change of format such a row would hold
// valid text and fail.
QByteArray ValidText()
{
    InstalledList list;
    list.AddFile(QStringLiteral("data/readme.txt"), ContentDigest::OfBytes("read me\n"), 8, 0);
    return list.ToText();
}

// Release 1 in `dir`'s "1.zip" holds "kept.exe" and `dropped`, release 2 in "2.zip" "kept.exe"
// alone; each file's text is its name.
bool MakeTwoReleases(const QTemporaryDir &dir, const QString &dropped)
{
    // Behind "-c", sys.argv[1] and [2] are the two archives and the names start at [3]. So [3:]
    // gives both names to the first archive, and [3:4] gives "kept.exe" alone to the second.
    return RunProgram(QStringLiteral("python3"),
                      {QStringLiteral("-c"),
                       QStringLiteral("import sys, zipfile\n"
                                      "for zip, names in ((sys.argv[1], sys.argv[3:]), (sys.argv[2], sys.argv[3:4])):\n"
                                      "    with zipfile.ZipFile(zip, 'w') as z:\n"
                                      "        for name in names: z.writestr(name, name)\n"),
                       dir.filePath(QStringLiteral("1.zip")), dir.filePath(QStringLiteral("2.zip")),
                       QStringLiteral("kept.exe"), dropped})
        == 0;
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name, which then runs once for
// each row with fresh local values.
class tst_InstalledList : public QObject
{
    Q_OBJECT

private slots:
    void digestsOfFileAndBytesAgree();
    void textRoundTrip();
    void damagedTextIsRefusedWhole_data();
    void damagedTextIsRefusedWhole();
    void unsafeNames_data();
    void unsafeNames();
    void saveReplacesTheList();
    void updateRemovesOnlyWhatWasInstalledAndDropped();
    void hostileEntriesTouchNothingOutside();
    void linkPutInAfterThePlanIsNotFollowed_data();
    void linkPutInAfterThePlanIsNotFollowed();
    void updateReadsOnlyChangedItems();
    void removesNothingFromAFolderOthersMayWrite_data();
    void removesNothingFromAFolderOthersMayWrite();
    void tellsWhenTheFolderNeedsAFlush();
};

void tst_InstalledList::digestsOfFileAndBytesAgree()
{
    QTemporaryDir dir;
    // 700 KiB and 4 bytes, 716804 in all: a reader that takes blocks of 1 KiB, or of a larger
    // power of two, ends on a short block, which must count with its real length.
    const QByteArray bytes = QByteArray(700 * 1024, 'x') + "tail";
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("f")), bytes));
    QCOMPARE(ContentDigest::OfFile(dir.filePath(QStringLiteral("f"))), ContentDigest::OfBytes(bytes));
    QCOMPARE(ContentDigest::OfBytes(bytes).size(), ContentDigest::Size);
    QVERIFY(ContentDigest::OfBytes(bytes) != ContentDigest::OfBytes(bytes + '!'));
    // BLAKE2b-256 of the empty input, as RFC 7693's reference code gives it.
    QCOMPARE(ContentDigest::OfBytes(QByteArray()).toHex(),
             QByteArray("0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"));
    // A file that cannot be read gives an empty digest. That differs from the digest of an empty
    // file, which is 32 bytes long like the others, so a caller can tell the two apart.
    QVERIFY(ContentDigest::OfFile(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

void tst_InstalledList::textRoundTrip()
{
    InstalledList list;
    // Names as packages hold them, with the characters the text form must escape.
    const QStringList files = {QStringLiteral("hollyvane.exe"), QStringLiteral("资源/语言/中文.qm"),
                               QStringLiteral("data/100% sure.txt"), QStringLiteral("odd\nname")};
    // Size and time differ from file to file (13, 11, 18 and 8 characters), so values swapped
    // between entries would show. The times lie above 2^53, so they come back exactly only if they
    // are kept as 64-bit integers, not as doubles.
    for (const QString &name : files)
        list.AddFile(name, ContentDigest::OfBytes(name.toUtf8()), name.size(), 133000000000000000u + name.size());
    list.AddFolder(QStringLiteral("logs"));

    InstalledList back;
    QString error;
    QVERIFY2(back.FromText(list.ToText(), &error), qPrintable(error));
    // The counts are compared first, since QCOMPARE leaves the test on a mismatch and the loop's
    // at(i) then stays in range. Comparing by index also demands that the text keeps the order of
    // the entries.
    QCOMPARE(back.Entries().size(), list.Entries().size());
    for (int i = 0; i < list.Entries().size(); ++i) {
        QCOMPARE(back.Entries().at(i).name, list.Entries().at(i).name);
        QCOMPARE(back.Entries().at(i).folder, list.Entries().at(i).folder);
        QCOMPARE(back.Entries().at(i).digest, list.Entries().at(i).digest);
        QCOMPARE(back.Entries().at(i).itemSize, list.Entries().at(i).itemSize);
        QCOMPARE(back.Entries().at(i).itemTime, list.Entries().at(i).itemTime);
    }
    // The folders of every file are listed, and names compare as Windows compares them.
    QVERIFY(back.Contains(QStringLiteral("资源/语言")));
    // No call added "data": it is listed because "data/100% sure.txt" lies in it.
    QVERIFY(back.Contains(QStringLiteral("DATA")));
    QVERIFY(back.Contains(QStringLiteral("HollyVane.EXE")));
    // The start of a listed name is not an entry, and the escaped "%" must not end the name early.
    QVERIFY(!back.Contains(QStringLiteral("data/100")));
    // Entries take one line each, so a raw line break in a name would split its entry in two.
    QVERIFY(!list.ToText().contains("odd\nname"));
}

void tst_InstalledList::damagedTextIsRefusedWhole_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray valid = ValidText();
    // The first line with its line break. Rows built on it have a valid header and their own end
    // line, so what is refused is the entry between them.
    const QByteArray header = valid.left(valid.indexOf('\n') + 1);
    // The file's whole line, from its "f " to its line break. The digest starts at its third
    // character, so mid(2, 4) below is the first four hex digits.
    const QByteArray fileLine
        = valid.mid(valid.indexOf("f "), valid.indexOf('\n', valid.indexOf("f ")) + 1 - valid.indexOf("f "));

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut short before its end line") << valid.left(valid.indexOf("end "));
    // The end line "end 2\n" takes 6 of the 10 characters, so 4 more are missing from the line
    // before it.
    QTest::newRow("cut inside a line") << valid.left(valid.size() - 10);
    QTest::newRow("no final line break") << valid.left(valid.size() - 1);
    QTest::newRow("end line counts other entries") << QByteArray(valid).replace("end 2", "end 3");
    QTest::newRow("a later format version") << QByteArray(valid).replace("installed 1 ", "installed 2 ");
    QTest::newRow("another digest") << QByteArray(valid).replace("blake2b-256", "sha256");
    // The length stays at 64 digits. QByteArray::fromHex skips characters that are not hex, so it
    // would turn this into 31 bytes without an error.
    QTest::newRow("digest not hex") << QByteArray(valid).replace(fileLine.mid(2, 4), "zz00");
    QTest::newRow("digest too short") << header + "f abcd data/readme.txt\nend 1\n";
    QTest::newRow("no size and time") << QByteArray(valid).replace(" 8 0 data/", " data/");
    // A parser that stops at the first character that is no digit would read 8 here; the whole
    // field has to be a number.
    QTest::newRow("size not a number") << QByteArray(valid).replace(" 8 0 data/", " 8x 0 data/");
    QTest::newRow("negative time") << QByteArray(valid).replace(" 8 0 data/", " 8 -1 data/");
    QTest::newRow("unknown kind") << header + "x data\nend 1\n";
    QTest::newRow("empty name") << header + "d \nend 1\n";
    // An escape is "%" and two hex digits, and here the name ends after one.
    QTest::newRow("broken escape") << header + "d a%2\nend 1\n";
    // The byte FF occurs nowhere in valid UTF-8, so the escape is well formed but the name is not.
    QTest::newRow("escape to invalid UTF-8") << header + "d a%FF\nend 1\n";
    // The count of 2 is right, so it is the comparison without case that must find the duplicate.
    QTest::newRow("name listed twice") << header + "d data\nd DATA\nend 2\n";
    QTest::newRow("binary") << QByteArray("PK\x03\x04\x00\x00garbage\n", 16);
}

void tst_InstalledList::damagedTextIsRefusedWhole()
{
    QFETCH(QByteArray, text);
    InstalledList list;
    // The list starts with an entry, so the last check shows that a failed read empties it.
    // Neither the old entries nor the lines read before the damage may stay, as an update would
    // take them for what was installed.
    list.AddFolder(QStringLiteral("left over"));
    QString error;
    QVERIFY(!list.FromText(text, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(list.Entries().isEmpty());
}

// The Windows rules for names hold here on whatever platform the test runs, since a list's names
// must mean the same file everywhere. Names are judged as text, and no file is looked up.
void tst_InstalledList::unsafeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("file") << QStringLiteral("hollyvane.exe") << true;
    QTest::newRow("nested, not ASCII") << QStringLiteral("资源/语言/中文.qm") << true;
    // Two dots are refused as a whole segment, not as a part of a longer name.
    QTest::newRow("dots inside a name") << QStringLiteral("a..b/c.d") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
    QTest::newRow("up") << QStringLiteral("../outside.txt") << false;
    // One step into "data" and two steps up end one folder above the install folder, so a check of
    // the first segment would not do.
    QTest::newRow("up inside") << QStringLiteral("data/../../outside.txt") << false;
    QTest::newRow("dot") << QStringLiteral("./a") << false;
    QTest::newRow("empty segment") << QStringLiteral("a//b") << false;
    QTest::newRow("trailing slash") << QStringLiteral("a/") << false;
    QTest::newRow("drive") << QStringLiteral("C:/Windows/win.ini") << false;
    // Without a slash after the colon, Windows takes the name from the current folder of drive C,
    // not from the install folder.
    QTest::newRow("drive-relative") << QStringLiteral("c:win.ini") << false;
    // On NTFS the part after the colon names a second stream of "a.txt", not a file of its own.
    QTest::newRow("stream") << QStringLiteral("a.txt:hidden") << false;
    QTest::newRow("backslash") << QStringLiteral("a\\..\\..\\b") << false;
    QTest::newRow("UNC") << QStringLiteral("//server/share/x") << false;
    // Windows keeps the device's name reserved in any folder and with an extension too.
    QTest::newRow("device") << QStringLiteral("data/NUL.txt") << false;
    // Windows drops the trailing dot and opens "hollyvane.exe", so comparing this name with the
    // new list would miss that the file is still in use.
    QTest::newRow("trailing dot, another name on Windows") << QStringLiteral("hollyvane.exe.") << false;
    QTest::newRow("trailing blank") << QStringLiteral("data /x") << false;
    QTest::newRow("control character") << QStringLiteral("a\tb") << false;
    QTest::newRow("wildcard") << QStringLiteral("*.exe") << false;
    // If the list could name itself, an update could take its own record for a dropped file.
    QTest::newRow("the list itself") << QStringLiteral("Hollyvane-Installed.txt") << false;
}

void tst_InstalledList::unsafeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(InstalledList::IsSafeName(name), safe);
}

void tst_InstalledList::saveReplacesTheList()
{
    QTemporaryDir dir;
    InstalledList first;
    first.AddFile(QStringLiteral("a"), ContentDigest::OfBytes("a"));
    QString error;
    QVERIFY2(first.Save(dir.path(), &error), qPrintable(error));
    InstalledList second;
    second.AddFile(QStringLiteral("b/c"), ContentDigest::OfBytes("c"));
    QVERIFY2(second.Save(dir.path(), &error), qPrintable(error));

    InstalledList loaded;
    QVERIFY2(loaded.Load(dir.path(), &error), qPrintable(error));
    QCOMPARE(loaded.ToText(), second.ToText());
    // Nothing written beside it is left over.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList {QLatin1String(InstalledList::FileName)});

    // A folder without a list is a failed load, not an empty list read with success.
    QVERIFY(!InstalledList().Load(dir.filePath(QStringLiteral("none")), &error));

    // A link a user put in the list's place, to a file elsewhere, is not written through: that
    // file keeps its bytes and the link stays.
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    QVERIFY(WriteTestFile(victim, "a file of the system's"));
    const QString listPath = dir.filePath(QLatin1String(InstalledList::FileName));
    // QFile::link does not replace an existing name, so the list has to go first.
    QVERIFY(QFile::remove(listPath) && QFile::link(victim, listPath));
    QVERIFY(!first.Save(dir.path(), &error));
    QCOMPARE(ReadTestFile(victim), QByteArray("a file of the system's"));
    QVERIFY(QFileInfo(listPath).isSymLink());
    // QDir::System adds FIFOs, sockets and device files to the listing, so even such a leftover of
    // the refused save would show.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList {QLatin1String(InstalledList::FileName)});
}

void tst_InstalledList::updateRemovesOnlyWhatWasInstalledAndDropped()
{
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    const QMap<QString, QByteArray> installed = {
        {QStringLiteral("hollyvane.exe"), "client"},  {QStringLiteral("gone.dll"), "gone"},
        {QStringLiteral("old/one.txt"), "one"},       {QStringLiteral("old/deep/two.txt"), "two"},
        {QStringLiteral("mixed/three.txt"), "three"}, {QStringLiteral("changed.ini"), "as installed"},
        {QStringLiteral("Lang/en.qm"), "en"},
    };
    InstalledList previous;
    for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
        // "install" and the folders below it come from WriteTestFile; only "empty", which holds no
        // file, is made by hand.
        QVERIFY(WriteTestFile(install + QLatin1Char('/') + it.key(), it.value()));
        previous.AddFile(it.key(), ContentDigest::OfBytes(it.value()));
    }
    // A folder listed for itself, with no file that would bring it into the list.
    previous.AddFolder(QStringLiteral("empty"));
    QDir().mkpath(install + QStringLiteral("/empty"));
    // Since then: the client wrote a file into a folder of ours, the user changed a file.
    QVERIFY(WriteTestFile(install + QStringLiteral("/mixed/client.log"), "log"));
    QVERIFY(WriteTestFile(install + QStringLiteral("/changed.ini"), "the user's"));

    // The new release keeps the client, and the language file under a name differing in case.
    InstalledList current;
    // The digest differs from the "client" on the disk, but the new list still has the name, so
    // the file is not a dropped one and its content does not matter.
    current.AddFile(QStringLiteral("hollyvane.exe"), ContentDigest::OfBytes("client 2"));
    // Were case to count, "Lang/en.qm" would look dropped, and on a disk that ignores case its
    // removal would take the file the new release has just installed.
    current.AddFile(QStringLiteral("lang/EN.qm"), ContentDigest::OfBytes("en"));

    // The plan and the removal work below the same open folder, so both mean the same "install"
    // even if its path were to lead elsewhere in between.
    const FolderHandle folder(install);
    const QList<DroppedItem> plan = PlanDroppedItems(folder.Get(), previous, current);
    // The digest on the disk no longer matches the one in the list, so the file counts as the
    // user's and stays.
    QCOMPARE(Names(plan, DroppedItem::Action::KeepChanged), QStringList {QStringLiteral("changed.ini")});
    QCOMPARE(Names(plan, DroppedItem::Action::KeepUnsafe), QStringList());
    const DropReport report = RemoveDroppedItems(folder.Get(), plan);
    QStringList removed = report.removed;
    // The removal goes from contents to folders; what counts here is the set of names, so the
    // order is taken out.
    removed.sort();
    // "mixed" is not among them although its listed file went: the client's log still lies in it,
    // and only an empty folder is removed. "old" goes because both files and "old/deep" went
    // before it.
    QCOMPARE(removed,
             QStringList({QStringLiteral("empty"), QStringLiteral("gone.dll"), QStringLiteral("mixed/three.txt"),
                          QStringLiteral("old"), QStringLiteral("old/deep"), QStringLiteral("old/deep/two.txt"),
                          QStringLiteral("old/one.txt")}));
    QCOMPARE(report.movedAside, QStringList());

    // The disk is read as well, so the test does not rest on the report alone. Hidden entries are
    // included, and sorting puts "Lang" first because capitals come before small letters.
    QStringList left;
    QDirIterator it(install, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        left << QDir(install).relativeFilePath(it.next());
    left.sort();
    QCOMPARE(
        left,
        QStringList({QStringLiteral("Lang"), QStringLiteral("Lang/en.qm"), QStringLiteral("changed.ini"),
                     QStringLiteral("hollyvane.exe"), QStringLiteral("mixed"), QStringLiteral("mixed/client.log")}));
    QCOMPARE(ReadTestFile(install + QStringLiteral("/changed.ini")), QByteArray("the user's"));
}

void tst_InstalledList::hostileEntriesTouchNothingOutside()
{
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    // 19 bytes, the size written into each file line below, so neither size nor digest gives a
    // reason to keep the file.
    const QByteArray victimBytes = "not the installer's";
    QVERIFY(WriteTestFile(outside + QStringLiteral("/victim.txt"), victimBytes));
    QVERIFY(WriteTestFile(outside + QStringLiteral("/folder/inner.txt"), victimBytes));
    QDir().mkpath(install);
    // Links the installer never made, into the folder outside and to a file there.
    QVERIFY(QFile::link(outside, install + QStringLiteral("/link")));
    QVERIFY(QFile::link(outside + QStringLiteral("/victim.txt"), install + QStringLiteral("/victim.txt")));

    // Every entry's digest is the victim's, so only the names keep it safe.
    const QByteArray digest = ContentDigest::OfBytes(victimBytes);
    // Written by hand, so that the names arrive as they would from a list somebody edited in the
    // install folder.
    QByteArray text = "hollyvane-installed 1 blake2b-256\n";
    const QList<QByteArray> names = {"../outside/victim.txt",
                                     QFile::encodeName(outside) + "/victim.txt",
                                     "link/victim.txt",
                                     "link/folder/inner.txt",
                                     "victim.txt",
                                     "sub/../../outside/victim.txt"};
    for (const QByteArray &name : names)
        text += "f " + digest.toHex() + " 19 0 " + name + '\n';
    // The folder lines try the same ways out: through the link, the link itself, and a step up.
    // With the six files they make "end 9".
    text += "d link/folder\nd link\nd ../outside/folder\n";
    text += "end " + QByteArray::number(names.size() + 3) + '\n';
    InstalledList previous;
    QString error;
    // Reading checks the form of the text and lets these names in; it is the plan that has to
    // refuse them.
    QVERIFY2(previous.FromText(text, &error), qPrintable(error));

    const FolderHandle folder(install);
    // Against an empty new list every entry counts as dropped, so nothing is kept merely for being
    // still in use.
    const QList<DroppedItem> plan = PlanDroppedItems(folder.Get(), previous, InstalledList());
    QCOMPARE(Names(plan, DroppedItem::Action::Remove), QStringList());
    // The plan is carried out although it removes nothing, to show that its kept entries are left
    // alone too.
    RemoveDroppedItems(folder.Get(), plan);
    QCOMPARE(ReadTestFile(outside + QStringLiteral("/victim.txt")), victimBytes);
    QCOMPARE(ReadTestFile(outside + QStringLiteral("/folder/inner.txt")), victimBytes);
    // The links stay as well. "victim.txt" is a harmless name whose target has the listed digest,
    // yet what lies there is a link and not the installed file.
    QVERIFY(QFileInfo(install + QStringLiteral("/link")).isSymLink());
    QVERIFY(QFileInfo(install + QStringLiteral("/victim.txt")).isSymLink());
}

void tst_InstalledList::linkPutInAfterThePlanIsNotFollowed_data()
{
    // Between the plan and the removal, what was checked is replaced by a link to a folder
    // outside that holds the same names with the same contents.
    QTest::addColumn<QString>("replaced");
    // The rows go from the outermost folder down to the file, since each step of the path must be
    // opened without following a link.
    QTest::newRow("a folder on the way") << QStringLiteral("sub");
    QTest::newRow("a folder of the list") << QStringLiteral("sub/deep");
    QTest::newRow("the file itself") << QStringLiteral("sub/deep/gone.dll");
}

void tst_InstalledList::linkPutInAfterThePlanIsNotFollowed()
{
    QFETCH(QString, replaced);
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QString name = QStringLiteral("sub/deep/gone.dll");
    InstalledList previous;
    previous.AddFile(name, ContentDigest::OfBytes("gone"));
    QVERIFY(WriteTestFile(install + QLatin1Char('/') + name, "gone"));
    QVERIFY(WriteTestFile(outside + QLatin1Char('/') + name, "gone"));

    const FolderHandle folder(install);
    const QList<DroppedItem> plan = PlanDroppedItems(folder.Get(), previous, InstalledList());
    // Compared unsorted on purpose: a folder can be removed only once it is empty, so the file
    // comes before "sub/deep" and that before "sub".
    QCOMPARE(Names(plan, DroppedItem::Action::Remove),
             QStringList({name, QStringLiteral("sub/deep"), QStringLiteral("sub")}));

    const QString swapped = install + QLatin1Char('/') + replaced;
    // The checked item stays in the install folder under a ".moved" name, which frees its own name
    // for the link. For "sub/deep", the link then leads to "outside/sub/deep", where a lookup by
    // path would find a "gone.dll" with the right digest.
    QVERIFY(QFile::rename(swapped, swapped + QStringLiteral(".moved")));
    QVERIFY(QFile::link(outside + QLatin1Char('/') + replaced, swapped));
    const DropReport report = RemoveDroppedItems(folder.Get(), plan);

    // Even the folders of the plan stay: the way to them leads through the link, or the link and
    // the moved item still lie in them.
    QCOMPARE(report.removed, QStringList());
    QCOMPARE(report.movedAside, QStringList());
    QCOMPARE(ReadTestFile(outside + QLatin1Char('/') + name), QByteArray("gone"));
    QStringList outsideNow;
    QDirIterator it(outside, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        outsideNow << QDir(outside).relativeFilePath(it.next());
    outsideNow.sort();
    // The full listing also shows that nothing was added outside, such as a file moved aside
    // there.
    QCOMPARE(outsideNow, QStringList({QStringLiteral("sub"), QStringLiteral("sub/deep"), name}));
    QVERIFY(QFileInfo(swapped).isSymLink());
}

// Two releases zipped by Python's zipfile: "same.txt" keeps its size and time, "changed.txt"
// keeps its size but not its time or content. The folder holds what each installed.
void tst_InstalledList::updateReadsOnlyChangedItems()
{
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    // `year` sets the time of "changed.txt" alone. The time of "same.txt" is fixed, with an even
    // number of seconds because the zip format stores them in steps of two.
    const auto release = [&](const QString &zip, const QByteArray &changed, int year) {
        return RunProgram(
                   QStringLiteral("python3"),
                   {QStringLiteral("-c"),
                    QStringLiteral("import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                   "    z.writestr(zipfile.ZipInfo('same.txt', (2020, 1, 2, 3, 4, 6)), b'same')\n"
                                   "    z.writestr(zipfile.ZipInfo('changed.txt', (int(sys.argv[3]), 1, 1, 0, 0, 0)),"
                                   " sys.argv[2].encode())\n"),
                    zip, QString::fromLatin1(changed), QString::number(year)})
            == 0;
    };
    // The digest is copied out before `list`, which owns the entry, goes away. The text for a
    // missing entry is no digest, so a failed comparison shows what was wrong.
    const auto digestOf = [&](const QString &name) {
        InstalledList list;
        QString error;
        const InstalledList::Entry *entry = list.Load(install, &error) ? list.Find(name) : nullptr;
        return entry != nullptr ? entry->digest : QByteArray("<not listed>");
    };
    // Nothing is unpacked: the test writes the files as an installation would leave them, and
    // UpdateInstalledList gets the archive for its items and the folder for their contents. `path`
    // is a named variable because utf16() points into it while the archive is opened.
    const auto installRelease = [&](const QString &zip) {
        const QString path = dir.filePath(zip);
        ArchiveHandle archive = OpenArchive(reinterpret_cast<const WCHAR *>(path.utf16()));
        QVERIFY(archive != nullptr);
        UpdateInstalledList(archive, install);
        CloseArchive(archive);
    };
    // "old" and "new" are both 3 bytes long, so the size alone would not tell that the item
    // changed; its time does.
    QVERIFY(release(dir.filePath(QStringLiteral("1.zip")), "old", 2020));
    QVERIFY(release(dir.filePath(QStringLiteral("2.zip")), "new", 2021));

    QVERIFY(WriteTestFile(install + QStringLiteral("/same.txt"), "same"));
    QVERIFY(WriteTestFile(install + QStringLiteral("/changed.txt"), "old"));
    installRelease(QStringLiteral("1.zip"));
    QCOMPARE(digestOf(QStringLiteral("same.txt")), ContentDigest::OfBytes("same"));
    QCOMPARE(digestOf(QStringLiteral("changed.txt")), ContentDigest::OfBytes("old"));

    // Release 2 installed: the changed item is read again, the same one keeps its digest
    // (the file is not read: what lies there now does not matter).
    QVERIFY(WriteTestFile(install + QStringLiteral("/same.txt"), "SAME"));
    QVERIFY(WriteTestFile(install + QStringLiteral("/changed.txt"), "new"));
    installRelease(QStringLiteral("2.zip"));
    // The file now holds "SAME", so this digest can only come from the list that release 1 left.
    QCOMPARE(digestOf(QStringLiteral("same.txt")), ContentDigest::OfBytes("same"));
    QCOMPARE(digestOf(QStringLiteral("changed.txt")), ContentDigest::OfBytes("new"));
}

void tst_InstalledList::tellsWhenTheFolderNeedsAFlush()
{
    // Only an update that removed (or tried to remove) what the release dropped changed the folder
    // besides its list, which is on the disk already where the platform lets the list flush its
    // own name.
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    QVERIFY(MakeTwoReleases(dir, QStringLiteral("sub/dropped.dll")));
    QVERIFY(WriteTestFile(install + QStringLiteral("/kept.exe"), "kept.exe"));
    QVERIFY(WriteTestFile(install + QStringLiteral("/sub/dropped.dll"), "sub/dropped.dll"));
    const auto installRelease = [&](const char *zip) {
        const QString path = dir.filePath(QLatin1String(zip));
        ArchiveHandle archive = OpenArchive(reinterpret_cast<const WCHAR *>(path.utf16()));
        const bool flush = archive != nullptr && UpdateInstalledList(archive, install);
        if (archive != nullptr)
            CloseArchive(archive);
        return flush;
    };
#ifdef _WIN32
    const bool listFlushesItself = false;
#else
    const bool listFlushesItself = true;
#endif
    // No earlier list is there, so nothing was dropped and the list is the only change: a flush is
    // asked for on Windows and not elsewhere.
    QCOMPARE(installRelease("1.zip"), !listFlushesItself);
    // "sub/dropped.dll" is in the list of release 1 but not in release 2. Removing it changes the
    // folder, so a flush is needed on every platform.
    QCOMPARE(installRelease("2.zip"), true);
    QVERIFY(!QFileInfo::exists(install + QStringLiteral("/sub/dropped.dll")));
    // The same archive again: the list already matches it, nothing is dropped, and the answer is
    // that of the first run.
    QCOMPARE(installRelease("2.zip"), !listFlushesItself);
}

void tst_InstalledList::removesNothingFromAFolderOthersMayWrite_data()
{
    QTest::addColumn<int>("mode"); // of the install folder
    QTest::addColumn<bool>("otherOwner");
    // Each row breaks one condition. 0775 adds write access for the group and 0757 for others,
    // while the last row has the harmless mode 0755 and differs in the owner alone.
    QTest::newRow("group may write") << 0775 << false;
    QTest::newRow("others may write") << 0757 << false;
    QTest::newRow("another user's") << 0755 << true;
}

void tst_InstalledList::removesNothingFromAFolderOthersMayWrite()
{
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    if (otherOwner && geteuid() != 0)
        QSKIP("giving the folder to another user needs root");
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install"));
    const QString dropped = QStringLiteral("sub/dropped.dll");
    // Release 1 holds both files, release 2 the first one alone.
    QVERIFY(MakeTwoReleases(dir, dropped));
    const auto installRelease = [&](const char *zip) {
        QVERIFY(WriteTestFile(install + QStringLiteral("/kept.exe"), "kept.exe"));
        const QString path = dir.filePath(QLatin1String(zip));
        ArchiveHandle archive = OpenArchive(reinterpret_cast<const WCHAR *>(path.utf16()));
        QVERIFY(archive != nullptr);
        UpdateInstalledList(archive, install);
        CloseArchive(archive);
    };
    // A list that cannot be loaded counts as not naming the file.
    const auto listed = [&](const QString &name) {
        InstalledList list;
        QString error;
        return list.Load(install, &error) && list.Contains(name);
    };
    QVERIFY(WriteTestFile(install + QLatin1Char('/') + dropped, dropped.toUtf8()));
    installRelease("1.zip");
    QVERIFY(listed(dropped));

    // Done after release 1, so that its list is written while the folder is still the installer's
    // own. chmod sets the bits exactly, where a mode given on creation would be cut by the umask.
    QVERIFY(::chmod(QFile::encodeName(install).constData(), static_cast<mode_t>(mode)) == 0);
    if (otherOwner)
        QVERIFY(::chown(QFile::encodeName(install).constData(), 65534, 65534) == 0);
    installRelease("2.zip");
    // The file stays, and it stays listed although release 2 lacks it. If its entry went, no later
    // update would know that the file was installed and may be removed.
    QVERIFY(QFileInfo::exists(install + QLatin1Char('/') + dropped));
    QVERIFY(listed(dropped));

    // Once the folder is the installer's alone again, the next update removes what stayed.
    QVERIFY(::chmod(QFile::encodeName(install).constData(), 0755) == 0);
    // In the rows that kept the owner this sets the ids the folder already has.
    QVERIFY(::chown(QFile::encodeName(install).constData(), geteuid(), getegid()) == 0);
    // Release 2 again, so the file is found as dropped only through the entry that the refused
    // removal left in the list.
    installRelease("2.zip");
    QVERIFY(!QFileInfo::exists(install + QLatin1Char('/') + dropped));
    QVERIFY(!listed(dropped));
}

// Runs the slots without an application object, which files and lists do not need. The moc output
// is included below because the Q_OBJECT class is declared in this source and not in a header.
QTEST_APPLESS_MAIN(tst_InstalledList)
#include "tst_installedlist.moc"
