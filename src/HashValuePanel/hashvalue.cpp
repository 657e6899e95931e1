#include "HashValuePanel/hashvalue.h"

#include "HashValuePanel/hashvaluemd5.h"
#include "HashValuePanel/hashvaluesha1.h"
#include "HashValuePanel/hashvaluesha256.h"
#include "c/trace.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

HashValue::HashValue(QString name, QObject* parent)
    : QObject(parent), algorithmName(std::move(name)), context(EVP_MD_CTX_new())
{
}

HashValue::~HashValue()
{
    EVP_MD_CTX_free(context);
}

QString HashValue::bytesToHexString(const uint8_t* bytes, uint64_t count)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    if (bytes == nullptr || count == 0 || count > static_cast<uint64_t>(INT_MAX / 2))
        return text;
    text.resize(static_cast<int>(count * 2));
    QChar* out = text.data();
    for (uint64_t i = 0; i < count; i++) {
        *out++ = QLatin1Char(digits[bytes[i] >> 4]);
        *out++ = QLatin1Char(digits[bytes[i] & 0x0F]);
    }
    return text;
}

HashValue* HashValue::create(int type)
{
    switch (type) {
    case HASH_VALUE_TYPE_MD5:
        return new HashValueMd5(nullptr);
    case HASH_VALUE_TYPE_SHA1:
        return new HashValueSha1(nullptr);
    case HASH_VALUE_TYPE_SHA256:
        return new HashValueSha256(nullptr);
    default:
        return nullptr;
    }
}

void HashValue::reportFailure(const char* source, int line, const char* step)
{
    stepFailed = true;
    // The library's error queue is per thread; leave nothing behind for the pool thread's next task.
    ERR_clear_error();
    TraceMessage(nullptr, source, line, "Error %s %s hash", step, algorithmName.toLatin1().constData());
}

void HashValue::initDigest(const EVP_MD* digest, const char* source, int line)
{
    valueText.clear();
    stepFailed = false;
    started = context != nullptr && EVP_DigestInit_ex(context, digest, nullptr) == 1;
    if (!started)
        reportFailure(source, line, "initializing");
}

void HashValue::updateDigest(const uint8_t* data, uint64_t length, const char* source, int line)
{
    // After a failed step the digest is lost anyway; one trace line says so.
    if (length == 0 || stepFailed)
        return;
    // Feeding a context that was never set up would make the library jump through a null pointer.
    if (!started || data == nullptr || EVP_DigestUpdate(context, data, static_cast<size_t>(length)) != 1)
        reportFailure(source, line, "updating");
}

void HashValue::finishDigest(const char* source, int line)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ended = started && EVP_DigestFinal_ex(context, digest, &size) == 1;
    started = false;
    if (!ended && !stepFailed)
        reportFailure(source, line, "finishing");
    // A digest that missed a piece or its last step is no digest of the data: it shows nothing.
    valueText = stepFailed ? QString() : bytesToHexString(digest, size);
}
