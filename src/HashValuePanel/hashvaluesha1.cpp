/*
 * Binds the shared digest steps to SHA-1, whose 20 result bytes become 40 hex digits.
 */
#include "HashValuePanel/hashvaluesha1.h"

#include <openssl/evp.h>

static const char* const kSource = "src/HashValuePanel/hashvaluesha1";

HashValueSha1::HashValueSha1(QObject* parent) : HashValue(QStringLiteral("SHA1"), parent) {}

void HashValueSha1::init()
{
    // __LINE__ expands here, so a trace names this call.
    initDigest(EVP_sha1(), kSource, __LINE__);
}

void HashValueSha1::update(const uint8_t* data, uint64_t length)
{
    updateDigest(data, length, kSource, __LINE__);
}

void HashValueSha1::finish()
{
    finishDigest(kSource, __LINE__);
}
