/*
 * Builds the update window and fills it with one of four states: a check running, up to date, a
 * newer version, or a failure. The public show methods set or clear the download address before
 * anything else; the three outcomes then share one method, which reads that address to decide
 * whether the download button appears. Both labels render rich text, so names, versions and
 * reasons are escaped before they get there. Each state ends by fitting the window's height to its
 * new text.
 */
#include "updatewindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

// Texts from the feed are shown cut to this many characters, so that a hostile feed cannot stretch
// the window across the screen.
static const int kLongestShownText = 80;

static QString shown(const QString& text)
{
    // Cut first, escaped second: the other way round, the cut could fall inside an escaped
    // character and leave half of it on screen. 80 characters pass unchanged; 81 become 80 and an
    // ellipsis.
    return (text.size() > kLongestShownText ? text.left(kLongestShownText) + QChar(0x2026) : text)
        .toHtmlEscaped();
}

UpdateWindow::UpdateWindow(const QString& applicationName, QWidget* parent)
    : QWidget(parent, Qt::Window), application(applicationName)
{
    setObjectName(QStringLiteral("updateWindow"));
    setWindowTitle(tr("Software Update - %1").arg(application));
    // Qt by default quits when the last visible window without a parent closes; this one must not
    // count, or closing it could end the program.
    setAttribute(Qt::WA_QuitOnClose, false);

    iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("iconLabel"));
    iconLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    headingLabel = new QLabel(this);
    headingLabel->setObjectName(QStringLiteral("headingLabel"));
    QFont headingFont = headingLabel->font();
    headingFont.setBold(true);
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
    headingLabel->setFont(headingFont);
    headingLabel->setWordWrap(true);
    headingLabel->setTextFormat(Qt::RichText); // its texts carry escaped names

    detailLabel = new QLabel(this);
    detailLabel->setObjectName(QStringLiteral("detailLabel"));
    detailLabel->setWordWrap(true);
    detailLabel->setTextFormat(Qt::RichText);
    detailLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    detailLabel->setOpenExternalLinks(true);
    detailLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 0); // busy: the feed's size is not known in advance
    progressBar->setTextVisible(false);

    downloadButton = new QPushButton(tr("Download..."), this);
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    connect(downloadButton, &QPushButton::clicked, this, &UpdateWindow::slotDownload);

    closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    QVBoxLayout* text = new QVBoxLayout;
    text->addWidget(headingLabel);
    text->addWidget(detailLabel, 1);
    text->addWidget(progressBar);

    QHBoxLayout* body = new QHBoxLayout;
    body->addWidget(iconLabel);
    body->addSpacing(12);
    body->addLayout(text, 1);

    QHBoxLayout* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(downloadButton);
    buttons->addWidget(closeButton);

    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 14);
    layout->setSpacing(10);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);

    setMinimumWidth(460);
    // The height of 0 is replaced at once: showChecking fits it to the text, which needs the
    // layout installed and all the widgets made, so it stays last.
    resize(460, 0);
    showChecking();
}

// Also resets a window that showed an earlier outcome. The button now reads Cancel but still just
// closes the window; it is the close signal that lets the service abort the check.
void UpdateWindow::showChecking()
{
    download.clear();
    iconLabel->setPixmap(QApplication::windowIcon().isNull()
                             ? style()->standardIcon(QStyle::SP_BrowserReload).pixmap(48, 48)
                             : QApplication::windowIcon().pixmap(48, 48));
    headingLabel->setText(tr("Checking for updates..."));
    detailLabel->setText(tr("Looking for a newer version of %1.").arg(application.toHtmlEscaped()));
    progressBar->show();
    downloadButton->hide();
    closeButton->setText(tr("Cancel"));
    fitHeightToText();
}

void UpdateWindow::showUpToDate(const QString& currentVersion)
{
    download.clear();
    showOutcome(tr("%1 is up to date.").arg(application.toHtmlEscaped()),
                tr("Version %1 is the newest version available.").arg(shown(currentVersion)), false);
}

void UpdateWindow::showNewVersion(const QString& newVersion, const QString& currentVersion,
                                  const QString& downloadUrl)
{
    download = downloadUrl;
    // This form of arg fills all three places in one pass, so a percent sign and digit inside a
    // version from the feed is not taken for another place.
    QString detail = tr("%1 %2 is available; you have version %3.")
                         .arg(application.toHtmlEscaped(), shown(newVersion), shown(currentVersion));
    if (download.isEmpty()) {
        detail += QStringLiteral("<br>") + tr("The update information gives no download address.");
    } else {
        // The whole address is the link's target; only its shown text is cut.
        detail +=
            QStringLiteral("<br>") +
            tr("Download it from %1")
                .arg(QStringLiteral("<a href=\"%1\">%2</a>").arg(download.toHtmlEscaped(), shown(download)));
    }
    showOutcome(tr("A new version of %1 is available.").arg(application.toHtmlEscaped()), detail, false);
}

void UpdateWindow::showFailure(const QString& reason)
{
    download.clear();
    showOutcome(tr("The update check failed."), reason.toHtmlEscaped(), true);
}

// Heading and detail must arrive as finished rich text. The download address must already belong
// to this outcome: one left from an earlier check would bring up the button beneath a failure.
void UpdateWindow::showOutcome(const QString& heading, const QString& detail, bool failure)
{
    const QStyle::StandardPixmap icon =
        failure ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
    iconLabel->setPixmap(style()->standardIcon(icon).pixmap(48, 48));
    headingLabel->setText(heading);
    detailLabel->setText(detail);
    progressBar->hide();
    downloadButton->setVisible(!download.isEmpty());
    closeButton->setText(tr("Close"));
    fitHeightToText();
}

// Wrapped labels ask for the height of their text at the window's width; adjustSize would measure
// them at a narrower width and leave a gap below shorter texts.
void UpdateWindow::fitHeightToText()
{
    layout()->activate();
    const int width = std::max(this->width(), minimumWidth());
    // A width the user has enlarged is kept: at 600 the text is measured for 600, not for 460. A
    // negative answer means that no height depends on the width, and the size hint is used
    // instead.
    const int height = heightForWidth(width);
    resize(width, height > 0 ? height : sizeHint().height());
}

void UpdateWindow::slotDownload()
{
    if (!download.isEmpty())
        QDesktopServices::openUrl(QUrl(download));
}

// Runs for Cancel, Close and the title bar alike, also after the check has ended, so the receiver
// must work out itself whether anything is left to cancel.
void UpdateWindow::closeEvent(QCloseEvent* event)
{
    emit signalClosed();
    QWidget::closeEvent(event);
}
