#pragma once

// Package signatures: an Ed25519ph (RFC 8032, SHA-512 prehash, empty context) signature that
// travels inside the zip package as its archive comment.
//
// The comment is one ASCII line, the signature block, in one of two forms:
//
//     HVSIG1 ed25519ph key=<16 hex digits> sig=<128 hex digits>
//     HVSIG2 ed25519ph key=<16 hex digits> ver=<version> sig=<128 hex digits>
//
// "key" is the first 8 bytes of the signer's public key, "sig" the 64-byte signature, both in
// lower-case hex; "ver" is the client version the package holds (digits and dots, "1.0.25").
// HVSIG1 signs every byte of the file in front of the end record's comment-length field (the
// whole archive and its end record up to the comment); HVSIG2 signs every byte of the file in
// front of the signature's digits, so the comment length, the key id and the version are signed
// too. Either way the signed bytes are a prefix of the file, and a signed package ends with its
// end record, the comment length and the block, and nothing else.
// docs/package-signature.md describes the format in full.

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace PackageSignature {

constexpr int PublicKeySize = 32; // crypto_sign_PUBLICKEYBYTES
constexpr int SecretKeySize = 64; // crypto_sign_SECRETKEYBYTES: seed + public key
constexpr int SeedSize = 32; // crypto_sign_SEEDBYTES
constexpr int SignatureSize = 64; // crypto_sign_BYTES
constexpr int KeyIdSize = 8;
// The size of an HVSIG1 block; an HVSIG2 block is VersionedBlockSize plus its version's length.
constexpr int SignatureBlockSize = 170;
constexpr int VersionedBlockSize = 175;
constexpr int MaxVersionSize = 32;

enum class Verdict {
    Valid, // signed by the trusted key, no byte changed
    Unreadable, // the file cannot be opened or read
    NotAnArchive, // no zip end record near the end of the file at all
    NotSigned, // an archive, but its comment is no signature block, or bytes follow it
    WrongKey, // a well-formed block made with another key
    BadSignature, // the signature does not match the file's bytes
};

// The block's first bytes, by its form.
inline constexpr char BlockMagic[] = "HVSIG1 ed25519ph key=";
inline constexpr char VersionedBlockMagic[] = "HVSIG2 ed25519ph key=";

// The size of the block that carries `version`: HVSIG1 without one, HVSIG2 with one.
int BlockSize(const QString &version);

// A signature block as it ends a package, read without checking its signature.
struct Block
{
    int size = 0; // of the archive comment
    QByteArray keyId; // KeyIdSize bytes
    QString version; // empty for an HVSIG1 block
    QByteArray signature; // SignatureSize bytes
};

enum class BlockForm {
    None, // no end record whose comment is a block of either form ends `tail`
    Malformed, // such an end record, but its block breaks the format
    WellFormed,
};

// Reads the block at the end of `tail`, the last bytes of a package (all of it, or at least its
// end record and the longest block, 229 bytes); the block lies at a fixed place, so nothing is
// searched. `*block` is set when the block is well-formed.
BlockForm ReadBlock(const QByteArray &tail, Block *block);

// A short English description of a verdict, for traces and tool output.
const char *VerdictText(Verdict verdict);

// Decodes a public key written as 64 hex digits (surrounding white space allowed).
// Returns the 32 key bytes, or an empty array when the text is no such key.
QByteArray PublicKeyFromHex(const QByteArray &hex);

// The key id of a public key: its first KeyIdSize bytes in lower-case hex.
QByteArray KeyId(const QByteArray &publicKey);

// Checks a package from its bytes as they go by, in one pass, for a caller that writes them
// somewhere as they arrive: the prehash takes each byte when it comes, except the last ones,
// where the end record and its comment may lie; those are held back until Finish, when the
// total length tells where the signed range ends. Holds at most the longest end record and
// comment plus one piece, whatever the package size. Pieces of any size, in order.
class PackageVerifier final
{
public:
    PackageVerifier();
    ~PackageVerifier();
    Q_DISABLE_COPY(PackageVerifier)

    // The next `size` bytes of the package.
    void Add(const char *data, qint64 size);
    // The number of bytes added so far.
    qint64 Size() const { return m_size; }
    // The verdict on all bytes added, against `publicKey` (32 bytes); never Unreadable. Call once,
    // after the last Add. On Valid, `*version` (when given) receives the signed version, empty
    // for an HVSIG1 block.
    Verdict Finish(const QByteArray &publicKey, QString *version = nullptr);
    // The same against the key among `publicKeys` whose id the block names: any of them is trusted.
    Verdict Finish(const QList<QByteArray> &publicKeys, QString *version = nullptr);

private:
    struct State;
    std::unique_ptr<State> m_state;
    QByteArray m_held; // the last bytes added, not yet in the prehash
    qint64 m_size = 0;
};

// Checks the package at `path` against `publicKey` (32 bytes), reading the file once in chunks,
// never holding it whole. Any byte changed in the signed range, a comment that is not exactly
// one signature block, or bytes after the block give a verdict other than Valid. `*version` as
// for PackageVerifier::Finish.
Verdict VerifyPackage(const QString &path, const QByteArray &publicKey, QString *version = nullptr);
// The same against any of `publicKeys`.
Verdict VerifyPackage(const QString &path, const QList<QByteArray> &publicKeys, QString *version = nullptr);

// The version that the signature block at the end of the file at `path` names, without checking
// the signature (for tools that look at what a web root serves); empty when it names none.
QString SignedVersion(const QString &path);

// Signs the zip archive at `path` in place with `secretKey` (64 bytes): the archive comment is
// replaced by the signature block and the end record's comment length fixed. The file must end
// with its end record and comment (the usual zip layout). Without `version` the block is an
// HVSIG1 block; with one (IsValidVersion) it is an HVSIG2 block that signs the version too.
// Returns false with `*error` set otherwise.
bool SignPackage(const QString &path, const QByteArray &secretKey, QString *error, const QString &version = QString());

// A version as a package carries it: 1 to MaxVersionSize characters, numbers of decimal digits
// separated by single dots ("1.0.25"; not "", "1.", ".1", "1..2", "v1").
bool IsValidVersion(const QString &version);

// Compares two valid versions number by number, each as a number however many digits it has;
// a missing number counts as 0 ("1.0" equals "1.0.0", "1.10" is above "1.9").
// Negative, 0 or positive as `a` is below, equal to or above `b`.
int CompareVersions(const QString &a, const QString &b);

// Makes a new key pair from the system's random source.
void GenerateKeyPair(QByteArray *publicKey, QByteArray *secretKey);

// Secret key files (package/keyfile.h) hold the 32-byte seed; reading derives the full 64-byte
// secret key from it. Reading takes a file that others may read; the tools use KeyFile::Read.
bool ReadSecretKeyFile(const QString &path, QByteArray *secretKey, QString *error);
bool WriteSecretKeyFile(const QString &path, const QByteArray &secretKey, const QByteArray &comment, QString *error);

// The public half of a 64-byte secret key.
QByteArray PublicKeyOf(const QByteArray &secretKey);

} // namespace PackageSignature
