/*
 * Hashes bytes from memory or from a file with libsodium's unkeyed generic hash, giving 32-byte
 * digests. The constructor starts the state, Add feeds it as often as needed and Final closes it;
 * OfBytes and OfFile run that whole sequence on a local object.
 */
#include "package/contentdigest.h"

#include <sodium.h>

#include <QFile>

static_assert(sizeof(crypto_generichash_state) <= 384, "the digest state does not fit in m_state");

const char ContentDigest::AlgorithmName[] = "blake2b-256";

namespace {

crypto_generichash_state *State(unsigned char *bytes)
{
    return reinterpret_cast<crypto_generichash_state *>(bytes);
}

} // namespace

ContentDigest::ContentDigest()
{
    // sodium_init picks the fastest BLAKE2b for this processor; the portable one works without it.
    static const bool initialised = sodium_init() >= 0;
    Q_UNUSED(initialised);
    crypto_generichash_init(State(m_state), nullptr, 0, Size);
}

void ContentDigest::Add(const char *data, qint64 size)
{
    crypto_generichash_update(State(m_state), reinterpret_cast<const unsigned char *>(data),
                              static_cast<unsigned long long>(size));
}

QByteArray ContentDigest::Final()
{
    QByteArray digest(Size, '\0');
    crypto_generichash_final(State(m_state), reinterpret_cast<unsigned char *>(digest.data()), Size);
    return digest;
}

QByteArray ContentDigest::OfBytes(const QByteArray &bytes)
{
    ContentDigest digest;
    digest.Add(bytes.constData(), bytes.size());
    return digest.Final();
}

QByteArray ContentDigest::OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    ContentDigest digest;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        // A failed read gives an empty array, not the digest of the part read so far. An empty
        // file differs from that: its first read returns 0, and the digest of no bytes is still 32
        // bytes long.
        if (read < 0)
            return QByteArray();
        if (read == 0)
            break;
        digest.Add(buffer.constData(), read);
    }
    return digest.Final();
}
