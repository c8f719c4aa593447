/*
 * Signs zip packages and checks them with libsodium's multi-part Ed25519ph. The signature block is
 * the archive's comment, and the signature covers the bytes ahead of the two-byte comment length,
 * so adding or replacing the block leaves the signed bytes as they were. PackageVerifier hashes a
 * package while it arrives through Add and gives its verdict in Finish; VerifyPackage feeds it
 * from a file, and SignPackage hashes the same range before it writes the block. The key functions
 * keep only the seed in a secret key file and derive the rest from it.
 */
#include "worker/packagesignature.h"

#include <cstring>

#include <sodium.h>

#include <QFile>

namespace PackageSignature {

namespace {

// The end-of-central-directory record: 22 bytes, the last two of which are the comment length.
constexpr int EndRecordSize = 22;
constexpr int CommentLengthOffset = 20;
// The comment length is a 16-bit field, so no comment can be longer than 65535 bytes.
constexpr qint64 MaxCommentSize = 0xFFFF;
constexpr qint64 SignedTailSize = EndRecordSize + SignatureBlockSize;
constexpr qint64 ChunkSize = 64 * 1024;

const char BlockMagic[] = "HVSIG1 ed25519ph key=";
const char SigLabel[] = " sig=";
constexpr int MagicSize = sizeof(BlockMagic) - 1;
constexpr int SigLabelSize = sizeof(SigLabel) - 1;
// Each byte takes two hex digits: with the 21-character magic, the 5-character label and a 64-byte
// signature, the block has 154 characters plus 2 * KeyIdSize.
static_assert(MagicSize + 2 * KeyIdSize + SigLabelSize + 2 * SignatureSize == SignatureBlockSize,
              "the block layout and its size disagree");

// libsodium takes no lengths for keys, seeds and signatures, so buffers sized by our constants are
// only large enough while these match its own.
static_assert(crypto_sign_PUBLICKEYBYTES == PublicKeySize, "");
static_assert(crypto_sign_SECRETKEYBYTES == SecretKeySize, "");
static_assert(crypto_sign_SEEDBYTES == SeedSize, "");
static_assert(crypto_sign_BYTES == SignatureSize, "");

bool Initialise()
{
    // Safe to call from any thread and as often as wanted; 1 means "already done".
    return sodium_init() >= 0;
}

bool IsEndRecordSignature(const char *p)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6;
}

// The casts to unsigned char matter where char is signed: the bytes 9A 00 must give 154, not a
// negative number.
unsigned ReadLe16(const char *p)
{
    return static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8;
}

// Decodes exactly `size` bytes from 2 * size lower-case hex digits.
bool DecodeLowerHex(const char *hex, int size, unsigned char *out)
{
    // sodium_hex2bin accepts upper-case digits too, so they are refused here first; a block then
    // has one valid spelling only.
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
    // sodium_bin2hex also writes a terminating zero, hence one byte more than the digits need;
    // chop takes it off again.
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
    // A file of 100000 bytes gives its last 65557 bytes, starting at 34443; a file shorter than
    // that is read whole, from 0.
    const qint64 length = qMin(size, EndRecordSize + MaxCommentSize);
    *tailStart = size - length;
    if (!file.seek(*tailStart))
        return false;
    *tail = file.read(length);
    return tail->size() == length;
}

// The file offset of the end record whose comment ends exactly at the end of the file,
// searching backwards as zip readers do; -1 when there is none.
qint64 FindStrictEndRecord(const QByteArray &tail, qint64 tailStart)
{
    // In a tail of 100 bytes, a signature at 70 counts only if its length field says 8 (100 - 70 -
    // 22); otherwise the search goes on towards the front. A tail under 22 bytes skips the loop
    // and gives -1.
    for (qint64 i = tail.size() - EndRecordSize; i >= 0; --i) {
        const char *p = tail.constData() + i;
        if (IsEndRecordSignature(p) && ReadLe16(p + CommentLengthOffset) == tail.size() - i - EndRecordSize)
            return tailStart + i;
    }
    return -1;
}

// Looser than FindStrictEndRecord: the comment length is not compared, since the answer only tells
// an archive without a proper block from a file that is no zip at all.
bool ContainsEndRecordSignature(const QByteArray &tail)
{
    for (int i = tail.size() - EndRecordSize; i >= 0; --i) {
        if (IsEndRecordSignature(tail.constData() + i))
            return true;
    }
    return false;
}

} // namespace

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
    // Reached only by a value that is none of the enumerators; without a default label, compilers
    // can warn when a new one has no case.
    return "unknown verdict";
}

// Surrounding white space and upper-case digits are accepted here, unlike in a signature block.
// Anything but exactly 2 * PublicKeySize digits gives an empty array.
QByteArray PublicKeyFromHex(const QByteArray &hex)
{
    const QByteArray text = hex.trimmed().toLower();
    QByteArray key(PublicKeySize, '\0');
    if (text.size() != 2 * PublicKeySize
        || !DecodeLowerHex(text.constData(), PublicKeySize, reinterpret_cast<unsigned char *>(key.data())))
        return QByteArray();
    return key;
}

