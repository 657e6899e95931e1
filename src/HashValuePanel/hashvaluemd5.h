/*
 * Fixes the digest kind behind init, update and finish; the context, failure flag and text live in
 * the base class.
 */
#ifndef PLENWOOD_HASHVALUEMD5_H
#define PLENWOOD_HASHVALUEMD5_H

#include "HashValuePanel/hashvalue.h"

// The MD5 digest.
class HashValueMd5 : public HashValue {
    Q_OBJECT

public:
    explicit HashValueMd5(QObject* parent);

    void init() override;
    void update(const uint8_t* data, uint64_t length) override;
    void finish() override;
};

#endif
