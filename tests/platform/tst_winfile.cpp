// The platform layer's Win32 file, time and text functions on POSIX: Windows error codes,
// read-only and in-use files, replacement moves, positioned reads through the read cache,
// file times, UTF-8 decoding and bounded path formatting.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/winfile.h"
#include "platform/wintext.h"
#include "platform/wintime.h"
#include "tests/zip/ziptestutil.h"

using namespace ziptest;

namespace {

// A file that cannot be opened reads as empty, so comparing with non-empty bytes also proves that
// the file exists.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// setPermissions replaces the whole set of rights, so write and execute bits are gone for owner,
// group and others.
bool MakeReadOnly(const QString &path)
{
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
}

// A FILETIME counts 100 ns ticks from 1601-01-01, which lies 11644473600 seconds before 1970.
// FromUnix(0) is therefore 116444736000000000, split into its low and high 32 bits. The sum is
// made in signed arithmetic, so negative seconds work back to 1601. The second argument adds a
// fraction: 5000000 ticks are half a second.
FILETIME FromUnix(int64_t seconds, int64_t ticks = 0)
{
    const uint64_t value = uint64_t((seconds + 11644473600LL) * 10000000LL + ticks);
    return FILETIME {DWORD(value & 0xFFFFFFFFu), DWORD(value >> 32)};
}

} // namespace