// The id is simply the start of the public key in hex, which is why Finish can compare it with the
// key's first bytes. A key shorter than KeyIdSize gives a shorter id.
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
    // A constructor cannot return a failure; Finish calls Initialise again and refuses the package
    // if it fails.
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
    // The number of bytes now known to lie ahead of the last 65557. With 65000 held and 1000 new,
    // 443 held bytes are hashed, none of the new ones, and 65557 stay held.
    const qint64 ready = m_held.size() + size - keep;
    if (ready <= 0) {
        m_held.append(data, static_cast<int>(size));
        return;
    }
    // Held bytes come earlier in the package than the new ones and must be hashed first. Only when
    // more is ready than was held, as with a piece of 70000 bytes, does part of the new piece go
    // straight into the prehash.
    const qint64 fromHeld = qMin<qint64>(ready, m_held.size());
    crypto_sign_update(&m_state->prehash, reinterpret_cast<const unsigned char *>(m_held.constData()),
                       static_cast<unsigned long long>(fromHeld));
    m_held.remove(0, static_cast<int>(fromHeld));
    const qint64 fromData = ready - fromHeld;
    crypto_sign_update(&m_state->prehash, reinterpret_cast<const unsigned char *>(data),
                       static_cast<unsigned long long>(fromData));
    m_held.append(data + fromData, static_cast<int>(size - fromData));
}

