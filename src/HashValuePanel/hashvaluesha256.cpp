/*
 * Drives the shared digest steps with SHA-256, whose 32 result bytes become 64 hex digits.
 */
#include "HashValuePanel/hashvaluesha256.h"

#include <openssl/evp.h>

static const char* const kSource = "src/HashValuePanel/hashvaluesha256";

HashValueSha256::HashValueSha256(QObject* parent) : HashValue(QStringLiteral("SHA256"), parent) {}

void HashValueSha256::init()
{
    initDigest(EVP_sha256(), kSource, __LINE__);
}

void HashValueSha256::update(const uint8_t* data, uint64_t length)
{
    // Empty pieces and calls after a failed step are dropped in updateDigest.
    updateDigest(data, length, kSource, __LINE__);
}

void HashValueSha256::finish()
{
    finishDigest(kSource, __LINE__);
}
