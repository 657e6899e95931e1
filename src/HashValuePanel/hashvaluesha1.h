/*
 * Selects SHA-1 for the base class's call sequence; it adds no state, so init alone is enough to
 * start afresh.
 */
#ifndef PLENWOOD_HASHVALUESHA1_H
#define PLENWOOD_HASHVALUESHA1_H

#include "HashValuePanel/hashvalue.h"

// The SHA1 digest.
class HashValueSha1 : public HashValue {
    Q_OBJECT

public:
    explicit HashValueSha1(QObject* parent);

    void init() override;
    void update(const uint8_t* data, uint64_t length) override;
    void finish() override;
};

#endif
