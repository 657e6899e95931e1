// The application's update checker: starts the update layer when constructed and stops it when
// destroyed, checks on request with the layer's own window, and offers the layer's automatic-check
// settings as properties.
#ifndef PLENWOOD_DODAVA_H
#define PLENWOOD_DODAVA_H

#include <QObject>
#include <QString>

namespace VeskDodaVa {

class DodaVa : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automatic READ automatic WRITE setAutomatic)
    Q_PROPERTY(int interval READ interval WRITE setInterval)

public:
    // Empty texts leave the layer's own feed address and program details in use; the details are
    // passed only when the company name is given.
    DodaVa(QObject* parent, const QString& appcastUrl, const QString& companyName, const QString& appName,
           const QString& version);
    ~DodaVa() override;

    // Checks now and shows the outcome; returns at once. The flag is accepted and not used.
    Q_INVOKABLE void checkNow(bool silent = false);

    bool automatic() const;
    void setAutomatic(bool automatic);

    // Seconds between automatic checks.
    int interval() const;
    void setInterval(int seconds);
};

} // namespace VeskDodaVa

#endif
