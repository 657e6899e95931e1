// Digests of a file's bytes as lower-case hexadecimal text: one object per digest kind, fed the data in
// consecutive pieces by a worker task, read once the last piece is in.
#ifndef PLENWOOD_HASHVALUE_H
#define PLENWOOD_HASHVALUE_H

#include <QObject>
#include <QString>

#include <stdint.h>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// The digest kinds, in the order the main window starts their tasks.
enum HASH_VALUE_TYPE {
    HASH_VALUE_TYPE_MD5 = 0,
    HASH_VALUE_TYPE_SHA1 = 1,
    HASH_VALUE_TYPE_SHA256 = 2,
};

// Call order: init, update any number of times, finish, value. init again starts afresh. Failures of the
// digest library are written to the trace; a digest that met one has an empty value.
class HashValue : public QObject {
    Q_OBJECT

public:
    HashValue(QString name, QObject* parent);
    ~HashValue() override;

    // Starts a new digest.
    virtual void init() = 0;
    // Adds the next piece of the data; a length of 0 adds nothing.
    virtual void update(const uint8_t* data, uint64_t length) = 0;
    // Ends the digest and stores its text; the text stays empty when any step since init failed.
    virtual void finish() = 0;

    // The digest as hexadecimal text; empty until finish has run.
    QString value() const { return valueText; }
    // "MD5", "SHA1" or "SHA256".
    QString name() const { return algorithmName; }
    // Whether a step since the last init failed.
    bool failed() const { return stepFailed; }

    // The bytes as lower-case hexadecimal text, two digits each, without separators.
    static QString bytesToHexString(const uint8_t* bytes, uint64_t count);
    // A new digest object of a kind without a parent (the caller owns it); nullptr for any other number.
    static HashValue* create(int type);

protected:
    // The shared work of the subclasses over the library's generic digest interface; `source` and `line`
    // name the subclass's call in the trace.
    void initDigest(const EVP_MD* digest, const char* source, int line);
    void updateDigest(const uint8_t* data, uint64_t length, const char* source, int line);
    void finishDigest(const char* source, int line);

private:
    void reportFailure(const char* source, int line, const char* step);

    QString valueText;
    QString algorithmName;
    EVP_MD_CTX* context = nullptr;
    bool started = false; // init succeeded and finish has not run since
    bool stepFailed = false;
};

#endif
