// The file calls below an open folder: no link is ever followed, on the way or at the end,
// whatever the call; the Windows behaviour of their path-based namesakes stays; a file read and
// removed through one handle is one and the same file, however its folder changed meanwhile.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/winfile.h"

namespace {

// The pointer is good only as long as the string. With a temporary argument that is the end of the
// full expression, so pass the result straight to a call and never keep it in a variable.
const WCHAR *W(const QString &text)
{
    return reinterpret_cast<const WCHAR *>(text.utf16());
}

// Gives an empty array both for an empty file and for one that cannot be opened. QFile follows
// links, so callers that care must check the type first.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every name below `root` with its type, permissions and contents: what a call may not change.
QStringList Snapshot(const QString &root)
{
    QStringList list;
    // Hidden and System are needed so that dot files and dangling links are listed too. Without
    // FollowSymlinks the iterator lists a link but does not go into it.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // lstat describes the link itself, where stat would describe its target and hide that a
        // name had become a link.
        struct stat st;
        lstat(QFile::encodeName(path).constData(), &st);
        // The mode is printed in octal with its type bits, so a file turned into a link or folder
        // changes the entry. Contents count only for regular files; times are not recorded.
        list << QStringLiteral("%1 %2 %3")
                    .arg(QDir(root).relativeFilePath(path))
                    .arg(st.st_mode, 0, 8)
                    .arg(qHash(S_ISREG(st.st_mode) ? ReadAll(path) : QByteArray()));
    }
    // Folder order is not defined, and two snapshots are compared as lists.
    list.sort();
    return list;
}

// A folder handle closed when it goes.
class Folder
{
public:
    // Takes over the handle. An invalid one is accepted, so a test can construct this first and
    // check get() afterwards.
    explicit Folder(HANDLE handle)
        : m_handle(handle)
    { }
    ~Folder()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    // A copy would close the same handle twice.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// A call below the folder; true when it succeeded (a handle it opened is closed).
typedef std::function<bool(HANDLE folder)> Call;

// Turns an open call into a yes or no and keeps the last error for the test to compare. On failure
// it touches nothing; on success it puts the error back after CloseHandle, which may change it.
bool Opened(HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return true;
}

} // namespace

// Lets the function type be a test data column, so each row can carry the call it checks.
Q_DECLARE_METATYPE(Call)

