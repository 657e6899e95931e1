// The update layer's own window: shows that a check is running, then its outcome. It is not modal, so
// the program's other windows stay usable while the feed is fetched.
#ifndef PLENWOOD_UPDATEWINDOW_H
#define PLENWOOD_UPDATEWINDOW_H

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class UpdateWindow : public QWidget {
    Q_OBJECT

public:
    explicit UpdateWindow(const QString& applicationName, QWidget* parent = nullptr);

    void showChecking();
    void showUpToDate(const QString& currentVersion);
    void showNewVersion(const QString& newVersion, const QString& currentVersion, const QString& downloadUrl);
    void showFailure(const QString& reason);

signals:
    // The user closed the window; a check still running for it is no longer wanted.
    void signalClosed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showOutcome(const QString& heading, const QString& detail, bool failure);
    void fitHeightToText();
    void slotDownload();

    QString application;
    QString download;
    QLabel* iconLabel;
    QLabel* headingLabel;
    QLabel* detailLabel;
    QProgressBar* progressBar;
    QPushButton* downloadButton;
    QPushButton* closeButton;
};

#endif
