#include "package/packagesignature.h"

#include <cstring>

#include <sodium.h>

#include <QFile>
#include <QStringList>

#include "package/endrecord.h"
#include "package/keyfile.h"

namespace PackageSignature {

namespace {

constexpr int EndRecordSize = EndRecord::Size;
constexpr int CommentLengthOffset = EndRecord::CommentLengthOffset;
constexpr qint64 MaxCommentSize = EndRecord::MaxCommentSize;
constexpr qint64 ChunkSize = 64 * 1024;

const char VersionLabel[] = " ver=";
const char SigLabel[] = " sig=";
constexpr int MagicSize = sizeof(BlockMagic) - 1;
constexpr int VersionLabelSize = sizeof(VersionLabel) - 1;
constexpr int SigLabelSize = sizeof(SigLabel) - 1;
constexpr int SignatureHexSize = 2 * SignatureSize;
static_assert(sizeof(VersionedBlockMagic) - 1 == MagicSize, "");
static_assert(MagicSize + 2 * KeyIdSize + SigLabelSize + SignatureHexSize == SignatureBlockSize,
              "the block layout and its size disagree");
static_assert(MagicSize + 2 * KeyIdSize + VersionLabelSize + SigLabelSize + SignatureHexSize == VersionedBlockSize,
              "the versioned block layout and its size disagree");

static_assert(crypto_sign_PUBLICKEYBYTES == PublicKeySize, "");
static_assert(crypto_sign_SECRETKEYBYTES == SecretKeySize, "");
static_assert(crypto_sign_SEEDBYTES == SeedSize, "");
static_assert(crypto_sign_BYTES == SignatureSize, "");

bool Initialise()
{
    // Safe to call from any thread and as often as wanted; 1 means "already done".
    return sodium_init() >= 0;
}

// Decodes exactly `size` bytes from 2 * size lower-case hex digits.
bool DecodeLowerHex(const char *hex, int size, unsigned char *out)
{
    for (int i = 0; i < 2 * size; ++i) {
        const char c = hex[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    size_t written = 0;
    return sodium_hex2bin(out, static_cast<size_t>(size), hex, static_cast<size_t>(2 * size), nullptr, &written,
                          nullptr)
        == 0
        && written == static_cast<size_t>(size);
}

QByteArray ToHex(const unsigned char *data, int size)
{
    QByteArray hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), static_cast<size_t>(hex.size()), data, static_cast<size_t>(size));
    hex.chop(1);
    return hex;
}

// Feeds bytes [0, length) of `file` into the prehash state. False when a read comes up short.
bool HashPrefix(QFile &file, qint64 length, crypto_sign_state *state)
{
    if (!file.seek(0))
        return false;
    QByteArray buffer(static_cast<int>(ChunkSize), Qt::Uninitialized);
    qint64 left = length;
    while (left > 0) {
        const qint64 want = qMin(left, ChunkSize);
        const qint64 got = file.read(buffer.data(), want);
        if (got != want)
            return false;
        crypto_sign_update(state, reinterpret_cast<const unsigned char *>(buffer.constData()),
                           static_cast<unsigned long long>(got));
        left -= got;
    }
    return true;
}

// The tail of the file where an end record may lie: at most the record and the longest comment.
bool ReadTail(QFile &file, QByteArray *tail, qint64 *tailStart)
{
    const qint64 size = file.size();
    const qint64 length = qMin(size, EndRecordSize + MaxCommentSize);
    *tailStart = size - length;
    if (!file.seek(*tailStart))
        return false;
    *tail = file.read(length);
    return tail->size() == length;
}

bool ContainsEndRecordSignature(const QByteArray &tail)
{
    for (int i = tail.size() - EndRecordSize; i >= 0; --i) {
        if (EndRecord::IsAt(tail.constData() + i))
            return true;
    }
    return false;
}

// What the last bytes of a file say about its signature block.
struct TailBlock
{
    // Valid: a well-formed block that names the key; NotAnArchive: no end record with a
    // block of either form ends the file (the caller tells NotSigned from NotAnArchive);
    // NotSigned, WrongKey as for a package.
    Verdict verdict = Verdict::NotAnArchive;
    qint64 signedLength = 0; // the signed message is bytes [0, signedLength) of the file
    Block block;
};

// An end record at `p` whose comment is `blockSize` bytes and starts with `magic`.
bool IsBlockStart(const char *p, int blockSize, const char *magic)
{
    return EndRecord::IsAt(p) && EndRecord::Le16(p + CommentLengthOffset) == static_cast<unsigned>(blockSize)
        && std::memcmp(p + EndRecordSize, magic, MagicSize) == 0;
}

// Reads the block of a file of `fileSize` bytes from `tail`, its last bytes, against `publicKey`.
TailBlock ParseTail(const QByteArray &tail, qint64 fileSize, const QByteArray &publicKey)
{
    TailBlock result;
    const BlockForm form = ReadBlock(tail, &result.block);
    if (form == BlockForm::None)
        return result;
    result.verdict = Verdict::NotSigned;
    if (form != BlockForm::WellFormed)
        return result;
    // HVSIG1 signs the file in front of the comment length, HVSIG2 in front of the signature's digits.
    result.signedLength = result.block.version.isEmpty() ? fileSize - result.block.size - 2
                                                         : fileSize - SignatureHexSize;
    if (publicKey.size() != PublicKeySize || result.block.keyId != publicKey.left(KeyIdSize)) {
        result.verdict = Verdict::WrongKey;
        return result;
    }
    result.verdict = Verdict::Valid;
    return result;
}

// The version's numbers without leading zeros, so that two compare by length, then by digits.
QStringList VersionNumbers(const QString &version)
{
    QStringList numbers = version.split(QLatin1Char('.'));
    for (QString &number : numbers) {
        int zeros = 0;
        while (zeros + 1 < number.size() && number.at(zeros) == QLatin1Char('0'))
            ++zeros;
        number.remove(0, zeros);
    }
    return numbers;
}

} // namespace

int BlockSize(const QString &version)
{
    return version.isEmpty() ? SignatureBlockSize : VersionedBlockSize + version.size();
}

BlockForm ReadBlock(const QByteArray &tail, Block *out)
{
    const char *end = tail.constData() + tail.size();
    int blockSize = 0;
    int versionSize = 0;
    if (tail.size() >= EndRecordSize + SignatureBlockSize
        && IsBlockStart(end - EndRecordSize - SignatureBlockSize, SignatureBlockSize, BlockMagic)) {
        blockSize = SignatureBlockSize;
    } else {
        // A version of n characters makes a block of VersionedBlockSize + n bytes. A valid block
        // holds no byte 5, so at most one of the candidates can turn out well-formed below.
        for (int n = 1; n <= MaxVersionSize && blockSize == 0; ++n) {
            const int size = VersionedBlockSize + n;
            if (tail.size() >= EndRecordSize + size
                && IsBlockStart(end - EndRecordSize - size, size, VersionedBlockMagic)) {
                blockSize = size;
                versionSize = n;
            }
        }
    }
    if (blockSize == 0)
        return BlockForm::None;
    const char *block = end - blockSize;

    unsigned char keyId[KeyIdSize];
    unsigned char signature[SignatureSize];
    QString version;
    const char *p = block + MagicSize;
    if (!DecodeLowerHex(p, KeyIdSize, keyId))
        return BlockForm::Malformed;
    p += 2 * KeyIdSize;
    if (versionSize > 0) {
        if (std::memcmp(p, VersionLabel, VersionLabelSize) != 0)
            return BlockForm::Malformed;
        p += VersionLabelSize;
        version = QString::fromLatin1(p, versionSize);
        if (!IsValidVersion(version))
            return BlockForm::Malformed;
        p += versionSize;
    }
    if (std::memcmp(p, SigLabel, SigLabelSize) != 0 || !DecodeLowerHex(p + SigLabelSize, SignatureSize, signature))
        return BlockForm::Malformed;
    out->size = blockSize;
    out->keyId = QByteArray(reinterpret_cast<const char *>(keyId), KeyIdSize);
    out->version = version;
    out->signature = QByteArray(reinterpret_cast<const char *>(signature), SignatureSize);
    return BlockForm::WellFormed;
}

const char *VerdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Valid:
        return "valid signature";
    case Verdict::Unreadable:
        return "the package cannot be read";
    case Verdict::NotAnArchive:
        return "the package is no zip archive";
    case Verdict::NotSigned:
        return "the package carries no well-formed signature block at its end";
    case Verdict::WrongKey:
        return "the package was signed with another key";
    case Verdict::BadSignature:
        return "the signature does not match the package's contents";
    }
    return "unknown verdict";
}

