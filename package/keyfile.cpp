/*
 * Turns key files into usable signing or verifying keys and back. Read takes the bytes through one
 * open handle, Parse settles the kind and decodes the digits, and for a secret key Read then
 * expands the stored seed and applies the permission rule. Write checks the key's length, creates
 * the file (through CreateOwnerOnly for a secret key), and stores the text that Format builds in
 * the shape Parse accepts. Nothing is remembered between calls: results, warnings and errors leave
 * through pointers, which are used without a null check.
 */
#include "package/keyfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QFile>
#include <QRegularExpression>

#include "package/packagesignature.h"

namespace KeyFile {

namespace {

// More than any key file holds; a larger input is no key file.
constexpr qint64 MaxKeyFileSize = 64 * 1024;
// Length of a seed and of a public key alike, so one check in Parse serves both kinds.
constexpr int KeySize = 32;

// Needed in front of QByteArray::fromHex, which skips characters that are no hex digits instead of
// failing, so a typo would give a shorter key. Empty text passes; Parse checks the length first.
bool IsHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Read searches an error for the phrase used here for an empty name in order to put a pipe's path
// in its place, so both sides must take the wording from this function.
QString Described(const QString &name)
{
    return name.isEmpty() ? QStringLiteral("the key read from standard input or a pipe") : name;
}

// The whole of a file, a pipe or standard input, read from where it stands to its end.
bool ReadAll(QFile &file, QByteArray *text, QString *error)
{
    char buffer[4096];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            *error = file.errorString();
            return false;
        }
        if (got == 0)
            return true;
        text->append(buffer, static_cast<int>(got));
        // Checked after each append, so even an endless pipe adds at most one buffer beyond the
        // limit: 65536 + 4096 bytes. Exactly 65536 bytes still pass.
        if (text->size() > MaxKeyFileSize) {
            *error = QStringLiteral("more than %1 bytes: no key file").arg(MaxKeyFileSize);
            return false;
        }
    }
}

// The first word of a kind line that names no kind we know, when it has the form of a kind name
// ("hollyvane-...-v1"); empty otherwise. A key file flattened to one line holds its key on the
// kind line, so nothing else of that line ever goes into a message.
QString KindWord(const QByteArray &line)
{
    QByteArray word = line;
    for (int i = 0; i < word.size(); ++i) {
        if (word.at(i) == ' ' || word.at(i) == '\t' || word.at(i) == '\r') {
            word.truncate(i);
            break;
        }
    }
    // The end anchor and the limit of three digits keep out a key glued to the kind name:
    // "hollyvane-secret-key-v2" matches, the same word followed by 64 hex digits does not.
    static const QRegularExpression kindName(QStringLiteral("^hollyvane(-[a-z]+)+-v[0-9]{1,3}$"));
    const QString text = QString::fromLatin1(word);
    return word.size() <= 40 && kindName.match(text).hasMatch() ? text : QString();
}

// For a descriptor that no QFile has taken over; Write calls it when QFile::open refuses the one
// it was given.
void CloseDescriptor(int fd)
{
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

// Creates `path` for writing, readable and writable by its owner only from its first byte, and
// never over an existing file or link. Returns a descriptor for QFile::open, or -1 with `*error`.
int CreateOwnerOnly(const QString &path, QString *error)
{
#ifdef _WIN32
    // A protected DACL with one entry: the user this process runs as. Nothing is inherited from
    // the folder, so no one else gets in, whatever the folder allows.
    HANDLE token = nullptr;
    DWORD needed = 0;
    QByteArray user;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // The first call passes no buffer and is expected to fail; it only reports the size
        // needed. The second call fills the buffer, and an empty `user` afterwards stands for
        // failure at either step.
        GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        user.resize(static_cast<int>(needed));
        if (needed == 0 || !GetTokenInformation(token, TokenUser, user.data(), needed, &needed))
            user.clear();
        CloseHandle(token);
    }
    if (user.isEmpty()) {
        *error = QStringLiteral("cannot create %1: the user's identity cannot be read (error %2)")
                     .arg(path)
                     .arg(GetLastError());
        return -1;
    }
    // `sid` points into `user`, so that buffer must stay alive and unchanged until the access list
    // has been built.
    PSID sid = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so this sum is slightly
    // more than the one entry needs.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    QByteArray aclBytes(static_cast<int>(aclSize), '\0');
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor;
    // The descriptor stores a pointer to the access list, not a copy: `aclBytes` must outlive the
    // CreateFileW call below.
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)
        || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)
        || !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        *error = QStringLiteral("cannot create %1: no owner-only access list (error %2)").arg(path).arg(GetLastError());
        return -1;
    }
    SECURITY_ATTRIBUTES attributes {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    // CREATE_NEW fails when the name is taken, and FILE_FLAG_OPEN_REPARSE_POINT keeps a link at
    // that name from being followed. The share mode 0 stops any other open for as long as this
    // handle lives.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_WRITE, 0, &attributes,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = QStringLiteral("cannot create %1: %2")
                     .arg(path, GetLastError() == ERROR_FILE_EXISTS ? QStringLiteral("it exists already")
                                                                     : QStringLiteral("error %1").arg(GetLastError()));
        return -1;
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both. On
    // failure the handle is still ours.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        // Close first: with share mode 0 the file cannot be deleted while the handle is open.
        CloseHandle(file);
        DeleteFileW(reinterpret_cast<const wchar_t *>(path.utf16()));
        *error = QStringLiteral("cannot create %1").arg(path);
    }
    return fd;