class tst_NoFollow : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests; each takes its own numbered folder in it, so leftovers of one row
    // cannot affect another. It is deleted with the test object.
    QTemporaryDir m_work;
    int m_serial = 0;

    // case/base with base/sub/file.txt and base/sub/inner/, and case/outside with victim.txt.
    QString newCase()
    {
        const QString path = m_work.filePath(QString("case%1").arg(++m_serial));
        // The outside folder repeats the names file.txt and inner found in sub. When sub becomes a
        // link to it, "sub/file.txt" and "sub/inner" still resolve, so a call that follows the
        // link would succeed there instead of failing for a missing name.
        QDir().mkpath(path + "/base/sub/inner");
        QDir().mkpath(path + "/outside/inner");
        WriteAll(path + "/base/sub/file.txt", "inside");
        WriteAll(path + "/outside/victim.txt", "the victim's own bytes");
        WriteAll(path + "/outside/file.txt", "outside");
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(m_work.isValid()); }

    // Each call in the table is first run with the folder sub as the link. The rows after the loop
    // put the link at the last name of the path instead.
    void linksAreRefused_data()
    {
        QTest::addColumn<QString>("link"); // below base, made a link to the outside folder's namesake
        QTest::addColumn<Call>("call");
        // The returned call keeps the path as a bare pointer, so only string literals may be
        // passed here.
        const auto create = [](const char *path, DWORD disposition, DWORD access) {
            return Call([=](HANDLE folder) {
                return Opened(CreateFileInFolderW(folder, W(path), access, 0, disposition, FILE_ATTRIBUTE_NORMAL));
            });
        };
        struct Row
        {
            const char *name;
            Call call;
        };
        // The names to be created, such as new.txt and made, exist in neither folder, so nothing
        // but the link can make those calls fail.
        const Row rows[] = {
            {"CreateFileInFolderW CREATE_ALWAYS", create("sub/file.txt", CREATE_ALWAYS, GENERIC_WRITE)},
            {"CreateFileInFolderW CREATE_NEW", create("sub/new.txt", CREATE_NEW, GENERIC_WRITE)},
            {"CreateFileInFolderW OPEN_ALWAYS", create("sub/file.txt", OPEN_ALWAYS, GENERIC_WRITE)},
            {"CreateFileInFolderW TRUNCATE_EXISTING", create("sub/file.txt", TRUNCATE_EXISTING, GENERIC_WRITE)},
            {"CreateFileInFolderW OPEN_EXISTING for reading", create("sub/file.txt", OPEN_EXISTING, GENERIC_READ)},
            {"CreateFileInFolderW with DELETE_ON_CLOSE", Call([](HANDLE f) {
                 // Opened() closes the handle at once, so following the link here would delete the
                 // outside file.
                 return Opened(CreateFileInFolderW(f, W("sub/file.txt"), GENERIC_READ, 0, OPEN_EXISTING,
                                                   FILE_FLAG_DELETE_ON_CLOSE));
             })},
            {"OpenSubfolderW", Call([](HANDLE f) { return Opened(OpenSubfolderW(f, W("sub/inner"), FALSE)); })},
            {"OpenSubfolderW making folders",
             Call([](HANDLE f) { return Opened(OpenSubfolderW(f, W("sub/made/deeper"), TRUE)); })},
            {"CreateDirectoryInFolderW", Call([](HANDLE f) { return CreateDirectoryInFolderW(f, W("sub/made")); })},
            {"DeleteFileInFolderW", Call([](HANDLE f) { return DeleteFileInFolderW(f, W("sub/file.txt")); })},
            {"RemoveDirectoryInFolderW", Call([](HANDLE f) { return RemoveDirectoryInFolderW(f, W("sub/inner")); })},
            {"RemoveTreeInFolderW", Call([](HANDLE f) { return RemoveTreeInFolderW(f, W("sub/inner")); })},
            {"SetFileAttributesInFolderW",
             Call([](HANDLE f) { return SetFileAttributesInFolderW(f, W("sub/file.txt"), FILE_ATTRIBUTE_READONLY); })},
            {"MoveFileInFolderW to an _old name",
             Call([](HANDLE f) { return MoveFileInFolderW(f, W("sub/file.txt"), W("sub/file.txt_old"), 0); })},
            {"MoveFileInFolderW from outside in", Call([](HANDLE f) {
                 // The link is on the way to the source only, and the target lies directly in
                 // base. The next row has it the other way round, so both ends of a move are
                 // covered.
                 return MoveFileInFolderW(f, W("sub/file.txt"), W("here.txt"), MOVEFILE_REPLACE_EXISTING);
             })},
            {"MoveFileInFolderW over a file outside", Call([](HANDLE f) {
                 return MoveFileInFolderW(f, W("part"), W("sub/file.txt"), MOVEFILE_REPLACE_EXISTING);
             })},
            {"MoveIntoPlaceInFolderW",
             Call([](HANDLE f) { return MoveIntoPlaceInFolderW(f, W("part"), W("sub/file.txt")); })},
        };
        for (const Row &row : rows) {
            // The link given here is "sub" for every call, so the row name carries the call's name
            // to keep rows apart.
            QTest::addRow("%s, a folder on the way", row.name) << "sub" << row.call;
        }
        // A link at the end of the path: the call must not act on what it points to either.
        QTest::newRow("CreateFileInFolderW CREATE_ALWAYS over a link to a file")
            << "sub/file.txt" << create("sub/file.txt", CREATE_ALWAYS, GENERIC_WRITE);
        // The target does not exist, so a call that followed the link would create
        // outside/dangling, which the snapshot would show.
        QTest::newRow("CreateFileInFolderW CREATE_ALWAYS on a dangling link")
            << "sub/dangling" << create("sub/dangling", CREATE_ALWAYS, GENERIC_WRITE);
        QTest::newRow("CreateFileInFolderW OPEN_EXISTING of a link")
            << "sub/file.txt" << create("sub/file.txt", OPEN_EXISTING, GENERIC_READ);
        // Removing the link itself would leave the outside folder unchanged, but it is refused as
        // well: the test expects the link to be there afterwards.
        QTest::newRow("DeleteFileInFolderW of a link")
            << "sub/file.txt" << Call([](HANDLE f) { return DeleteFileInFolderW(f, W("sub/file.txt")); });
        QTest::newRow("RemoveDirectoryInFolderW of a link")
            << "sub/inner" << Call([](HANDLE f) { return RemoveDirectoryInFolderW(f, W("sub/inner")); });
        QTest::newRow("RemoveTreeInFolderW of a link")
            << "sub/inner" << Call([](HANDLE f) { return RemoveTreeInFolderW(f, W("sub/inner")); });
        QTest::newRow("SetFileAttributesInFolderW of a link")
            << "sub/file.txt"
            << Call([](HANDLE f) { return SetFileAttributesInFolderW(f, W("sub/file.txt"), FILE_ATTRIBUTE_READONLY); });
        QTest::newRow("MoveFileInFolderW of a link")
            << "sub/file.txt"
            << Call([](HANDLE f) { return MoveFileInFolderW(f, W("sub/file.txt"), W("sub/file.txt_old"), 0); });
        QTest::newRow("MoveIntoPlaceInFolderW over a link")
            << "sub/file.txt" << Call([](HANDLE f) { return MoveIntoPlaceInFolderW(f, W("part"), W("sub/file.txt")); });
        // TRUE asks for missing folders to be made; a link already at that name must count neither
        // as the folder nor as missing.
        QTest::newRow("OpenSubfolderW of a link")
            << "sub/inner" << Call([](HANDLE f) { return Opened(OpenSubfolderW(f, W("sub/inner"), TRUE)); });
    }

    void linksAreRefused()
    {
        QFETCH(QString, link);
        QFETCH(Call, call);
        const QString folder = newCase();
        // The source for the rows that move a part into place; it lies outside sub, so replacing
        // sub with a link does not take it away.
        QVERIFY(WriteAll(folder + "/base/part", "a part"));
        // The link replaces what was there and points at the outside folder's namesake (which
        // may be missing: a dangling link).
        const QString linkPath = folder + "/base/" + link;
        // For "sub/file.txt" the slash is at 3, so mid(4) gives "file.txt" and the target is
        // outside/file.txt. For "sub" there is no slash, -1 + 1 gives 0 and the result would be
        // outside/sub, which is why that case names the outside folder itself below.
        const QString pointsTo = folder + "/outside/" + link.mid(link.indexOf('/') + 1);
        // A link can only be made at a free name. The result of the file removal is not checked,
        // because "sub/dangling" has nothing to remove.
        if (QFileInfo(linkPath).isDir())
            QVERIFY(QDir(linkPath).removeRecursively());
        else
            QFile::remove(linkPath);
        QVERIFY(QFile::link(link == "sub" ? folder + "/outside" : pointsTo, linkPath));
        const QStringList outside = Snapshot(folder + "/outside");

        Folder base(OpenFolderW(W(folder + "/base")));
        QVERIFY(base.get() != INVALID_HANDLE_VALUE);
        // Cleared so that an error left by the setup cannot pass for the one expected from the
        // call.
        SetLastError(NO_ERROR);
        QVERIFY2(!call(base.get()), "the call went through a link");
        // The specific code matters: a failure for another reason, such as a missing file, would
        // not show that the link was noticed.
        QCOMPARE(GetLastError(), DWORD(ERROR_REPARSE_POINT_ENCOUNTERED));
        QCOMPARE(Snapshot(folder + "/outside"), outside);
        QVERIFY(QFileInfo(linkPath).isSymLink());
    }

    void attributesShowALinkAtTheEnd()
    {
        const QString folder = newCase();
        QVERIFY(QFile::link(folder + "/outside", folder + "/base/sub/link"));
        Folder base(OpenFolderW(W(folder + "/base")));
        // A link as the last name is reported as a link alone, without the directory bit of its
        // target. One on the way, as in the next check, is refused.
        QCOMPARE(GetFileAttributesInFolderW(base.get(), W("sub/link")), DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
        QCOMPARE(GetFileAttributesInFolderW(base.get(), W("sub/link/victim.txt")), INVALID_FILE_ATTRIBUTES);
        QCOMPARE(GetLastError(), DWORD(ERROR_REPARSE_POINT_ENCOUNTERED));
        // Both separators are accepted, and a "." step is skipped. An ordinary file reports the
        // archive attribute.
        QCOMPARE(GetFileAttributesInFolderW(base.get(), W("sub\\inner")), DWORD(FILE_ATTRIBUTE_DIRECTORY));
        QCOMPARE(GetFileAttributesInFolderW(base.get(), W("sub/./file.txt")), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    }

    // Each row gives a call, its result, the error on failure and the sorted names below base/sub
    // afterwards. The file ro.txt in those lists is added by the test, not by newCase().
    void windowsBehaviourKept_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<DWORD>("error"); // when it fails
        QTest::addColumn<QStringList>("after"); // the names below base/sub afterwards
        const QStringList unchanged = {"file.txt", "inner", "ro.txt"};
        QTest::newRow("a new file in a new folder") << Call([](HANDLE f) {
            return Opened(OpenSubfolderW(f, W("sub/made"), TRUE))
                && Opened(CreateFileInFolderW(f, W("sub\\made\\new.txt"), GENERIC_WRITE, 0, CREATE_NEW, 0));
        }) << true << DWORD(0) << QStringList({"file.txt", "inner", "made", "made/new.txt", "ro.txt"});
        // A folder missing on the way gives ERROR_PATH_NOT_FOUND, while in the next row only the
        // last name is missing and gives ERROR_FILE_NOT_FOUND.
        QTest::newRow("a folder missing on the way") << Call([](HANDLE f) {
            return Opened(CreateFileInFolderW(f, W("sub/missing/new.txt"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
        }) << false << DWORD(ERROR_PATH_NOT_FOUND) << unchanged;
        QTest::newRow("a missing file") << Call([](HANDLE f) {
            return Opened(CreateFileInFolderW(f, W("sub/missing.txt"), GENERIC_READ, 0, OPEN_EXISTING, 0));
        }) << false << DWORD(ERROR_FILE_NOT_FOUND)
                                        << unchanged;
        // From base/sub the two steps up would reach the case folder, above the open one. The path
        // is refused as a bad name rather than resolved.
        QTest::newRow("a step to the parent folder") << Call([](HANDLE f) {
            return Opened(CreateFileInFolderW(f, W("sub/../../escape.txt"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
        }) << false << DWORD(ERROR_INVALID_NAME) << unchanged;
        QTest::newRow("a read-only file is not written over") << Call([](HANDLE f) {
            return Opened(CreateFileInFolderW(f, W("sub/ro.txt"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
        }) << false << DWORD(ERROR_ACCESS_DENIED) << unchanged;
        QTest::newRow("a read-only file is not removed")
            << Call([](HANDLE f) { return DeleteFileInFolderW(f, W("sub/ro.txt")); }) << false
            << DWORD(ERROR_ACCESS_DENIED) << unchanged;
        QTest::newRow("a read-only target is not replaced")
            << Call([](HANDLE f) { return MoveIntoPlaceInFolderW(f, W("sub/file.txt"), W("sub/ro.txt")); }) << false
            << DWORD(ERROR_ACCESS_DENIED) << unchanged;
        // Without a file at the target the replace flag makes no difference, and a folder moves
        // the same way as a file.
        QTest::newRow("moved to its _old name and back") << Call([](HANDLE f) {
            return MoveFileInFolderW(f, W("sub/file.txt"), W("sub/file.txt_old"), MOVEFILE_REPLACE_EXISTING)
                && MoveFileInFolderW(f, W("sub/inner"), W("sub/inner_old"), 0);
        }) << true << DWORD(0) << QStringList({"file.txt_old", "inner_old", "ro.txt"});
        // Without the replace flag the taken name decides the error, even though the target is
        // also read-only.
        QTest::newRow("moved onto a name that is taken")
            << Call([](HANDLE f) { return MoveFileInFolderW(f, W("sub/file.txt"), W("sub/ro.txt"), 0); }) << false
            << DWORD(ERROR_ALREADY_EXISTS) << unchanged;
        QTest::newRow("a part into place") << Call([](HANDLE f) {
            const HANDLE part = CreateFileInFolderW(f, W("sub/file.txt.hvnew"), GENERIC_WRITE, 0, CREATE_NEW, 0);
            DWORD written = 0;
            // The flush is started while the handle is still open, and only if all the earlier
            // steps worked.
            const bool made = part != INVALID_HANDLE_VALUE && WriteFile(part, "new", 3, &written, nullptr)
                && BeginFlushFileBuffers(part);
            // Opened() comes first so that the part is closed even when writing failed, and before
            // it is moved. The move then uses up the .hvnew name, so the list of names is
            // unchanged.
            return Opened(part) && made && MoveIntoPlaceInFolderW(f, W("sub/file.txt.hvnew"), W("sub/file.txt"));
        }) << true << DWORD(0) << unchanged;
        QTest::newRow("a folder that is not empty stays")
            << Call([](HANDLE f) { return RemoveDirectoryInFolderW(f, W("sub")); }) << false
            << DWORD(ERROR_DIR_NOT_EMPTY) << unchanged;
        // Stands against the row above: inner is empty and can go, while sub still holds entries
        // and cannot.
        QTest::newRow("an empty folder and a file removed") << Call([](HANDLE f) {
            return RemoveDirectoryInFolderW(f, W("sub/inner")) && DeleteFileInFolderW(f, W("sub/file.txt"));
        }) << true << DWORD(0) << QStringList({"ro.txt"});
        QTest::newRow("a file is no folder")
            << Call([](HANDLE f) { return RemoveDirectoryInFolderW(f, W("sub/file.txt")); }) << false
            << DWORD(ERROR_DIRECTORY) << unchanged;
    }

    void windowsBehaviourKept()
    {
        QFETCH(Call, call);
        QFETCH(bool, succeeds);
        QFETCH(DWORD, error);
        QFETCH(QStringList, after);
        const QString folder = newCase();
        QVERIFY(WriteAll(folder + "/base/sub/ro.txt", "read only"));
        // Set after the file is written, since the attribute would stand in the way of writing it.
        QVERIFY(SetFileAttributesW(W(folder + "/base/sub/ro.txt"), FILE_ATTRIBUTE_READONLY));
        Folder base(OpenFolderW(W(folder + "/base")));
        QVERIFY(base.get() != INVALID_HANDLE_VALUE);
        QCOMPARE(call(base.get()), succeeds);
        // The last error is only meaningful after a failure; a successful call may leave any
        // value.
        if (!succeeds)
            QCOMPARE(GetLastError(), error);
        QStringList names;
        QDirIterator it(folder + "/base/sub", QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(folder + "/base/sub").relativeFilePath(it.next());
        names.sort();
        QCOMPARE(names, after);
        // Holds for every row, so even a refused call must not have truncated the read-only file
        // before failing.
        QCOMPARE(ReadAll(folder + "/base/sub/ro.txt"), QByteArray("read only"));
    }

    void runningProgram()
    {
        // A running program cannot be removed or written over, but it can be moved aside.
        const QString folder = newCase();
        // A copy is run, so the calls below act on a real running executable without touching the
        // system's own.
        QVERIFY(QFile::copy("/bin/sleep", folder + "/base/sub/client"));
        QProcess running;
        running.start(folder + "/base/sub/client", {"60"});
        // Until the program has really started, its file is not in use and the refusals below
        // would not be due.
        QVERIFY(running.waitForStarted(30000));
        Folder base(OpenFolderW(W(folder + "/base")));
        QVERIFY(!DeleteFileInFolderW(base.get(), W("sub/client")));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        QVERIFY(!MoveFileInFolderW(base.get(), W("sub/file.txt"), W("sub/client"), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // Opening the running program with DELETE access is allowed; the refusal comes only when
        // DeleteFileByHandle is called.
        const HANDLE handle
            = CreateFileInFolderW(base.get(), W("sub/client"), GENERIC_READ | DELETE, 0, OPEN_EXISTING, 0);
        QVERIFY(handle != INVALID_HANDLE_VALUE);
        QVERIFY(!DeleteFileByHandle(handle));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        CloseHandle(handle);
        // A move changes the name and not the file, so the running program keeps going under
        // client_old.
        QVERIFY(MoveFileInFolderW(base.get(), W("sub/client"), W("sub/client_old"), 0));
        running.kill();
        running.waitForFinished(30000);
    }

    void readAndRemovedThroughOneHandle_data()
    {
        // What happens between reading the file (its digest checked) and removing it.
        QTest::addColumn<int>("meanwhile");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<DWORD>("error");
        QTest::newRow("nothing") << 0 << true << DWORD(0);
        // The handle still leads to the file in its own folder, now base/moved, so that is the one
        // removed and not its namesake outside.
        QTest::newRow("its folder replaced by a link to outside") << 1 << true << DWORD(0);
        // The file that was read has lost its name, and the one now bearing it is a different
        // file, which must stay.
        QTest::newRow("its name given to another file") << 2 << false << DWORD(ERROR_FILE_NOT_FOUND);
        QTest::newRow("its name made a link to outside") << 3 << false << DWORD(ERROR_FILE_NOT_FOUND);
        QTest::newRow("made read-only") << 4 << false << DWORD(ERROR_ACCESS_DENIED);
    }

    void readAndRemovedThroughOneHandle()
    {
        QFETCH(int, meanwhile);
        QFETCH(bool, removed);
        QFETCH(DWORD, error);
        const QString folder = newCase();
        const QStringList outside = Snapshot(folder + "/outside");
        Folder base(OpenFolderW(W(folder + "/base")));
        // DELETE is asked for along with reading, so that the later removal can use this same
        // handle.
        const HANDLE file = CreateFileInFolderW(base.get(), W("sub/file.txt"), GENERIC_READ | DELETE, FILE_SHARE_READ,
                                                OPEN_EXISTING, 0);
        QVERIFY(file != INVALID_HANDLE_VALUE);
        char bytes[16] = {};
        DWORD read = 0;
        QVERIFY(ReadFile(file, bytes, sizeof bytes, &read, nullptr));
        // Shows that the handle belongs to the file in base: its namesake outside holds "outside"
        // instead.
        QCOMPARE(QByteArray(bytes, int(read)), QByteArray("inside"));

        const QString sub = folder + "/base/sub";
        // Value 0 has no case and leaves everything as it was.
        switch (meanwhile) {
        case 1:
            QVERIFY(QDir().rename(sub, folder + "/base/moved"));
            QVERIFY(QFile::link(folder + "/outside", sub));
            break;
        case 2:
            QVERIFY(QFile::remove(sub + "/file.txt"));
            QVERIFY(WriteAll(sub + "/file.txt", "another"));
            break;
        case 3:
            QVERIFY(QFile::remove(sub + "/file.txt"));
            QVERIFY(QFile::link(folder + "/outside/file.txt", sub + "/file.txt"));
            break;
        case 4:
            // Done after the file was opened, so the refusal shows that the attribute is looked at
            // when deleting, not only when opening.
            QVERIFY(SetFileAttributesW(W(sub + "/file.txt"), FILE_ATTRIBUTE_READONLY));
            break;
        }
        SetLastError(NO_ERROR);
        QCOMPARE(bool(DeleteFileByHandle(file)), removed);
        if (!removed)
            QCOMPARE(GetLastError(), error);
        CloseHandle(file);
        QCOMPARE(Snapshot(folder + "/outside"), outside);
        // In case 1 the file must be gone from the folder's new place, since sub is now a link.
        // Otherwise the name exists exactly when removal failed; in case 3 that check follows the
        // link to outside/file.txt, which is still there.
        if (meanwhile == 1)
            QVERIFY(!QFileInfo::exists(folder + "/base/moved/file.txt"));
        else
            QCOMPARE(QFileInfo::exists(sub + "/file.txt"), !removed);
    }

    void treeRemovedWithoutFollowingLinks_data()
    {
        QTest::addColumn<QString>("link"); // below base/sub, a link to the outside folder or its file
        QTest::addColumn<QString>("pointsTo");
        QTest::newRow("no link") << QString() << QString();
        // The links sit at different depths, which decides the folders that have to stay: here
        // inner/deeper and inner, in the last row only sub itself.
        QTest::newRow("a link to a folder") << "inner/deeper/away"
                                            << "outside";
        QTest::newRow("a link to a file") << "inner/victim.txt"
                                          << "outside/victim.txt";
        QTest::newRow("a dangling link") << "gone"
                                         << "outside/nothing";
    }

    void treeRemovedWithoutFollowingLinks()
    {
        // A folder set aside by an earlier release, read-only files and folders below folders in
        // it, goes whole; a link in it is neither followed nor removed.
        QFETCH(QString, link);
        QFETCH(QString, pointsTo);
        const QString folder = newCase();
        const QString sub = folder + "/base/sub";
        QVERIFY(QDir().mkpath(sub + "/inner/deeper"));
        QVERIFY(WriteAll(sub + "/inner/deeper/a.dll", "a"));
        QVERIFY(WriteAll(sub + "/inner/ro.txt", "read only"));
        // Removing a whole tree takes read-only files too, unlike DeleteFileInFolderW, which
        // refuses them.
        QVERIFY(SetFileAttributesW(W(sub + "/inner/ro.txt"), FILE_ATTRIBUTE_READONLY));
        if (!link.isEmpty())
            QVERIFY(QFile::link(folder + "/" + pointsTo, sub + "/" + link));
        const QStringList outside = Snapshot(folder + "/outside");

        Folder base(OpenFolderW(W(folder + "/base")));
        SetLastError(NO_ERROR);
        const bool removed = RemoveTreeInFolderW(base.get(), W("sub"));
        // Saved at once, because the file work done by the snapshot below may change the last
        // error.
        const DWORD error = GetLastError();
        QCOMPARE(Snapshot(folder + "/outside"), outside);
        if (link.isEmpty()) {
            QVERIFY(removed);
            QVERIFY(!QFileInfo::exists(sub));
            return;
        }
        // The call reports failure although it removed everything it could; the result tells
        // whether the tree is gone, not whether anything was removed.
        QVERIFY(!removed);
        QCOMPARE(error, DWORD(ERROR_REPARSE_POINT_ENCOUNTERED));
        // The link stays with the folders that hold it; every file went.
        QVERIFY(QFileInfo(sub + "/" + link).isSymLink());
        QDirIterator left(sub, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));
        // The folder may stay only if it holds the link. With the link at "inner/victim.txt" or
        // "gone" it was emptied and must have been removed.
        QVERIFY(!QFileInfo::exists(sub + "/inner/deeper") || link.startsWith("inner/deeper"));
    }

    void treeRemovalKeepsWhatCannotGo()
    {
        // A program still running from the folder stays, with its folder; the rest goes.
        const QString folder = newCase();
        const QString sub = folder + "/base/sub";
        QVERIFY(QFile::copy("/bin/sleep", sub + "/inner/client"));
        QProcess running;
        running.start(sub + "/inner/client", {"60"});
        QVERIFY(running.waitForStarted(30000));
        Folder base(OpenFolderW(W(folder + "/base")));
        QVERIFY(!RemoveTreeInFolderW(base.get(), W("sub")));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // The program must have ended before the second removal, or its file would still be in
        // use.
        running.kill();
        running.waitForFinished(30000);
        QVERIFY(QFileInfo::exists(sub + "/inner/client"));
        // Meeting a file that cannot go does not stop the removal of the others.
        QVERIFY(!QFileInfo::exists(sub + "/file.txt"));
        // The same call can be repeated on what an earlier one left behind and finishes the job.
        QVERIFY(RemoveTreeInFolderW(base.get(), W("sub")));
        QVERIFY(!QFileInfo::exists(sub));
        // The folder itself is never removed this way.
        QVERIFY(!RemoveTreeInFolderW(base.get(), W("")));
        QVERIFY(QFileInfo::exists(folder + "/base"));
    }

    void deleteNeedsAHandleOpenedBelowAFolder()
    {
        const QString folder = newCase();
        // Opened by its full path, so the handle is not tied to an open folder. DeleteFileByHandle
        // refuses it even though DELETE access was asked for.
        const HANDLE byPath = CreateFileW(W(folder + "/base/sub/file.txt"), GENERIC_READ | DELETE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        QVERIFY(byPath != INVALID_HANDLE_VALUE);
        QVERIFY(!DeleteFileByHandle(byPath));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        CloseHandle(byPath);
        // Checked after the handle is closed, so a removal put off until then would be noticed as
        // well.
        QVERIFY(QFileInfo::exists(folder + "/base/sub/file.txt"));
    }

    void protectedFolderAndWhoMayWrite_data()
    {
        QTest::addColumn<int>("mode"); // given to the folder made
        QTest::addColumn<bool>("otherOwner");
        QTest::addColumn<bool>("writableByOthers");
        // Mode 0 means that the folder keeps the mode it was made with.
        QTest::newRow("as made") << 0 << false << false;
        QTest::newRow("group may write") << 0775 << false << true;
        QTest::newRow("others may write") << 0757 << false << true;
        // The sticky bit limits who may remove entries, but others can still add them, so the
        // folder counts as writable.
        QTest::newRow("sticky, others may write") << 01777 << false << true;
        // The mode gives write access to the owner alone, but the owner is someone else.
        QTest::newRow("another user's") << 0755 << true << true;
    }

    void protectedFolderAndWhoMayWrite()
    {
        QFETCH(int, mode);
        QFETCH(bool, otherOwner);
        QFETCH(bool, writableByOthers);
        if (otherOwner && geteuid() != 0)
            QSKIP("giving the folder to another user needs root");
        const QString path = newCase() + "/made";
        // Whatever the umask would take away or leave.
        const mode_t umaskBefore = umask(0);
        const BOOL made = CreateProtectedDirectoryW(W(path));
        umask(umaskBefore);
        QVERIFY(made);
        struct stat st;
        QVERIFY(stat(QFile::encodeName(path).constData(), &st) == 0);
        // The mask takes in the set-id and sticky bits, so none of them may be set either.
        QCOMPARE(st.st_mode & 07777, mode_t(0755));
        // An existing folder is not taken over, since its owner and mode could be anything.
        QVERIFY(!CreateProtectedDirectoryW(W(path)));
        QCOMPARE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));

        if (mode != 0)
            QVERIFY(chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0);
        if (otherOwner)
            QVERIFY(chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        const Folder folder(OpenFolderW(W(path)));
        QVERIFY(folder.get() != INVALID_HANDLE_VALUE);
        // The answer comes from the open handle, not from the path, so it is about the very folder
        // that was opened.
        QCOMPARE(IsFolderWritableByOthers(folder.get()) != FALSE, writableByOthers);
    }
};

// No application object is made; the waitFor calls of QProcess work without an event loop.
QTEST_APPLESS_MAIN(tst_NoFollow)
#include "tst_nofollow.moc"