QByteArray PublicKeyFromHex(const QByteArray &hex)
{
    const QByteArray text = hex.trimmed().toLower();
    QByteArray key(PublicKeySize, '\0');
    if (text.size() != 2 * PublicKeySize
        || !DecodeLowerHex(text.constData(), PublicKeySize, reinterpret_cast<unsigned char *>(key.data())))
        return QByteArray();
    return key;
}

QByteArray KeyId(const QByteArray &publicKey)
{
    return ToHex(reinterpret_cast<const unsigned char *>(publicKey.constData()), qMin(KeyIdSize, publicKey.size()));
}

struct PackageVerifier::State
{
    crypto_sign_state prehash;
};

PackageVerifier::PackageVerifier()
    : m_state(new State)
{
    Initialise();
    crypto_sign_init(&m_state->prehash);
}

PackageVerifier::~PackageVerifier() = default;

void PackageVerifier::Add(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    m_size += size;
    // Everything but the last bytes that may hold an end record and its comment goes into the
    // prehash now: first what was held back, then the front of the new piece.
    const qint64 keep = EndRecordSize + MaxCommentSize;
    const qint64 ready = m_held.size() + size - keep;
    if (ready <= 0) {
        m_held.append(data, static_cast<int>(size));
        return;
    }
    const qint64 fromHeld = qMin<qint64>(ready, m_held.size());
    crypto_sign_update(&m_state->prehash, reinterpret_cast<const unsigned char *>(m_held.constData()),
                       static_cast<unsigned long long>(fromHeld));
    m_held.remove(0, static_cast<int>(fromHeld));
    const qint64 fromData = ready - fromHeld;
    crypto_sign_update(&m_state->prehash, reinterpret_cast<const unsigned char *>(data),
                       static_cast<unsigned long long>(fromData));
    m_held.append(data + fromData, static_cast<int>(size - fromData));
}