#else
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT with O_EXCL makes the check for an existing name and the creation one step, and it
    // fails on a symbolic link even if its target is missing. O_CLOEXEC keeps the descriptor out
    // of programs started later.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    // The mode given can only be narrowed (umask, a folder's default ACL); check what was had.
    struct stat status;
    // Any group or other bit refuses the file: 0644 & 077 is 044, while 0600 & 077 is 0. This also
    // catches file systems that do not keep the mode asked for. The file is still empty here, so
    // removing it loses nothing.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) != 0) {
        ::close(fd);
        ::unlink(name.constData());
        *error = QStringLiteral("cannot create %1 readable by its owner only").arg(path);
        return -1;
    }
    return fd;
#endif
}

} // namespace

QString KindName(Kind kind)
{
    return kind == Kind::Secret ? QStringLiteral("secret key") : QStringLiteral("public key");
}

// Settles the kind first, then checks the shape, then compares the kind with `expected`; a damaged
// file of the wrong kind is therefore reported as damaged. `*key` and `*warnings` are touched only
// after all three have passed.
bool Parse(const QByteArray &text, const QString &name, Kind expected, QByteArray *key, QStringList *warnings,
           QString *error)
{
    QList<QByteArray> lines;
    for (const QByteArray &raw : text.split('\n')) {
        // Trimming also drops the '\r' of Windows line ends. Blank and comment lines may stand
        // anywhere, even above the kind line.
        const QByteArray line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith('#'))
            lines << line;
    }

    bool named = false;
    // Stays as it is for text with neither a kind line nor a name, so the kind comparison below
    // cannot fail for such text.
    Kind kind = expected;
    if (!lines.isEmpty() && lines.first().startsWith("hollyvane-")) {
        // The whole line must be equal, so a kind name with anything after it ends in the error
        // branch.
        if (lines.first() == SecretKindLine) {
            kind = Kind::Secret;
        } else if (lines.first() == PublicKindLine) {
            kind = Kind::Public;
        } else {
            // A known kind word with more on its line: the file lost its line breaks.
            const QString word = KindWord(lines.first());
            *error = word.isEmpty() || word == QLatin1String(SecretKindLine) || word == QLatin1String(PublicKindLine)
                ? QStringLiteral("%1 is a key of an unknown kind; expected a %2 (is the file flattened to one line? "
                                 "each of its lines must stay a line of its own)")
                      .arg(Described(name), KindName(expected))
                : QStringLiteral("%1 is a key of an unknown kind (%2); expected a %3")
                      .arg(Described(name), word, KindName(expected));
            return false;
        }
        named = true;
        // Leaves the key as the one line the shape check below expects.
        lines.removeFirst();
    } else if (!name.isEmpty()) {
        // The comparison is case-sensitive: "release.pub" is a public key, "release.PUB" a secret
        // one.
        kind = name.endsWith(QLatin1String(".pub")) ? Kind::Public : Kind::Secret;
    }

    // The count comes first because first() must not be called on an empty list. It also refuses a
    // file with two keys instead of picking one.
    if (lines.size() != 1 || lines.first().size() != 2 * KeySize || !IsHex(lines.first())) {
        *error = QStringLiteral("%1 holds no %2 (a line naming the kind, then one line of %3 hex digits expected)")
                     .arg(Described(name), KindName(expected))
                     .arg(2 * KeySize);
        return false;
    }
    if (kind != expected) {
        *error = kind == Kind::Public
            ? QStringLiteral("%1 is a public key, not a secret key: sign with the secret key file "
                             "(hollyvane-keygen wrote the public key beside it as FILE.pub)")
                  .arg(Described(name))
            : QStringLiteral("%1 is a secret key, not a public key: give its public half, the FILE.pub "
                             "that hollyvane-keygen wrote beside it, and keep the secret key private")
                  .arg(Described(name));
        return false;
    }
    if (!named) {
        const QString how = name.isEmpty() ? QStringLiteral("taken as the %1 asked for").arg(KindName(kind))
            : kind == Kind::Public         ? QStringLiteral("taken as a public key as its name ends in .pub")
                                           : QStringLiteral("taken as a secret key as its name does not end in .pub");
        *warnings << QStringLiteral("%1 is a key file of the older form, without a first line naming its kind: %2; "
                                    "add the line \"%3\" at its top")
                         .arg(Described(name), how,
                              QLatin1String(kind == Kind::Secret ? SecretKindLine : PublicKindLine));
    }
    *key = QByteArray::fromHex(lines.first());
    return true;
}

