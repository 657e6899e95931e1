/*
 * Plugs SHA-256 into the digest interface, so that callers can hold it as a HashValue and need not
 * know the kind.
 */
#ifndef PLENWOOD_HASHVALUESHA256_H
#define PLENWOOD_HASHVALUESHA256_H

#include "HashValuePanel/hashvalue.h"

// The SHA256 digest.
class HashValueSha256 : public HashValue {
    Q_OBJECT

public:
    explicit HashValueSha256(QObject* parent);

    void init() override;
    void update(const uint8_t* data, uint64_t length) override;
    void finish() override;
};

#endif