Verdict PackageVerifier::Finish(const QByteArray &publicKey, QString *version)
{
    if (!Initialise() || publicKey.size() != PublicKeySize)
        return Verdict::WrongKey;

    // A signed package ends with its end record and the block: both sit at fixed places, so
    // nothing is searched and no byte after the block can go unnoticed. The held bytes are the
    // last min(size, 22 + 65535) bytes of the package.
    const TailBlock block = ParseTail(m_held, m_size, publicKey);
    if (block.verdict == Verdict::NotAnArchive)
        return ContainsEndRecordSignature(m_held) ? Verdict::NotSigned : Verdict::NotAnArchive;
    if (block.verdict != Verdict::Valid)
        return block.verdict;

    const qint64 heldStart = m_size - m_held.size();
    crypto_sign_update(&m_state->prehash, reinterpret_cast<const unsigned char *>(m_held.constData()),
                       static_cast<unsigned long long>(block.signedLength - heldStart));
    if (crypto_sign_final_verify(&m_state->prehash,
                                 reinterpret_cast<const unsigned char *>(block.block.signature.constData()),
                                 reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        return Verdict::BadSignature;
    if (version)
        *version = block.block.version;
    return Verdict::Valid;
}

Verdict PackageVerifier::Finish(const QList<QByteArray> &publicKeys, QString *version)
{
    // The block's key id picks the key; without a match any key gives the verdict (WrongKey).
    for (const QByteArray &key : publicKeys) {
        if (ParseTail(m_held, m_size, key).verdict != Verdict::WrongKey)
            return Finish(key, version);
    }
    return Finish(publicKeys.value(0), version);
}

QString SignedVersion(const QString &path)
{
    QFile file(path);
    QByteArray tail;
    qint64 tailStart = 0;
    if (!file.open(QIODevice::ReadOnly) || !ReadTail(file, &tail, &tailStart))
        return QString();
    // No key matches an empty one: a well-formed block comes back as WrongKey, with its version.
    const TailBlock block = ParseTail(tail, file.size(), QByteArray());
    return block.verdict == Verdict::WrongKey ? block.block.version : QString();
}

Verdict VerifyPackage(const QString &path, const QList<QByteArray> &publicKeys, QString *version)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Verdict::Unreadable;
    PackageVerifier verifier;
    QByteArray buffer(static_cast<int>(ChunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), ChunkSize);
        if (got < 0)
            return Verdict::Unreadable;
        if (got == 0)
            break;
        verifier.Add(buffer.constData(), got);
    }
    return verifier.Finish(publicKeys, version);
}

