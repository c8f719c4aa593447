#pragma once

// Package signatures: an Ed25519ph (RFC 8032, SHA-512 prehash, empty context) signature that
// travels inside the zip package as its archive comment.
//
// The comment is one ASCII line of exactly SignatureBlockSize bytes:
//
//     HVSIG1 ed25519ph key=<16 hex digits> sig=<128 hex digits>
//
// "key" is the first 8 bytes of the signer's public key, "sig" the 64-byte signature, both in
// lower-case hex. The signed message is every byte of the file in front of the end record's
// comment-length field: the whole archive and its end record up to the comment. A signed
// package therefore ends with its end record, the length 170 and the block, and nothing else.
// docs/package-signature.md describes the format in full.

#include <memory>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace PackageSignature {

constexpr int PublicKeySize = 32; // crypto_sign_PUBLICKEYBYTES
constexpr int SecretKeySize = 64; // crypto_sign_SECRETKEYBYTES: seed + public key
constexpr int SeedSize = 32; // crypto_sign_SEEDBYTES
constexpr int SignatureSize = 64; // crypto_sign_BYTES
constexpr int KeyIdSize = 8;
constexpr int SignatureBlockSize = 170;

enum class Verdict {
    Valid, // signed by the trusted key, no byte changed
    Unreadable, // the file cannot be opened or read
    NotAnArchive, // no zip end record near the end of the file at all
    NotSigned, // an archive, but its comment is no signature block, or bytes follow it
    WrongKey, // a well-formed block made with another key
    BadSignature, // the signature does not match the file's bytes
};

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
    // after the last Add.
    Verdict Finish(const QByteArray &publicKey);

private:
    struct State;
    std::unique_ptr<State> m_state;
    QByteArray m_held; // the last bytes added, not yet in the prehash
    qint64 m_size = 0;
};

// Checks the package at `path` against `publicKey` (32 bytes), reading the file once in chunks,
// never holding it whole. Any byte changed in the signed range, a comment that is not exactly
// one signature block, or bytes after the block give a verdict other than Valid.
Verdict VerifyPackage(const QString &path, const QByteArray &publicKey);

// Signs the zip archive at `path` in place with `secretKey` (64 bytes): the archive comment is
// replaced by the signature block and the end record's comment length fixed. The file must end
// with its end record and comment (the usual zip layout). Returns false with `*error` set otherwise.
bool SignPackage(const QString &path, const QByteArray &secretKey, QString *error);

// Makes a new key pair from the system's random source.
void GenerateKeyPair(QByteArray *publicKey, QByteArray *secretKey);

// Secret key files hold the 32-byte seed as 64 hex digits on one line; lines starting with "#"
// are comments. Reading derives the full 64-byte secret key from the seed.
bool ReadSecretKeyFile(const QString &path, QByteArray *secretKey, QString *error);
bool WriteSecretKeyFile(const QString &path, const QByteArray &secretKey, const QByteArray &comment, QString *error);

// The public half of a 64-byte secret key.
QByteArray PublicKeyOf(const QByteArray &secretKey);

} // namespace PackageSignature
