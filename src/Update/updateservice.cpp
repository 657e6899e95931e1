#include "updateservice.h"

#include "appcast.h"
#include "updatelayer.h"
#include "updatewindow.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(updateLog, "src/Update/updateservice")
}

// After any attempt, automatic checks wait at least this long, so that a feed that keeps failing is
// not asked again and again.
static const qint64 kRetryDelay = 3600;
// The timer never sleeps longer than this, so that changed settings are seen within the hour.
static const qint64 kLongestSleep = 3600;
// A feed that neither answers nor fails is given up after this many milliseconds.
static const int kTransferTimeout = 30000;

UpdateService::UpdateService()
{
    wakeUp.setSingleShot(true);
    connect(&wakeUp, &QTimer::timeout, this, &UpdateService::scheduleAutomaticCheck);
}

UpdateService::~UpdateService()
{
    wakeUp.stop();
    if (reply != nullptr) {
        // Cut loose first: aborting emits finished at once, and nothing may be reported any more.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    delete window.data();
}

void UpdateService::showWindow()
{
    if (window.isNull()) {
        window = new UpdateWindow(UpdateLayer::applicationName());
        connect(window.data(), &UpdateWindow::signalClosed, this, &UpdateService::slotWindowClosed);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void UpdateService::checkWithUserInterface()
{
    showWindow();
    window->showChecking();
    if (reply != nullptr) {
        qCDebug(updateLog) << "update layer: the running check will be shown";
        replyForUser = true;
        return;
    }
    startCheck(true);
}

void UpdateService::scheduleAutomaticCheck()
{
    wakeUp.stop();
    if (reply != nullptr)
        return; // looked at again when the check ends
    if (win_sparkle_get_automatic_check_for_updates() != 1)
        return;

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 last = UpdateLayer::lastCheckTime();
    // A last check in the future means the clock was set back; the schedule starts afresh.
    qint64 due = last < 0 || last > now ? now : last + win_sparkle_get_update_check_interval();
    if (lastAttempt >= 0)
        due = std::max(due, lastAttempt + kRetryDelay);
    if (due <= now) {
        qCDebug(updateLog) << "update layer: an automatic check is due";
        startCheck(false);
        return;
    }
    wakeUp.start(static_cast<int>(std::min(due - now, kLongestSleep) * 1000));
}

void UpdateService::startCheck(bool forUser)
{
    lastAttempt = QDateTime::currentSecsSinceEpoch();
    replyForUser = forUser;
    replyTooLarge = false;
    replyCanceled = false;

    const QString address = UpdateLayer::feedAddress();
    const QUrl url(address, QUrl::StrictMode);
    if (!Appcast::isWebAddress(url)) {
        report({Outcome::Failed, QString(), QString(),
                tr("The update address \"%1\" is no web address.").arg(address.left(200))},
               forUser);
        return;
    }

    qCDebug(updateLog) << "update layer: fetching" << url.toString();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(kTransferTimeout);
    request.setHeader(
        QNetworkRequest::UserAgentHeader,
        QStringLiteral("%1/%2").arg(UpdateLayer::applicationName(), UpdateLayer::applicationVersion()));
    reply = network.get(request);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // The whole answer is buffered, so a server that never stops sending is cut off here.
        if (reply != nullptr && (received > Appcast::kMaximumFeedSize || total > Appcast::kMaximumFeedSize)) {
            replyTooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, &UpdateService::slotReplyFinished);
}

void UpdateService::slotWindowClosed()
{
    if (reply != nullptr && replyForUser) {
        qCDebug(updateLog) << "update layer: check canceled";
        replyCanceled = true;
        reply->abort();
    }
}

UpdateService::Outcome UpdateService::outcomeOf(QNetworkReply* finished) const
{
    if (replyTooLarge)
        return {Outcome::Failed, QString(), QString(), tr("The update information is larger than 1 MiB.")};
    if (finished->error() != QNetworkReply::NoError)
        return {Outcome::Failed, QString(), QString(),
                tr("The update information could not be fetched: %1").arg(finished->errorString())};
    // A redirection that was not followed (to a less safe address) ends without an error.
    const QVariant status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        return {
            Outcome::Failed, QString(), QString(),
            tr("The update server answered %1 %2.")
                .arg(status.toInt())
                .arg(finished->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().left(80))};

    const Appcast::Feed feed = Appcast::parse(finished->readAll());
    if (!feed.readable)
        return {Outcome::Failed, QString(), QString(), feed.error};
    UpdateLayer::recordCheckTime(QDateTime::currentSecsSinceEpoch());
    const Appcast::Release* newest = Appcast::newestRelease(feed);
    if (newest == nullptr)
        return {Outcome::Failed, QString(), QString(),
                tr("The update information lists no release for this system.")};
    if (Appcast::compareVersions(newest->version, UpdateLayer::applicationVersion()) > 0)
        return {Outcome::NewVersion, newest->displayVersion, newest->downloadUrl, QString()};
    return {Outcome::UpToDate, QString(), QString(), QString()};
}

void UpdateService::slotReplyFinished()
{
    QNetworkReply* finished = reply;
    reply = nullptr;
    if (finished == nullptr)
        return;
    finished->deleteLater();
    if (replyCanceled) {
        scheduleAutomaticCheck();
        return;
    }
    report(outcomeOf(finished), replyForUser);
}

void UpdateService::report(const Outcome& outcome, bool forUser)
{
    const QString current = UpdateLayer::applicationVersion();
    switch (outcome.kind) {
    case Outcome::NewVersion:
        qCDebug(updateLog) << "update layer: version" << outcome.version << "is available at"
                           << outcome.downloadUrl;
        // Even a quiet check tells the user about a newer version: that is what it is for.
        showWindow();
        window->showNewVersion(outcome.version, current, outcome.downloadUrl);
        break;
    case Outcome::UpToDate:
        qCDebug(updateLog) << "update layer: version" << current << "is up to date";
        if (forUser && !window.isNull())
            window->showUpToDate(current);
        break;
    case Outcome::Failed:
        qCDebug(updateLog) << "update layer: check failed:" << outcome.reason;
        if (forUser && !window.isNull())
            window->showFailure(outcome.reason);
        break;
    }
    scheduleAutomaticCheck();
}