Verdict VerifyPackage(const QString &path, const QByteArray &publicKey, QString *version)
{
    return VerifyPackage(path, QList<QByteArray> {publicKey}, version);
}

bool SignPackage(const QString &path, const QByteArray &secretKey, QString *error, const QString &version)
{
    if (!Initialise()) {
        *error = QStringLiteral("libsodium cannot be initialised");
        return false;
    }
    if (secretKey.size() != SecretKeySize) {
        *error = QStringLiteral("the secret key must be %1 bytes").arg(SecretKeySize);
        return false;
    }
    if (!version.isEmpty() && !IsValidVersion(version)) {
        *error = QStringLiteral("%1 is no version (numbers separated by dots, at most %2 characters)")
                     .arg(version)
                     .arg(MaxVersionSize);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    QByteArray tail;
    qint64 tailStart = 0;
    if (!ReadTail(file, &tail, &tailStart)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    const qint64 endRecordAt = EndRecord::FindStrict(tail);
    if (endRecordAt < 0) {
        *error = QStringLiteral("%1 is no zip archive, or bytes follow its end record and comment").arg(path);
        return false;
    }
    const qint64 endRecord = tailStart + endRecordAt;

    // The new comment length and the block up to the signature's digits. HVSIG1 signs the file
    // in front of the comment length; HVSIG2 signs these bytes too.
    const QByteArray publicKey = PublicKeyOf(secretKey);
    const int blockSize = BlockSize(version);
    QByteArray newTail;
    newTail.append(char(blockSize & 0xFF)).append(char(blockSize >> 8));
    newTail.append(version.isEmpty() ? BlockMagic : VersionedBlockMagic, MagicSize).append(KeyId(publicKey));
    if (!version.isEmpty())
        newTail.append(VersionLabel, VersionLabelSize).append(version.toLatin1());
    newTail.append(SigLabel, SigLabelSize);

    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashPrefix(file, endRecord + CommentLengthOffset, &state)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!version.isEmpty())
        crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(newTail.constData()),
                           static_cast<unsigned long long>(newTail.size()));
    unsigned char signature[SignatureSize];
    crypto_sign_final_create(&state, signature, nullptr,
                             reinterpret_cast<const unsigned char *>(secretKey.constData()));
    newTail.append(ToHex(signature, SignatureSize));
    Q_ASSERT(newTail.size() == 2 + blockSize);

    if (!file.seek(endRecord + CommentLengthOffset) || file.write(newTail) != newTail.size()
        || !file.resize(endRecord + EndRecordSize + blockSize) || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool IsValidVersion(const QString &version)
{
    if (version.isEmpty() || version.size() > MaxVersionSize)
        return false;
    bool digitBefore = false;
    for (const QChar c : version) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            digitBefore = true;
        } else if (c == QLatin1Char('.') && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

int CompareVersions(const QString &a, const QString &b)
{
    const QStringList left = VersionNumbers(a);
    const QStringList right = VersionNumbers(b);
    const QString zero = QStringLiteral("0");
    for (int i = 0; i < qMax(left.size(), right.size()); ++i) {
        const QString &x = i < left.size() ? left.at(i) : zero;
        const QString &y = i < right.size() ? right.at(i) : zero;
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        const int digits = x.compare(y);
        if (digits != 0)
            return digits < 0 ? -1 : 1;
    }
    return 0;
}

void GenerateKeyPair(QByteArray *publicKey, QByteArray *secretKey)
{
    const bool ready = Initialise();
    Q_ASSERT(ready);
    Q_UNUSED(ready);
    publicKey->resize(PublicKeySize);
    secretKey->resize(SecretKeySize);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey->data()),
                        reinterpret_cast<unsigned char *>(secretKey->data()));
}

QByteArray PublicKeyOf(const QByteArray &secretKey)
{
    if (secretKey.size() != SecretKeySize)
        return QByteArray();
    QByteArray publicKey(PublicKeySize, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char *>(publicKey.data()),
                                 reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return publicKey;
}

bool ReadSecretKeyFile(const QString &path, QByteArray *secretKey, QString *error)
{
    QStringList warnings;
    return KeyFile::Read(path, KeyFile::Kind::Secret, true, secretKey, &warnings, error);
}

bool WriteSecretKeyFile(const QString &path, const QByteArray &secretKey, const QByteArray &comment, QString *error)
{
    return KeyFile::Write(path, KeyFile::Kind::Secret, secretKey, comment, error);
}

} // namespace PackageSignature
