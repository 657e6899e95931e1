// The running half of the update layer: fetches the feed, decides, reports, and keeps the schedule
// of automatic checks. One instance exists between win_sparkle_init and win_sparkle_cleanup; it lives
// on the application's thread.
#ifndef PLENWOOD_UPDATESERVICE_H
#define PLENWOOD_UPDATESERVICE_H

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkReply;
class UpdateWindow;

// What the layer's configuration settles on for a check; defined beside the layer's C functions.
namespace UpdateLayer {
QString feedAddress();
QString applicationName();
QString applicationVersion();
qint64 lastCheckTime(); // -1 when the feed was never read
void recordCheckTime(qint64 secondsSinceEpoch);
} // namespace UpdateLayer

class UpdateService : public QObject {
    Q_OBJECT

public:
    UpdateService();
    ~UpdateService() override;

    // Shows the window at once and checks; joins a check that is already running.
    void checkWithUserInterface();

    // Starts an automatic check when one is due, else sets the timer for the next look.
    void scheduleAutomaticCheck();

private:
    struct Outcome {
        enum Kind { UpToDate, NewVersion, Failed } kind;
        QString version;
        QString downloadUrl;
        QString reason;
    };

    void startCheck(bool forUser);
    void slotReplyFinished();
    void slotWindowClosed();
    Outcome outcomeOf(QNetworkReply* finished) const;
    void report(const Outcome& outcome, bool forUser);
    void showWindow();

    QNetworkAccessManager network;
    QTimer wakeUp;
    QNetworkReply* reply = nullptr; // the check running, owned by the network manager
    bool replyForUser = false;
    bool replyTooLarge = false;
    bool replyCanceled = false;
    qint64 lastAttempt = -1;
    QPointer<UpdateWindow> window; // anyone may delete a top-level window, the layer included
};

#endif