// Call it once, after the last Add: it feeds the rest into the prehash and finalises it, so the
// state cannot be used again. The checks run from the layout to the key id to the signature, and
// the first that fails decides the verdict.
Verdict PackageVerifier::Finish(const QByteArray &publicKey)
{
    if (!Initialise() || publicKey.size() != PublicKeySize)
        return Verdict::WrongKey;

    // A signed package ends with its end record and the block: both sit at fixed places, so
    // nothing is searched and no byte after the block can go unnoticed. The held bytes are the
    // last min(size, 22 + 65535) bytes of the package.
    const qint64 endRecord = m_held.size() - SignedTailSize;
    const char *tail = m_held.constData() + endRecord;
    // The negative offset is tested first, so a package shorter than record and block is never
    // read at that place.
    if (endRecord < 0 || !IsEndRecordSignature(tail)
        || ReadLe16(tail + CommentLengthOffset) != static_cast<unsigned>(SignatureBlockSize))
        return ContainsEndRecordSignature(m_held) ? Verdict::NotSigned : Verdict::NotAnArchive;

    const char *block = tail + EndRecordSize;
    unsigned char keyId[KeyIdSize];
    unsigned char signature[SignatureSize];
    // The block must match character for character: magic, key id, label, signature. The two
    // decoders also fill keyId and signature for the steps below.
    if (std::memcmp(block, BlockMagic, MagicSize) != 0 || !DecodeLowerHex(block + MagicSize, KeyIdSize, keyId)
        || std::memcmp(block + MagicSize + 2 * KeyIdSize, SigLabel, SigLabelSize) != 0
        || !DecodeLowerHex(block + MagicSize + 2 * KeyIdSize + SigLabelSize, SignatureSize, signature))
        return Verdict::NotSigned;
    // Compared before the signature, so that a package signed with another key is reported as that
    // and not as altered. The id only selects; the proof is the signature check below.
    if (std::memcmp(keyId, publicKey.constData(), KeyIdSize) != 0)
        return Verdict::WrongKey;

    // Add has hashed all that came before the held bytes. This completes the range up to the
    // comment length, the same one SignPackage hashes; length and block stay out, and are checked
    // by the comparisons above.
    crypto_sign_update(&m_state->prehash, reinterpret_cast<const unsigned char *>(m_held.constData()),
                       static_cast<unsigned long long>(endRecord + CommentLengthOffset));
    if (crypto_sign_final_verify(&m_state->prehash, signature,
                                 reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        return Verdict::BadSignature;
    return Verdict::Valid;
}

// Reads in chunks, so a large package is never in memory whole. An unopened file or a failed read
// gives Unreadable; an empty file reaches Finish and gives NotAnArchive.
Verdict VerifyPackage(const QString &path, const QByteArray &publicKey)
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
    return verifier.Finish(publicKey);
}

// Signs in place. An existing archive comment, an earlier signature block included, is replaced,
// so a package can be signed again. Nothing is written until the hash and the signature are
// complete.
bool SignPackage(const QString &path, const QByteArray &secretKey, QString *error)
{
    if (!Initialise()) {
        *error = QStringLiteral("libsodium cannot be initialised");
        return false;
    }
    if (secretKey.size() != SecretKeySize) {
        *error = QStringLiteral("the secret key must be %1 bytes").arg(SecretKeySize);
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
    // The strict search ensures that what gets overwritten and cut off below is the archive's own
    // comment and no other data.
    const qint64 endRecord = FindStrictEndRecord(tail, tailStart);
    if (endRecord < 0) {
        *error = QStringLiteral("%1 is no zip archive, or bytes follow its end record and comment").arg(path);
        return false;
    }

    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashPrefix(file, endRecord + CommentLengthOffset, &state)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    unsigned char signature[SignatureSize];
    crypto_sign_final_create(&state, signature, nullptr,
                             reinterpret_cast<const unsigned char *>(secretKey.constData()));

    const QByteArray publicKey = PublicKeyOf(secretKey);
    QByteArray newTail;
    // The new comment length in little-endian order, low byte first, as ReadLe16 reads it back;
    // the block follows directly.
    newTail.append(char(SignatureBlockSize & 0xFF)).append(char(SignatureBlockSize >> 8));
    newTail.append(BlockMagic, MagicSize)
        .append(KeyId(publicKey))
        .append(SigLabel, SigLabelSize)
        .append(ToHex(signature, SignatureSize));
    Q_ASSERT(newTail.size() == 2 + SignatureBlockSize);

    // Writing starts at the length field, so the signed bytes are untouched. The resize cuts off
    // what is left of a longer old comment; otherwise Finish would not find the record at its
    // fixed distance from the end.
    if (!file.seek(endRecord + CommentLengthOffset) || file.write(newTail) != newTail.size()
        || !file.resize(endRecord + SignedTailSize) || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

void GenerateKeyPair(QByteArray *publicKey, QByteArray *secretKey)
{
    const bool ready = Initialise();
    Q_ASSERT(ready);
    Q_UNUSED(ready);
    // libsodium writes fixed lengths through these pointers, so both arrays need their full size
    // beforehand.
    publicKey->resize(PublicKeySize);
    secretKey->resize(SecretKeySize);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey->data()),
                        reinterpret_cast<unsigned char *>(secretKey->data()));
}

// libsodium's secret key contains the public key, so it is copied out rather than computed. A key
// of the wrong size gives an empty array.
QByteArray PublicKeyOf(const QByteArray &secretKey)
{
    if (secretKey.size() != SecretKeySize)
        return QByteArray();
    QByteArray publicKey(PublicKeySize, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char *>(publicKey.data()),
                                 reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return publicKey;
}

// Blank lines and lines starting with "#" are skipped; exactly one other line, the seed in hex of
// either case, must remain.
bool ReadSecretKeyFile(const QString &path, QByteArray *secretKey, QString *error)
{
    if (!Initialise()) {
        *error = QStringLiteral("libsodium cannot be initialised");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    QByteArray seedHex;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(4096).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // A second line of content makes the file ambiguous: the cleared seed then fails the size
        // check below, and the file is refused.
        if (!seedHex.isEmpty()) {
            seedHex.clear();
            break;
        }
        seedHex = line.toLower();
    }
    unsigned char seed[SeedSize];
    if (seedHex.size() != 2 * SeedSize || !DecodeLowerHex(seedHex.constData(), SeedSize, seed)) {
        *error
            = QStringLiteral("%1 holds no secret key (one line of %2 hex digits expected)").arg(path).arg(2 * SeedSize);
        return false;
    }
    unsigned char publicKey[PublicKeySize];
    secretKey->resize(SecretKeySize);
    // The full secret key is derived from the seed. The separate public key is not needed, as the
    // secret key carries it.
    crypto_sign_seed_keypair(publicKey, reinterpret_cast<unsigned char *>(secretKey->data()), seed);
    // The seed alone is enough to rebuild the key, so both copies are wiped from memory.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(seedHex.data(), static_cast<size_t>(seedHex.size()));
    return true;
}

bool WriteSecretKeyFile(const QString &path, const QByteArray &secretKey, const QByteArray &comment, QString *error)
{
    if (secretKey.size() != SecretKeySize) {
        *error = QStringLiteral("the secret key must be %1 bytes").arg(SecretKeySize);
        return false;
    }
    QFile file(path);
    // Never replace an existing key by accident.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
        return false;
    }
    // Access is narrowed to the owner before the first byte of the key is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray text;
    for (const QByteArray &line : comment.split('\n')) {
        // The "# " in front makes ReadSecretKeyFile skip the line; without it, a comment would
        // count as a second line of content.
        if (!line.isEmpty())
            text += "# " + line + '\n';
    }
    // The first SeedSize bytes of libsodium's secret key are the seed, all that ReadSecretKeyFile
    // needs.
    text += ToHex(reinterpret_cast<const unsigned char *>(secretKey.constData()), SeedSize) + '\n';
    const bool written = file.write(text) == text.size() && file.flush();
    sodium_memzero(text.data(), static_cast<size_t>(text.size()));
    if (!written) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        // The file was created by this call (NewOnly), so removing the partial one cannot destroy
        // an older key.
        file.remove();
        return false;
    }
    return true;
}

} // namespace PackageSignature