bool Read(const QString &path, Kind expected, bool allowReadable, QByteArray *key, QStringList *warnings,
          QString *error)
{
    // libsodium must be initialised before its other functions are used; a repeated call returns
    // 1, which is no failure.
    if (sodium_init() < 0) {
        *error = QStringLiteral("libsodium cannot be initialised");
        return false;
    }
    const bool standardInput = path == QLatin1String("-");
    QFile file;
    bool opened = false;
    if (standardInput) {
        // DontCloseHandle leaves the process's standard input open when `file` is closed.
        opened = file.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    } else {
        file.setFileName(path);
        // Unbuffered, so QFile keeps no copy of the key text in a buffer of its own.
        opened = file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    if (!opened) {
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(standardInput ? QStringLiteral("standard input") : path, file.errorString());
        return false;
    }

    // Whether the group or others may read it; pipes and terminals hold nothing that stays.
    bool readableByOthers = false;
    QString mode;
#ifdef Q_OS_UNIX
    struct stat status;
    // Asks the open handle, not the path, so the mode belongs to the very file being read.
    // Standard input redirected from a regular file is checked too. With mode 0640, 0640 & 077 is
    // 040: the file counts as readable by others and `mode` becomes "640".
    if (fstat(file.handle(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0) {
        readableByOthers = true;
        mode = QString::number(status.st_mode & 0777, 8);
    }
#endif

    QByteArray text;
    QString readError;
    const bool read = ReadAll(file, &text, &readError);
    file.close();
    if (!read) {
        *error = QStringLiteral("cannot read %1: %2")
                     .arg(standardInput ? QStringLiteral("standard input") : path, readError);
        sodium_memzero(text.data(), static_cast<size_t>(text.size()));
        return false;
    }
    // A pipe's name (/dev/fd/N) says nothing about the kind.
    const bool pipe = standardInput || file.isSequential();
    QByteArray bytes;
    const bool parsed = Parse(text, pipe ? QString() : path, expected, &bytes, warnings, error);
    // Wiped before the result is looked at, so that success and failure are both covered.
    sodium_memzero(text.data(), static_cast<size_t>(text.size()));
    if (!parsed) {
        // Parse was given no name for a pipe and used the general phrase; the path the user typed
        // says more. For standard input the phrase already fits.
        if (pipe && !standardInput)
            error->replace(Described(QString()), path);
        return false;
    }
    // The permission rule below does not concern a public key, so its mode is ignored.
    if (expected == Kind::Public) {
        *key = bytes;
        return true;
    }

    QByteArray publicKey(KeySize, '\0');
    // libsodium writes through the raw pointer without knowing the buffer's size, so the full 64
    // bytes must be there before the call. The same seed gives the same pair each time, which is
    // why a file needs to store nothing more.
    key->resize(PackageSignature::SecretKeySize);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                             reinterpret_cast<unsigned char *>(key->data()),
                             reinterpret_cast<const unsigned char *>(bytes.constData()));
    sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    // Decided by the derived public key, so a renamed or copied demo key file is still recognised.
    const bool demo = publicKey == QByteArray::fromHex(DemoPublicKeyHex);
    // This has to wait until the key pair exists, because the demo key is exempt and only its
    // public half tells it apart. `*key` is already filled by now, so a refusal wipes and empties
    // it.
    if (readableByOthers && !allowReadable && !demo) {
        sodium_memzero(key->data(), static_cast<size_t>(key->size()));
        key->clear();
        *error = QStringLiteral("%1 is a secret key that others may read (mode %2): make it private with "
                                "chmod 600 %1, or pass --allow-readable-key to use it all the same")
                     .arg(path, mode);
        return false;
    }
    if (readableByOthers && allowReadable && !demo)
        *warnings << QStringLiteral("%1 is a secret key that others may read (mode %2)").arg(path, mode);
    if (demo)
        *warnings << QStringLiteral("%1 is the DEMO key, public in the source tree: never sign a release with it")
                         .arg(pipe ? QStringLiteral("the key") : path);
    return true;
}

QByteArray Format(Kind kind, const QByteArray &key, const QByteArray &comment)
{
    QByteArray text = (kind == Kind::Secret ? SecretKindLine : PublicKindLine);
    text += '\n';
    // Each line gets its own "# ", as Parse would count a bare second line as another key line and
    // refuse the file. Empty lines are dropped.
    for (const QByteArray &line : comment.split('\n')) {
        if (!line.isEmpty())
            text += "# " + line + '\n';
    }
    // A libsodium secret key is the seed followed by the public key, so its first 32 bytes are the
    // seed; a public key is taken whole. Read derives the other half again.
    text += key.left(KeySize).toHex() + '\n';
    return text;
}

bool Write(const QString &path, Kind kind, const QByteArray &key, const QByteArray &comment, QString *error)
{
    const int size = kind == Kind::Secret ? PackageSignature::SecretKeySize : PackageSignature::PublicKeySize;
    // Format would shorten or accept a key of the wrong length without complaint, so it is stopped
    // here, before any file is created. A bare 32-byte seed is refused as well.
    if (key.size() != size) {
        *error = QStringLiteral("the %1 must be %2 bytes").arg(KindName(kind)).arg(size);
        return false;
    }
    QFile file(path);
    // Never replace an existing key by accident; a secret key is its owner's alone from its first byte.
    if (kind == Kind::Secret) {
        const int fd = CreateOwnerOnly(path, error);
        if (fd < 0)
            return false;
        // Once open succeeds, `file` owns the descriptor and closes it on destruction. If it
        // fails, the descriptor is still ours: close it, then remove the empty file.
        if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
            CloseDescriptor(fd);
            QFile::remove(path);
            return false;
        }
    } else if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
        return false;
    }
    QByteArray text = Format(kind, key, comment);
    // QFile buffers writes, so without the flush a full disk could go unnoticed until after
    // success was returned.
    const bool written = file.write(text) == text.size() && file.flush();
    sodium_memzero(text.data(), static_cast<size_t>(text.size()));
    if (!written) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        // Closed before removal because Windows does not delete a file that is open like this; a
        // half-written key file would block the next attempt, as existing files are never
        // replaced.
        file.close();
        QFile::remove(path);
        return false;
    }
    return true;
}

// All or nothing: one bad entry empties the result, and PackageVerifier::Finish answers an empty
// list with WrongKey. Order and duplicates are kept.
QList<QByteArray> PublicKeysFromList(const QByteArray &list)
{
    QList<QByteArray> keys;
    // Splitting yields an empty entry for an empty list or a trailing ";", and that counts as a
    // bad entry. Spaces around an entry and upper-case digits are accepted by PublicKeyFromHex.
    for (const QByteArray &entry : list.split(';')) {
        const QByteArray key = PackageSignature::PublicKeyFromHex(entry);
        if (key.isEmpty())
            return {};
        keys << key;
    }
    return keys;
}

} // namespace KeyFile
