#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The digest of an item's content: BLAKE2b with a 32-byte output (libsodium's crypto_generichash,
// no key). The item table signs it for each item, and the list of installed files records it for
// what the installer installed, so the two compare byte for byte. The item table's record
// digests are taken the same way over a record's bytes in the package.
class ContentDigest final
{
public:
    static constexpr int Size = 32;
    // The name the installed list gives the algorithm.
    static const char AlgorithmName[];

    ContentDigest();

    void Add(const char *data, qint64 size);
    // The digest of everything added; the object is spent afterwards (assign a new one to reuse it).
    QByteArray Final();

    // The digest of `bytes` (an item's content in memory).
    static QByteArray OfBytes(const QByteArray &bytes);
    // The digest of the file at `path` (an installed file), read in 256 KiB pieces; empty when it
    // cannot be opened or read whole. Links are followed: callers check the path first.
    static QByteArray OfFile(const QString &path);

private:
    // libsodium's crypto_generichash_state, held here so that a digest can be copied and assigned.
    alignas(64) unsigned char m_state[384];
};
