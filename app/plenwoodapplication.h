#ifndef PLENWOOD_APPLICATION_H
#define PLENWOOD_APPLICATION_H

#include <QApplication>
#include <QString>

namespace VeskDodaVa {
class DodaVa;
}

// The application object: one main window at start, one more per file the platform asks to open.
class PlenwoodApplication : public QApplication {
    Q_OBJECT

public:
    PlenwoodApplication(int& argc, char** argv);

    // Opens the file in a new main window and shows it.
    bool openInNewWindow(const QString& fileName);

    // The one update checker, made on the first call (which starts the update layer) and destroyed at
    // process exit.
    static VeskDodaVa::DodaVa* updateChecker();

protected:
    bool event(QEvent* event) override;

private:
    QString file;
};

#endif