// The tests share one folder and do not clean it between slots, so they keep to different file
// names. Two names are shared on purpose: "running-client", which stays busy throughout, and
// "no-folder", which must not be created because two tests need it missing.
class tst_WinFile : public QObject
{
    Q_OBJECT

private:
    // Declared before the process: members are destroyed in reverse order, so the program is ended
    // before its folder is removed.
    QTemporaryDir m_dir;
    QProcess m_running; // a copy of /bin/sleep that runs during the tests
    QString m_runningPath;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    // QtTest runs this once before the other slots and skips them if a check here fails.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_runningPath = path("running-client");
        // QFile::copy takes the permissions along, so the copy can be executed. It belongs to the
        // user running the tests, so a refusal to overwrite it comes from its being in use, not
        // from missing rights.
        QVERIFY(QFile::copy("/bin/sleep", m_runningPath));
        // The 300 seconds have to outlast the tests that need a busy program; cleanupTestCase ends
        // it earlier.
        m_running.start(m_runningPath, {"300"});
        QVERIFY(m_running.waitForStarted(30000));
    }

    void cleanupTestCase()
    {
        m_running.kill();
        // Waits for the end of the process, so that it is gone before the folder is deleted.
        m_running.waitForFinished(30000);
    }

    // Each row is one CreateFileW call that must fail, with the error code expected from it. The
    // casts to uint keep the cells in the exact type of their column, which QFETCH has to name
    // again.
    void createErrors_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("access");
        QTest::addColumn<uint>("disposition");
        QTest::addColumn<uint>("error");
        QTest::newRow("missing file") << "nothing-here" << uint(GENERIC_READ) << uint(OPEN_EXISTING)
                                      << uint(ERROR_FILE_NOT_FOUND);
        QTest::newRow("missing folder on the way")
            << "no-folder/file" << uint(GENERIC_READ) << uint(OPEN_EXISTING) << uint(ERROR_PATH_NOT_FOUND);
        QTest::newRow("create below a missing folder")
            << "no-folder/file" << uint(GENERIC_WRITE) << uint(CREATE_ALWAYS) << uint(ERROR_PATH_NOT_FOUND);
        QTest::newRow("a file as folder")
            << "plain.txt/x" << uint(GENERIC_WRITE) << uint(CREATE_ALWAYS) << uint(ERROR_PATH_NOT_FOUND);
        QTest::newRow("create over read-only")
            << "readonly.txt" << uint(GENERIC_WRITE) << uint(CREATE_ALWAYS) << uint(ERROR_ACCESS_DENIED);
        QTest::newRow("open read-only for writing")
            << "readonly.txt" << uint(GENERIC_WRITE) << uint(OPEN_EXISTING) << uint(ERROR_ACCESS_DENIED);
        QTest::newRow("create over a folder")
            << "folder" << uint(GENERIC_WRITE) << uint(CREATE_ALWAYS) << uint(ERROR_ACCESS_DENIED);
        QTest::newRow("open a folder") << "folder" << uint(GENERIC_READ) << uint(OPEN_EXISTING)
                                       << uint(ERROR_ACCESS_DENIED);
        // Overwriting a running program is a sharing violation, not a lack of access; deleting it
        // or moving a file onto it gives ERROR_ACCESS_DENIED, as deleteAndMove shows.
        QTest::newRow("create over a running program")
            << "running-client" << uint(GENERIC_WRITE) << uint(CREATE_ALWAYS) << uint(ERROR_SHARING_VIOLATION);
        // CREATE_NEW fails here with ERROR_FILE_EXISTS. ERROR_ALREADY_EXISTS is the code that a
        // successful CREATE_ALWAYS leaves, see createAlways.
        QTest::newRow("create new over existing")
            << "plain.txt" << uint(GENERIC_WRITE) << uint(CREATE_NEW) << uint(ERROR_FILE_EXISTS);
        QTest::newRow("empty path") << "" << uint(GENERIC_READ) << uint(OPEN_EXISTING) << uint(ERROR_PATH_NOT_FOUND);
    }

    void createErrors()
    {
        QFETCH(QString, name);
        QFETCH(uint, access);
        QFETCH(uint, disposition);
        QFETCH(uint, error);
        QVERIFY(WriteFileBytes(path("plain.txt"), "plain"));
        // This runs again for each row. The file is made once, since from the second row on it is
        // already there and read-only.
        if (!QFileInfo::exists(path("readonly.txt"))) {
            QVERIFY(WriteFileBytes(path("readonly.txt"), "keep"));
            QVERIFY(MakeReadOnly(path("readonly.txt")));
        }
        QDir().mkpath(path("folder"));
        // The empty name must reach CreateFileW empty; joined to the test folder it would no
        // longer be an empty path.
        const QString full = name.isEmpty() ? QString() : path(name);
        // Clears the code left by the row before, which could otherwise pass for the expected one.
        SetLastError(0);
        HANDLE h = CreateFileW(W(full), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h == INVALID_HANDLE_VALUE);
        QCOMPARE(uint(GetLastError()), error);
        // Checked after each row, whatever it opened: a refusal that came after truncating the
        // file would show here.
        QCOMPARE(ReadAll(path("readonly.txt")), QByteArray("keep"));
    }

    void createAlways()
    {
        const QString file = path("create.txt");
        // Any non-zero code does. The check after the call proves that creating a new file resets
        // it to NO_ERROR.
        SetLastError(123);
        HANDLE h = CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        QCOMPARE(uint(GetLastError()), uint(NO_ERROR));
        DWORD written = 0;
        QVERIFY(WriteFile(h, "0123456789", 10, &written, nullptr));
        QCOMPARE(written, DWORD(10));
        QVERIFY(CloseHandle(h));
        QCOMPARE(ReadAll(file), QByteArray("0123456789"));

        // Again over the existing file: truncated, ERROR_ALREADY_EXISTS, and the new attributes.
        h = CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // The call has succeeded although the last error is not zero, so callers must judge
        // success by the handle.
        QCOMPARE(uint(GetLastError()), uint(ERROR_ALREADY_EXISTS));
        // The read-only attribute given at creation binds later opens, not this handle, which can
        // still write.
        QVERIFY(WriteFile(h, "ab", 2, &written, nullptr));
        QVERIFY(CloseHandle(h));
        QCOMPARE(ReadAll(file), QByteArray("ab"));
        QCOMPARE(GetFileAttributesW(W(file)), DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
        // Now it is read-only: neither created again nor deleted.
        QVERIFY(CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) == INVALID_HANDLE_VALUE);
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        // On POSIX, unlink asks for rights on the folder and not on the file, so this refusal has
        // to be made by the platform layer.
        QVERIFY(!DeleteFileW(W(file)));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        QCOMPARE(ReadAll(file), QByteArray("ab"));
    }

    void deleteOnClose()
    {
        // A name that is taken stays as it is.
        const QString taken = path("taken.tmp");
        QVERIFY(WriteFileBytes(taken, "someone else's"));
        // The same flags serve both halves of the test: CREATE_NEW must first fail on a taken
        // name, without deleting that file, and then succeed on a free one.
        const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE;
        QVERIFY(
            CreateFileW(W(taken), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr)
            == INVALID_HANDLE_VALUE);
        QCOMPARE(uint(GetLastError()), uint(ERROR_FILE_EXISTS));
        QCOMPARE(ReadAll(taken), QByteArray("someone else's"));

        // A new file has no name from the start: what comes to that name later is another file,
        // and the handle still reaches its own.
        const QString held = path("held.tmp");
        HANDLE h
            = CreateFileW(W(held), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // The name is gone while the handle is still open, not just after closing it.
        QVERIFY(!QFileInfo::exists(held));
        DWORD done = 0;
        QVERIFY(WriteFile(h, "ours", 4, &done, nullptr));
        // Takes the free name with different bytes, so that reading through the handle shows which
        // of the two files it reaches.
        QVERIFY(WriteFileBytes(held, "theirs"));
        // The pointer stands at 4 after the write; without going back to 0 the read would find
        // nothing.
        QCOMPARE(SetFilePointer(h, 0, nullptr, FILE_BEGIN), DWORD(0));
        char buffer[8] = {};
        QVERIFY(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
        // Eight bytes were asked for and four exist, so the count returned, not the buffer size,
        // gives the length.
        QCOMPARE(QByteArray(buffer, int(done)), QByteArray("ours"));
        QVERIFY(CloseHandle(h));
        // If closing deleted by name, it would remove this other file.
        QCOMPARE(ReadAll(held), QByteArray("theirs"));
    }

    void attributesAndFolders()
    {
        QCOMPARE(GetFileAttributesW(W(m_dir.path())), DWORD(FILE_ATTRIBUTE_DIRECTORY));
        QCOMPARE(GetFileAttributesW(W(path("nothing"))), INVALID_FILE_ATTRIBUTES);
        QCOMPARE(uint(GetLastError()), uint(ERROR_FILE_NOT_FOUND));
        QVERIFY(WriteFileBytes(path("attr.txt"), "a"));
        QCOMPARE(GetFileAttributesW(W(path("attr.txt"))), DWORD(FILE_ATTRIBUTE_ARCHIVE));

        // Read-only and back: the owner may delete it again; a folder keeps its rights.
        QVERIFY(SetFileAttributesW(W(path("attr.txt")), FILE_ATTRIBUTE_READONLY));
        QCOMPARE(GetFileAttributesW(W(path("attr.txt"))), DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
        // The attribute must take the write right from owner, group and others alike, not just
        // from the owner.
        QCOMPARE(QFileInfo(path("attr.txt")).permissions()
                     & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(!DeleteFileW(W(path("attr.txt"))));
        // FILE_ATTRIBUTE_NORMAL clears read-only and gives the owner the write right back; the
        // delete refused before now succeeds.
        QVERIFY(SetFileAttributesW(W(path("attr.txt")), FILE_ATTRIBUTE_NORMAL));
        QCOMPARE(GetFileAttributesW(W(path("attr.txt"))), DWORD(FILE_ATTRIBUTE_ARCHIVE));
        QVERIFY(DeleteFileW(W(path("attr.txt"))));
        QVERIFY(!SetFileAttributesW(W(path("attr.txt")), FILE_ATTRIBUTE_NORMAL));
        QCOMPARE(uint(GetLastError()), uint(ERROR_FILE_NOT_FOUND));
        // The call reports success but must not take the write right from the folder: the tests
        // after this one create their files in it.
        QVERIFY(SetFileAttributesW(W(m_dir.path()), FILE_ATTRIBUTE_READONLY));
        QVERIFY(QFileInfo(m_dir.path()).isWritable());
        QVERIFY(WriteFileBytes(path("attr.txt"), "a"));

        // "\" separates folders.
        const QString native = path("one") + "\\two";
        // The parent "one" does not exist yet. CreateDirectoryW makes just the last folder of a
        // path, so this fails until the parent has been made.
        QVERIFY(!CreateDirectoryW(W(native), nullptr));
        QCOMPARE(uint(GetLastError()), uint(ERROR_PATH_NOT_FOUND));
        QVERIFY(CreateDirectoryW(W(path("one")), nullptr));
        QVERIFY(CreateDirectoryW(W(native), nullptr));
        QVERIFY(QFileInfo(path("one/two")).isDir());
        QVERIFY(!CreateDirectoryW(W(native), nullptr));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ALREADY_EXISTS));

        WCHAR current[MAX_PATH];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
        QCOMPARE(FromW(current), QDir::currentPath());
        // On success the count leaves out the NUL: "/home" gives 5. The call below, with too small
        // a buffer, would give 6 for it.
        QCOMPARE(int(length), QDir::currentPath().size());
        // Too small a buffer: the size needed, NUL included.
        QCOMPARE(GetCurrentDirectoryW(2, current), DWORD(QDir::currentPath().size() + 1));
    }

    void deleteAndMove()
    {
        QVERIFY(!DeleteFileW(W(path("gone"))));
        QCOMPARE(uint(GetLastError()), uint(ERROR_FILE_NOT_FOUND));
        // A missing folder on the way gives another code than a missing file, and the backslash
        // must be taken as a separator for that.
        QVERIFY(!DeleteFileW(W(path("no-folder\\gone"))));
        QCOMPARE(uint(GetLastError()), uint(ERROR_PATH_NOT_FOUND));
        QVERIFY(!DeleteFileW(W(m_dir.path())));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        // A running program cannot be deleted.
        QVERIFY(!DeleteFileW(W(m_runningPath)));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        QVERIFY(QFileInfo::exists(m_runningPath));

        QVERIFY(WriteFileBytes(path("new"), "new"));
        QVERIFY(WriteFileBytes(path("old"), "old"));
        // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move, and both files stay
        // for the next step.
        QVERIFY(!MoveFileExW(W(path("new")), W(path("old")), 0));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ALREADY_EXISTS));
        // The replaced file itself is left alone: another name of it keeps its bytes.
        QVERIFY(::link(QFile::encodeName(path("old")).constData(), QFile::encodeName(path("old-link")).constData())
                == 0);
        QVERIFY(MoveFileExW(W(path("new")), W(path("old")), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(ReadAll(path("old")), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(path("new")));
        // The second hard link shows that the move swapped the name. Copying the new bytes into
        // the old file would have changed them here too.
        QCOMPARE(ReadAll(path("old-link")), QByteArray("old"));
        // The source went away with the move before, so the same call now fails on it, and "old"
        // is kept.
        QVERIFY(!MoveFileExW(W(path("new")), W(path("old")), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(uint(GetLastError()), uint(ERROR_FILE_NOT_FOUND));

        // Onto a read-only file, a folder or a running program: refused.
        QVERIFY(WriteFileBytes(path("ro-target"), "ro"));
        QVERIFY(MakeReadOnly(path("ro-target")));
        // POSIX rename would replace a read-only file or a running program without complaint, so
        // the layer has to look at the target first.
        QVERIFY(!MoveFileExW(W(path("old")), W(path("ro-target")), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        QDir().mkpath(path("dir-target"));
        QVERIFY(!MoveFileExW(W(path("old")), W(path("dir-target")), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        QVERIFY(!MoveFileExW(W(path("old")), W(m_runningPath), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        QCOMPARE(ReadAll(path("ro-target")), QByteArray("ro"));
        // The refused moves must leave the source in place as well as the targets.
        QCOMPARE(ReadAll(path("old")), QByteArray("new"));

        // The installer's replacement: a running program moves aside to its _old name, the new
        // file takes its place, and the old copy (still running) cannot be deleted.
        const QString client = path("client.exe");
        // A program of its own, since this one is moved and later deleted, while the shared one
        // has to stay where it is.
        QVERIFY(QFile::copy("/bin/sleep", client));
        QProcess running;
        running.start(client, {"60"});
        QVERIFY(running.waitForStarted(30000));
        HANDLE h = CreateFileW(W(client), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        QVERIFY(h == INVALID_HANDLE_VALUE);
        // This code tells a caller that the file is in use, and so that moving it aside can help.
        QCOMPARE(uint(GetLastError()), uint(ERROR_SHARING_VIOLATION));
        // The target is spelled with backslashes and the source with slashes; both forms must lead
        // to the same folder.
        const QString old = QString(client + "_old").replace('/', '\\');
        // A running program may be moved, though not overwritten or deleted: the process keeps its
        // file under the new name.
        QVERIFY(MoveFileExW(W(client), W(old), MOVEFILE_REPLACE_EXISTING));
        // The same call that failed above now succeeds, because the name is free.
        h = CreateFileW(W(client), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        QVERIFY(CloseHandle(h));
        QVERIFY(!DeleteFileW(W(old)));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        running.kill();
        // The program must have ended before the delete below, which would otherwise be refused
        // like the one before.
        running.waitForFinished(30000);
        QVERIFY(DeleteFileW(W(old)));
    }

    void positionedReads()
    {
        // Reads at scattered positions and sizes, through the cache and around it, must give the
        // file's bytes; a write through another handle is seen by a new handle.
        QByteArray content(600000, 0);
        // The first term repeats after 256 bytes; the second changes after each 512, so blocks
        // next to each other differ and a read from a wrong block shows.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 131) ^ (i >> 9));
        const QString file = path("read.bin");
        QVERIFY(WriteFileBytes(file, content));
        HANDLE h = CreateFileW(W(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // Moving by 0 from the current position is how the position is asked for.
        QCOMPARE(SetFilePointer(h, 0, nullptr, FILE_CURRENT), DWORD(0));
        LONG high = 0;
        // Moving to the end gives the file size, its upper 32 bits in high. 600000 fits in the
        // lower half, so high stays 0.
        QCOMPARE(SetFilePointer(h, 0, &high, FILE_END), DWORD(content.size()));
        QCOMPARE(high, LONG(0));

        // A fixed seed gives the same sequence of reads in each run, so a failure can be repeated.
        uint32_t seed = 42;
        QByteArray buffer(200000, 0);
        for (int round = 0; round < 3000; ++round) {
            seed = seed * 1664525u + 1013904223u;
            // Positions reach up to 99 bytes past the end, so that some reads find nothing.
            const int position = int(seed % uint32_t(content.size() + 100));
            // From single bytes to the full buffer; a larger size here needs a larger buffer
            // above. Bits 20 to 22 of the seed choose one.
            const int sizes[] = {1, 2, 4, 30, 1028, 16384, 70000, 200000};
            const int size = sizes[(seed >> 20) % 8];
            QCOMPARE(SetFilePointer(h, position, nullptr, FILE_BEGIN), DWORD(position));
            // Filled with a wrong count, so ReadFile has to set it, also when nothing is read.
            DWORD got = 12345;
            QVERIFY(ReadFile(h, buffer.data(), DWORD(size), &got, nullptr));
            // Position 599990 with size 30 leaves 10 bytes. At position 600050 the difference is
            // -50, raised to 0.
            const int expected = qMax(0, qMin(size, content.size() - position));
            QCOMPARE(int(got), expected);
            // Past the end, qMin holds the pointer at the end of the array; got is 0 there, so
            // nothing is compared.
            QVERIFY(memcmp(buffer.constData(), content.constData() + qMin(position, content.size()), got) == 0);
            // Sequential single bytes after it.
            for (int k = 0; k < 3 && position + expected + k < content.size(); ++k) {
                char byte = 0;
                // No seek comes before this read. It gives the right byte just if the read before
                // moved the pointer by exactly the bytes it returned, even where the cache had
                // fetched more.
                QVERIFY(ReadFile(h, &byte, 1, &got, nullptr));
                QCOMPARE(byte, content[position + expected + k]);
            }
        }
        // Moves relative to the current position and to the end; before the start fails.
        QCOMPARE(SetFilePointer(h, 10, nullptr, FILE_BEGIN), DWORD(10));
        QCOMPARE(SetFilePointer(h, 5, nullptr, FILE_CURRENT), DWORD(15));
        QCOMPARE(SetFilePointer(h, -5, nullptr, FILE_END), DWORD(content.size() - 5));
        // The result is a position or INVALID_SET_FILE_POINTER, and GetLastError tells why it
        // failed.
        QCOMPARE(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        QCOMPARE(uint(GetLastError()), uint(ERROR_NEGATIVE_SEEK));
        // 64-bit positions through the high part.
        high = 1;
        // High 1 and low 7 make position 4294967303, far beyond the file. Seeking there is
        // allowed.
        QCOMPARE(SetFilePointer(h, 7, &high, FILE_BEGIN), DWORD(7));
        QCOMPARE(high, LONG(1));
        DWORD got = 1;
        // At the file pointer, a read past the end succeeds with 0 bytes. With an OVERLAPPED
        // offset it fails instead, see readsAtAnOffset.
        QVERIFY(ReadFile(h, buffer.data(), 10, &got, nullptr));
        QCOMPARE(got, DWORD(0));
        // Writing to a read handle is refused.
        QVERIFY(!WriteFile(h, "x", 1, &got, nullptr));
        QCOMPARE(uint(GetLastError()), uint(ERROR_ACCESS_DENIED));
        QVERIFY(CloseHandle(h));
        QVERIFY(!CloseHandle(INVALID_HANDLE_VALUE));
        QCOMPARE(uint(GetLastError()), uint(ERROR_INVALID_HANDLE));
    }

    void readsAtAnOffset()
    {
        // A read at an offset gives the bytes there, whatever the file pointer, from several
        // threads at once on one handle (the zip readers of one package do so); one that starts
        // at the end fails with ERROR_HANDLE_EOF, as on Windows.
        QByteArray content(300000, 0);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 7) ^ (i >> 11));
        const QString file = path("offset.bin");
        QVERIFY(WriteFileBytes(file, content));
        HANDLE h = CreateFileW(W(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // The pointer is set to a place of its own, so a read that used it instead of the offset
        // would return the wrong bytes.
        QCOMPARE(SetFilePointer(h, 1000, nullptr, FILE_BEGIN), DWORD(1000));

        // Reads at an offset split into the two halves of OVERLAPPED. The array is grown to the
        // size asked for and then cut to the count returned, so callers can compare it directly.
        // Each thread passes its own array; the handle is all they share here.
        const auto readAt = [h](uint64_t offset, QByteArray *out, DWORD size) {
            OVERLAPPED at {};
            at.Offset = DWORD(offset & 0xFFFFFFFFu);
            at.OffsetHigh = DWORD(offset >> 32);
            out->resize(int(size));
            DWORD got = 0;
            const BOOL ok = ReadFile(h, out->data(), size, &got, &at);
            out->resize(int(got));
            return ok;
        };
        // Mismatches are counted and checked after the threads have ended, because a failing
        // QVERIFY inside the lambda would merely return from it.
        std::atomic<int> wrong {0};
        const auto reader = [&](int seed) {
            QByteArray buffer;
            for (int round = 0; round < 2000; ++round) {
                // The position stays below 299000, so at least 1001 bytes follow and no read
                // starts at the end. Unsigned arithmetic lets the products wrap.
                const int position = int((uint32_t(seed) * 2654435761u + uint32_t(round) * 40503u) % 299000u);
                const DWORD size = 1 + DWORD(round % 3000);
                // Sizes reach 2000, so a read near the end can come up short; mid cuts its copy at
                // the same place.
                if (!readAt(uint64_t(position), &buffer, size) || buffer != content.mid(position, int(size)))
                    ++wrong;
            }
        };
        std::thread first(reader, 1), second(reader, 2);
        // Both threads must be joined before the count is read and before the variables they refer
        // to go away.
        first.join();
        second.join();
        QCOMPARE(wrong.load(), 0);

        QByteArray tail;
        // Ten bytes are left and 100 asked for: a short read still succeeds.
        QVERIFY(readAt(uint64_t(content.size() - 10), &tail, 100));
        QCOMPARE(tail, content.right(10));
        QVERIFY(!readAt(uint64_t(content.size()), &tail, 100));
        QCOMPARE(uint(GetLastError()), uint(ERROR_HANDLE_EOF));
        // The low half of this offset is 0. If OffsetHigh were ignored, the read would start at
        // the beginning of the file and succeed.
        QVERIFY(!readAt(uint64_t(1) << 32, &tail, 100));
        QCOMPARE(uint(GetLastError()), uint(ERROR_HANDLE_EOF));
        QVERIFY(CloseHandle(h));
    }

    void fileTimes()
    {
        const QString file = path("times.txt");
        HANDLE h = CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        const FILETIME creation = FromUnix(1000000000);
        const FILETIME access = FromUnix(1200000000, 5000000);
        // 1234500 ticks of 100 ns are 123450000 ns, the fraction expected from stat below.
        const FILETIME write = FromUnix(1300000000, 1234500);
        // The creation time is passed but not compared, since struct stat has no field for it.
        QVERIFY(SetFileTime(h, &creation, &access, &write));
        QVERIFY(CloseHandle(h));
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1300000000));
        QCOMPARE(qint64(st.st_mtim.tv_nsec), qint64(123450000));
        QCOMPARE(qint64(st.st_atim.tv_sec), qint64(1200000000));
        QCOMPARE(qint64(st.st_atim.tv_nsec), qint64(500000000));

        // Null and zero times leave a time as it is; times before 1970 work.
        h = CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        const FILETIME zero {0, 0};
        const FILETIME early = FromUnix(-86400 * 365);
        // The null creation time and the zero access time must change nothing, while the write
        // time moves to 1969. The access time set before is therefore expected again.
        QVERIFY(SetFileTime(h, nullptr, &zero, &early));
        QVERIFY(CloseHandle(h));
        QCOMPARE(stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(-86400 * 365));
        QCOMPARE(qint64(st.st_atim.tv_sec), qint64(1200000000));
    }

    void executeBits()
    {
        const QString file = path("program");
        HANDLE h = CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // A Unix mode in full: the type bits of a regular file and the rights rwxr-xr-x.
        QVERIFY(SetFileExecuteBits(h, 0100755));
        QVERIFY(CloseHandle(h));
        QFileInfo info(file);
        QVERIFY(info.permission(QFile::ExeOwner));
        QVERIFY(info.isExecutable());
    }

    void systemTimeToFileTime_data()
    {
        QTest::addColumn<QList<int>>("fields"); // year, month, day, hour, minute, second, ms
        // No row stands for the second before 1970, so -1 is free to mean a refusal.
        QTest::addColumn<qint64>("unix"); // -1: refused
        QTest::newRow("1970") << QList<int>({1970, 1, 1, 0, 0, 0, 0}) << qint64(0);
        QTest::newRow("1980-01-01") << QList<int>({1980, 1, 1, 0, 0, 0, 0}) << qint64(315532800);
        // 2000 is a leap year because 400 divides it; 2100, in a row below, is not, so its
        // February 29 is refused.
        QTest::newRow("2000-02-29") << QList<int>({2000, 2, 29, 12, 0, 0, 0}) << qint64(951825600);
        // The last time a DOS date in a zip file can hold: 127 years after 1980, in steps of two
        // seconds.
        QTest::newRow("2107-12-31 23:59:58") << QList<int>({2107, 12, 31, 23, 59, 58, 0}) << qint64(4354819198);
        // The first moment a FILETIME can express, its value 0. The last row is the day before and
        // is refused.
        QTest::newRow("1601") << QList<int>({1601, 1, 1, 0, 0, 0, 0}) << qint64(-11644473600);
        QTest::newRow("2100-02-29") << QList<int>({2100, 2, 29, 0, 0, 0, 0}) << qint64(-1);
        QTest::newRow("month 0") << QList<int>({2021, 0, 1, 0, 0, 0, 0}) << qint64(-1);
        QTest::newRow("day 0") << QList<int>({2021, 1, 0, 0, 0, 0, 0}) << qint64(-1);
        QTest::newRow("April 31") << QList<int>({2021, 4, 31, 0, 0, 0, 0}) << qint64(-1);
        QTest::newRow("hour 24") << QList<int>({2021, 4, 1, 24, 0, 0, 0}) << qint64(-1);
        QTest::newRow("second 60") << QList<int>({2021, 4, 1, 0, 0, 60, 0}) << qint64(-1);
        QTest::newRow("1600") << QList<int>({1600, 12, 31, 0, 0, 0, 0}) << qint64(-1);
    }

    void systemTimeToFileTime()
    {
        QFETCH(QList<int>, fields);
        QFETCH(qint64, unix);
        // The weekday stays 0 for each date, so the conversion must not depend on it.
        SYSTEMTIME s {};
        s.wYear = WORD(fields[0]);
        s.wMonth = WORD(fields[1]);
        s.wDay = WORD(fields[2]);
        s.wHour = WORD(fields[3]);
        s.wMinute = WORD(fields[4]);
        s.wSecond = WORD(fields[5]);
        s.wMilliseconds = WORD(fields[6]);
        FILETIME t {};
        const BOOL ok = SystemTimeToFileTime(&s, &t);
        // Refused rows must also leave ERROR_INVALID_PARAMETER, as checked below.
        QCOMPARE(bool(ok), unix != -1);
        if (ok)
            QCOMPARE(ToUnix(t), unix);
        else
            QCOMPARE(uint(GetLastError()), uint(ERROR_INVALID_PARAMETER));
    }

    // The QDateTime cells carry just a date and a clock time; localToUtc reads them as local time
    // of the row's zone. Berlin appears twice because 8:30 is 7:30 UTC in winter and 6:30 in
    // summer.
    void localToUtc_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("local");
        QTest::newRow("Shanghai") << QByteArray("Asia/Shanghai") << QDateTime(QDate(2021, 7, 1), QTime(12, 0));
        QTest::newRow("Berlin winter") << QByteArray("Europe/Berlin") << QDateTime(QDate(2021, 1, 15), QTime(8, 30));
        QTest::newRow("Berlin summer") << QByteArray("Europe/Berlin") << QDateTime(QDate(2021, 7, 15), QTime(8, 30));
        QTest::newRow("New York summer") << QByteArray("America/New_York")
                                         << QDateTime(QDate(1999, 6, 1), QTime(23, 59, 58));
        QTest::newRow("UTC") << QByteArray("UTC") << QDateTime(QDate(2010, 3, 28), QTime(2, 30));
    }

    void localToUtc()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, local);
        const QByteArray previous = qgetenv("TZ");
        qputenv("TZ", zone);
        // Makes the C library take up the zone just put into the environment.
        tzset();
        SYSTEMTIME s {};
        s.wYear = WORD(local.date().year());
        s.wMonth = WORD(local.date().month());
        s.wDay = WORD(local.date().day());
        s.wHour = WORD(local.time().hour());
        s.wMinute = WORD(local.time().minute());
        s.wSecond = WORD(local.time().second());
        FILETIME l {}, u {};
        QVERIFY(SystemTimeToFileTime(&s, &l));
        QVERIFY(LocalFileTimeToFileTime(&l, &u));
        // Qt works out the expected value from the same clock time, so this has to come while TZ
        // still names the row's zone.
        const qint64 expected = QDateTime(local.date(), local.time(), Qt::LocalTime).toSecsSinceEpoch();
        // Put back before the comparison, because a failing QCOMPARE returns at once and would
        // leave the zone set for the tests that follow.
        qputenv("TZ", previous);
        tzset();
        QCOMPARE(ToUnix(u), expected);
    }

    void utf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // U+FFFD stands for bytes that are not valid UTF-8. The rows fix how many come out: one
        // for a sequence cut short, otherwise one for each byte that cannot belong to a valid
        // sequence.
        const QChar r(0xFFFD);
        QTest::newRow("ASCII") << QByteArray("abc") << "abc";
        QTest::newRow("CJK") << QByteArray("\xe5\xae\x89\xe8\xa3\x85") << QString::fromUtf8("安装");
        // Four bytes become a surrogate pair, so two UTF-16 units are expected.
        QTest::newRow("astral") << QByteArray("\xf0\x9f\x98\x80") << QString::fromUtf8("\xf0\x9f\x98\x80");
        QTest::newRow("stray continuation") << QByteArray("a\x80z") << QString("a") + r + "z";
        QTest::newRow("CP437 byte") << QByteArray("\x82") << QString(r);
        QTest::newRow("truncated sequence") << QByteArray("\xe5\xae") << QString(r);
        // The literal is split because a hex escape takes all hex digits after it: the letter a
        // would become part of the escape.
        QTest::newRow("truncated then ASCII") << QByteArray("\xe5\xae"
                                                            "a")
                                              << QString(r) + "a";
        // 0xC0 cannot begin a valid sequence and 0xAF cannot stand alone, so two replacements come
        // out and never a slash.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QString(r) + r;
        // After 0xE0 the next byte must be at least 0xA0, so 0x80 does not continue it and the
        // three bytes are replaced singly. The surrogate and the value above U+10FFFF fail at
        // their second byte in the same way.
        QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << QString(r) + r + r;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QString(r) + r + r;
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QString(r) + r + r + r;
        QTest::newRow("0xFF") << QByteArray("\xff\xfe") << QString(r) + r;
    }

    void utf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // UTF-8 never gives more UTF-16 units than it has bytes, so 64 are ample. Utf8ToWide below
        // is given no target size and relies on that.
        WCHAR out[64];
        // A null target of size 0 asks for the number of units needed and writes nothing.
        const int needed = MultiByteToWideChar(CP_UTF8, 0, bytes.constData(), bytes.size(), nullptr, 0);
        QCOMPARE(needed, text.size());
        const int units = MultiByteToWideChar(CP_UTF8, 0, bytes.constData(), bytes.size(), out, 64);
        QCOMPARE(units, text.size());
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(out), units), text);
        // Too small a target.
        if (text.size() > 1) {
            QCOMPARE(MultiByteToWideChar(CP_UTF8, 0, bytes.constData(), bytes.size(), out, 1), 0);
            QCOMPARE(uint(GetLastError()), uint(ERROR_INSUFFICIENT_BUFFER));
        }
        // With the NUL.
        QCOMPARE(MultiByteToWideChar(CP_UTF8, 0, bytes.constData(), -1, out, 64), text.size() + 1);
        // With length -1 the input runs up to and including its NUL, which is converted and
        // counted; QByteArray supplies it.
        QCOMPARE(int(out[text.size()]), 0);
        // The platform's own conversion decodes alike.
        const size_t converted = Utf8ToWide(bytes.constData(), size_t(bytes.size()), out);
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(out), int(converted)), text);
    }

    void wideToUtf8_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("wellFormed");
        // U+FFFD in UTF-8, expected in place of each surrogate without a partner.
        const QByteArray r("\xef\xbf\xbd");
        QTest::newRow("ASCII and CJK") << QString::fromUtf8("a安装") << QByteArray("a\xe5\xae\x89\xe8\xa3\x85") << true;
        QTest::newRow("pair") << QString::fromUtf8("\xf0\x9f\x98\x80") << QByteArray("\xf0\x9f\x98\x80") << true;
        QTest::newRow("lone high surrogate") << QString("a") + QChar(0xD800) + "b"
                                             << "a" + r + "b" << false;
        QTest::newRow("lone low surrogate") << QString(QChar(0xDC00)) << r << false;
        QTest::newRow("high at the end") << QString("a") + QChar(0xDBFF) << "a" + r << false;
        // The second high surrogate does not complete the first, and it must not be swallowed with
        // it either: two replacements.
        QTest::newRow("two highs") << QString(QChar(0xD800)) + QChar(0xD800) << r + r << false;
        QTest::newRow("empty") << QString() << QByteArray() << true;
    }

    void wideToUtf8()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, wellFormed);
        // One UTF-16 unit gives at most three bytes. WideToUtf8 gets no target size, so the array
        // has to hold the longest row.
        char out[64];
        // Starts as the opposite of the expected value, so the function has to set it for good and
        // for bad text.
        bool ok = !wellFormed;
        const size_t written = WideToUtf8(reinterpret_cast<const WCHAR *>(text.utf16()), size_t(text.size()), out, &ok);
        QCOMPARE(QByteArray(out, int(written)), bytes);
        QCOMPARE(ok, wellFormed);
    }

    void formatPath()
    {
        WCHAR buffer[MAX_PATH];
        // The three parts are joined as they are: no separator is added and the mixed slashes
        // stay.
        QVERIFY(FormatPath3W(buffer, MAX_PATH, PTEXT("C:\\App\\"), PTEXT("bin/"), PTEXT("a.dll")));
        QCOMPARE(FromW(buffer), QString("C:\\App\\bin/a.dll"));
        // 200 and 59 units make 259, which with the NUL fill the 260 of MAX_PATH exactly.
        const QString a(200, 'a'), b(59, 'b');
        QVERIFY(FormatPath3W(buffer, MAX_PATH, W(a), W(b), PTEXT("")));
        QCOMPARE(FromW(buffer).size(), 259);
        // One more unit and the NUL would not fit: refused, nothing past the buffer written.
        WCHAR guarded[MAX_PATH + 4];
        for (WCHAR &c : guarded)
            c = 'G';
        QVERIFY(!FormatPath3W(guarded, MAX_PATH, W(a), W(b), PTEXT("c")));
        // A refused path leaves an empty string, not a shortened path that would name another
        // file.
        QCOMPARE(int(guarded[0]), 0);
        // The first unit past the size given must still hold its mark.
        QCOMPARE(int(guarded[MAX_PATH]), int('G'));
    }
};

QTEST_APPLESS_MAIN(tst_WinFile)
#include "tst_winfile.moc"
