// A QString that can hand out the same text as an engine string, made on demand and owned by the bridge.
#ifndef PLENWOOD_SRC_HELPERS_QTARNWICKSTRING_H
#define PLENWOOD_SRC_HELPERS_QTARNWICKSTRING_H

#include <QString>

typedef struct _TarnString TarnString;

class QTarnwickString : public QString {
public:
    // The engine string's UTF-16 text (not kept); none, or a failing query, gives an empty text.
    explicit QTarnwickString(const TarnString* string);
    QTarnwickString(const QString& text);
    // A copy takes the text only: each object owns its own engine string.
    QTarnwickString(const QTarnwickString& other);
    // Replaces the text; an engine string handed out earlier stays valid until the next toTarnString.
    QTarnwickString& operator=(const QTarnwickString& other);
    ~QTarnwickString();

    // The text as a new engine string, owned by this object until the next call or its destruction (the
    // string of the previous call is released); none on failure.
    TarnString* toTarnString();

private:
    void releaseTarnString();

    TarnString* tarnString_ = nullptr;
};

#endif
