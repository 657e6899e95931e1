/*
 * Runs the inherited digest steps with MD5; the base class keeps the state and turns the 16 result
 * bytes into 32 hex digits.
 */
#include "HashValuePanel/hashvaluemd5.h"

#include <openssl/evp.h>

static const char* const kSource = "src/HashValuePanel/hashvaluemd5";

HashValueMd5::HashValueMd5(QObject* parent) : HashValue(QStringLiteral("MD5"), parent) {}

void HashValueMd5::init()
{
    initDigest(EVP_md5(), kSource, __LINE__);
}

void HashValueMd5::update(const uint8_t* data, uint64_t length)
{
    updateDigest(data, length, kSource, __LINE__);
}

void HashValueMd5::finish()
{
    finishDigest(kSource, __LINE__);
}
