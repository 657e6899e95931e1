#include "mainwindow.h"

#include "aboutpanel.h"
#include "digramwindow.h"
#include "dotplotwindow.h"
#include "filepath.h"
#include "imagewindow.h"
#include "plenwoodapplication.h"
#include "ui_mainwindow.h"

#include "Helpers/QTarnwickString.h"
#include "Helpers/pooltask.h"
#include "HistogramPanel/HistogramPanel.h"
#include "Preferences/corvinelpreferences.h"
#include "Update/dodava.h"
#include "c/bytestorage.h"
#include "c/byteview.h"
#include "c/error.h"
#include "c/fileutil.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twdatastat.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <initializer_list>

ENGINE_SOURCE("app/mainwindow");

// The type number a failure report uses for the entropy.
static const int kEntropyTask = -1;

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // A closed window lets go of its file and its tasks at once; nothing else refers to it.
    setAttribute(Qt::WA_DeleteOnClose);

    ui->hexView->disableInteraction();
    ui->hexView->setVerticalScrollBar(ui->verticalScrollBar);
    ui->hexViewHeader->setHexEditorCore(ui->hexView->hexEditorCore());
    selectionManager = ui->hexView->selectionManager();

    // The permission boxes stay in the form but are not shown: owner and group names say enough.
    ui->widgetAccessRights->hide();

    connect(ui->hexView->hexEditorCore(), &HexEditorCoreQT::sigSelectionChanged, this,
            &MainWindow::slotSelectionChanged, Qt::DirectConnection);

    const QFont font = CorvinelPreferences::instance(false)->hexEditorFont();
    ui->hexView->applyFont(font);
    ui->hexViewHeader->applyFont(font);
    alignPanelCaptions();
    fitToHexLine(font);

    connect(ui->actionOpen, &QAction::triggered, this, &MainWindow::slotOpenTriggered);
    connect(ui->actionClose, &QAction::triggered, this, &MainWindow::slotCloseTriggered);
    connect(ui->actionAbout, &QAction::triggered, this, &MainWindow::slotAboutTriggered);
    connect(ui->actionUpdateCheck, &QAction::triggered, this, &MainWindow::slotUpdateCheckTriggered);
    for (QLabel* label : {ui->labelMD5, ui->labelSHA1, ui->labelSHA256})
        connect(label, &QLabel::linkActivated, this, &MainWindow::slotHashValueClickedEvent);

    // The tasks emit on pool threads: the window's own signals carry their reports to the GUI thread.
    connect(&hashTask, &HashValueTask::signalHashValueUpdate, this, &MainWindow::signalHashValueUpdate,
            Qt::DirectConnection);
    connect(&hashTask, &HashValueTask::signalHashValueFailed, this, &MainWindow::signalComputationFailed,
            Qt::DirectConnection);
    connect(this, &MainWindow::signalHashValueUpdate, this, &MainWindow::slotUpdateHashValue,
            Qt::QueuedConnection);
    connect(this, &MainWindow::signalEntropyUpdate, this, &MainWindow::slotUpdateEntropy,
            Qt::QueuedConnection);
    connect(this, &MainWindow::signalComputationFailed, this, &MainWindow::slotComputationFailed,
            Qt::QueuedConnection);
}

// The two forms of the File Info group lay out their captions apart; one width for all keeps the values
// of both in one column.
void MainWindow::alignPanelCaptions()
{
    int width = 0;
    QList<QWidget*> captions;
    for (QFormLayout* form : {ui->formLayout, ui->formLayout_2}) {
        for (int row = 0; row < form->rowCount(); row++) {
            if (QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole)) {
                captions.append(item->widget());
                width = std::max(width, item->widget()->sizeHint().width());
            }
        }
    }
    for (QWidget* caption : captions)
        caption->setMinimumWidth(width);
}

// The form's size leaves the hex view only a sliver beside the panels, whose digests are 64 characters
// wide: the window grows until a line of 16 bytes fits, as far as the screen allows.
void MainWindow::fitToHexLine(const QFont& hexFont)
{
    const int hexCharacter = QFontMetrics(hexFont).horizontalAdvance(QLatin1Char('0'));
    // Offset, 16 bytes as hex with their gaps, 16 characters of text, the panes' margins.
    const int hexWidth = hexCharacter * 84 + ui->verticalScrollBar->sizeHint().width() + 48;
    const QFontMetrics labelMetrics(ui->labelSHA256->font());
    const int panelWidth = std::max(ui->verticalLayout->sizeHint().width(),
                                    labelMetrics.horizontalAdvance(QString(64, QLatin1Char('0'))) +
                                        labelMetrics.horizontalAdvance(QStringLiteral("SHA256:")) + 60);
    int wanted = std::max(width(), hexWidth + panelWidth + 40);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        wanted = std::min(wanted, screen->availableGeometry().width() * 9 / 10);
    resize(std::max(wanted, width()), height());
}

MainWindow::~MainWindow()
{
    // The tasks emit through this object: none may outlive it.
    cancelTasks();
    waitForTasks();

    // Closing a tool window unchecks its actions, whose slots still use the interface object: that goes
    // last.
    for (QWidget* window :
         std::initializer_list<QWidget*>{digramWindow, dotPlotWindow, imageWindow, histogramPanel}) {
        if (window != nullptr) {
            window->close();
            delete window;
        }
    }
    delete aboutPanel.data();
    delete ui;
    RC_RELEASE(ByteArrayDestroy, byteArray);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A closed window's digests are of no use; stopping them lets the process end with its last window.
    cancelTasks();
    QMainWindow::closeEvent(event);
}

void MainWindow::cancelTasks()
{
    hashTask.cancel();
    if (entropyTask != nullptr)
        entropyTask->cancel();
}

void MainWindow::waitForTasks()
{
    hashTask.wait();
    if (entropyTask != nullptr)
        entropyTask->wait();
}

QString MainWindow::failureText(int code)
{
    const char* text = nullptr;
    ErrorQueryText(code, &text);
    return QStringLiteral("Computation failed (%1)").arg(QString::fromUtf8(text));
}

bool MainWindow::openFile(const QString& name)
{
    return openPath(FilePath::fromText(name));
}

bool MainWindow::openPath(const QByteArray& path)
{
    if (!openFileInWindow(path.constData()))
        return false;
    fileName = FilePath::display(FilePath::baseName(path));
    filePath = FilePath::display(FilePath::canonical(path));
    setWindowTitle(QStringLiteral("%1 - Plenwood").arg(filePath));
    return true;
}

QString MainWindow::openFailureReason(int code)
{
    switch (code) {
    case RC_EFTYPE:
        return QStringLiteral("Not a regular file");
    case RC_EFBIG:
        return QStringLiteral("The file is too large to read whole (more than %1 MiB)")
            .arg(BYTE_STORAGE_WHOLE_READ_LIMIT >> 20);
    default:
        break;
    }
    const char* text = "<unknown>";
    ErrorQueryText(code, &text);
    const QString reason = QString::fromUtf8(text);
    // A system error's text begins with its symbol ("ENOENT: "), which is for the trace, not the user.
    if (code >= RC_EPERM && code <= RC_ENOPOLICY)
        return reason.section(QStringLiteral(": "), 1);
    return reason;
}

void MainWindow::reportOpenFailure(const QByteArray& path, int code)
{
    const QString reason = openFailureReason(code);
    const QString shown = FilePath::display(path);
    // A path of thousands of characters would stretch the box past the screen and be cut off in the
    // trace: its middle gives way, and the box holds the whole path in its details.
    const int kShownLength = 120;
    QString message = shown;
    if (message.size() > kShownLength)
        message = message.left(kShownLength / 2) + QChar(0x2026) + message.right(kShownLength / 2);
    TraceMessage(nullptr, kEngineSource, __LINE__, "Can't open '%s': %s ('%d')", message.toUtf8().constData(),
                 reason.toUtf8().constData(), code);

    QMessageBox* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Plenwood"),
                        QStringLiteral("Can't open '%1': %2").arg(message, reason), QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    if (message != shown)
        box->setDetailedText(shown);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Shown once the event loop runs, so that at start-up it comes up over the window, not before it.
    QTimer::singleShot(0, box, [box] { box->open(); });
}

void MainWindow::openFiles(const QStringList& names)
{
    for (const QString& name : names) {
        if (name.isEmpty())
            continue;
        // A window shows one file; once it holds an array, even an empty one after a failure, every
        // further file gets a window of its own.
        if (byteArray == nullptr) {
            openFile(name);
            continue;
        }
        if (PlenwoodApplication* application =
                qobject_cast<PlenwoodApplication*>(QCoreApplication::instance())) {
            application->openInNewWindow(name);
        } else {
            MainWindow* window = new MainWindow(nullptr);
            window->openFile(name);
            window->show();
        }
    }
}

bool MainWindow::openFileInWindow(const char* path)
{
    // The file is opened beside the one shown: a file that cannot be opened leaves the window as it was.
    ByteArray* opened = nullptr;
    ByteStorage* storage = nullptr;
    const RC rc = [&]() -> RC {
        RC_TRY(ByteArrayCreate(&opened));
        RC_TRY(ByteStorageCreateFromPath(&storage, path, BYTE_STORAGE_WHOLE_READ_LIMIT));
        RC_TRY(ByteArrayAppend(opened, storage));
        return RC_SUCCESS;
    }();
    // The array keeps its own reference on the storage.
    RC_RELEASE(ByteStorageDestroy, storage);
    if (rc != RC_SUCCESS) {
        RC_RELEASE(ByteArrayDestroy, opened);
        reportOpenFailure(QByteArray(path), rc);
        return false;
    }
    if (byteArray != nullptr) {
        cancelTasks();
        RC_RELEASE(ByteArrayDestroy, byteArray);
    }
    byteArray = opened;

    showFileSizeAndDates(path);
    showAccessRights(path);
    startHashTasks();
    startEntropyTask();
    ui->hexView->setByteArray(byteArray);
    // Tool windows opened on an earlier file follow the new one.
    for (DataVisualizationWindow* window : analysisWindows())
        window->setByteArray(byteArray);
    if (histogramPanel != nullptr)
        histogramPanel->setByteArray(byteArray);
    enableViewActions();
    return true;
}

// "%lld bytes", then KB, MB and GB as far as each is at least 1.
static QString sizeText(uint64_t length)
{
    QString text = QString::asprintf("%lld bytes", static_cast<long long>(length));
    const uint64_t kilobytes = length >> 10;
    if (kilobytes != 0) {
        text += QString::asprintf(" (%lld KB", static_cast<long long>(kilobytes));
        const uint64_t megabytes = kilobytes >> 10;
        if (megabytes != 0) {
            text += QString::asprintf(" / %lld MB", static_cast<long long>(megabytes));
            const uint64_t gigabytes = megabytes >> 10;
            if (gigabytes != 0)
                text += QString::asprintf(" / %lld GB", static_cast<long long>(gigabytes));
        }
        text += QLatin1Char(')');
    }
    return text;
}

static QString dateText(const DATETIME& time)
{
    return QString::asprintf("%04d-%02d-%02d %d:%02d:%02d", time.year, time.month, time.day, time.hour,
                             time.minute, time.second);
}

void MainWindow::showFileSizeAndDates(const char* path)
{
    BYTEARRAYLENGTH length = 0;
    const RC rc = ByteArrayQueryLength(byteArray, &length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    // A long path must not widen the panels at the hex view's cost: the label is cut at the column's edge
    // and its tool tip holds the whole path.
    ui->fileNameLabel->setText(FilePath::display(QByteArray(path)));
    ui->fileNameLabel->setToolTip(ui->fileNameLabel->text());
    ui->fileSizeLabel->setText(sizeText(length));

    TarnString* pathString = nullptr;
    RC status = StringCreateFromUtf8String(&pathString, nullptr, path);
    if (status != RC_SUCCESS) {
        RC_FAIL(status);
        return;
    }
    DATETIME created = {}, modified = {}, accessed = {};
    status = FileQueryTimes(pathString, &created, &modified, &accessed);
    if (status == RC_SUCCESS) {
        ui->labelCreated->setText(dateText(created));
        ui->labelModified->setText(dateText(modified));
        ui->labelLastUsed->setText(dateText(accessed));
    } else {
        RC_FAIL(status);
    }
    RC_RELEASE(StringDestroy, pathString);
}

// The account name, with the id behind it unless it is 0; the id alone for an id without an account.
static QString accountText(const TarnString* name, uint32_t id)
{
    const QString text = QTarnwickString(name);
    if (text.isEmpty())
        return QString::number(id);
    if (id == 0)
        return text;
    return text + QString::asprintf(" (%d)", static_cast<int>(id));
}

void MainWindow::showAccessRights(const char* path)
{
    TarnString* pathString = nullptr;
    RC rc = StringCreateFromUtf8String(&pathString, nullptr, path);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    FILE_PERMISSIONS permissions = {};
    rc = FileQueryPermissions(pathString, &permissions);
    if (rc == RC_SUCCESS) {
        ui->checkBoxOwnerReadRight->setChecked(permissions.ownerRead);
        ui->checkBoxOwnerWriteRight->setChecked(permissions.ownerWrite);
        ui->checkBoxOwnerExecRight->setChecked(permissions.ownerExecute);
        ui->checkBoxGroupReadRight->setChecked(permissions.groupRead);
        ui->checkBoxGroupWriteRight->setChecked(permissions.groupWrite);
        ui->checkBoxGroupExecRight->setChecked(permissions.groupExecute);
        ui->checkBoxOtherReadRight->setChecked(permissions.otherRead);
        ui->checkBoxOtherWriteRight->setChecked(permissions.otherWrite);
        ui->checkBoxOtherExecRight->setChecked(permissions.otherExecute);

        TarnString* ownerName = nullptr;
        TarnString* groupName = nullptr;
        uint32_t ownerId = 0, groupId = 0;
        rc = FileQueryOwner(pathString, &ownerName, &ownerId, &groupName, &groupId);
        if (rc == RC_SUCCESS) {
            ui->labelOwner->setText(accountText(ownerName, ownerId));
            ui->labelGroup->setText(accountText(groupName, groupId));
        } else {
            RC_FAIL(rc);
        }
        RC_RELEASE(StringDestroy, ownerName);
        RC_RELEASE(StringDestroy, groupName);
    } else {
        RC_FAIL(rc);
    }
    RC_RELEASE(StringDestroy, pathString);
}

void MainWindow::enableViewActions()
{
    // Connected once: a second file in the same window must not call each slot twice.
    const Qt::ConnectionType unique = Qt::UniqueConnection;
    connect(ui->actionDigramView, &QAction::toggled, this, &MainWindow::slotShowDigramView, unique);
    connect(ui->actionDigram_Menu, &QAction::toggled, this, &MainWindow::slotShowDigramView, unique);
    connect(ui->actionDotPlot, &QAction::toggled, this, &MainWindow::slotShowDotPlotView, unique);
    connect(ui->actionDotPlot_Menu, &QAction::toggled, this, &MainWindow::slotShowDotPlotView, unique);
    connect(ui->actionHistogram, &QAction::toggled, this, &MainWindow::slotShowHistogram, unique);
    connect(ui->actionHistogram_Menu, &QAction::toggled, this, &MainWindow::slotShowHistogram, unique);
    connect(ui->actionImageView, &QAction::toggled, this, &MainWindow::slotShowImageView, unique);
    connect(ui->actionImageView_Menu, &QAction::toggled, this, &MainWindow::slotShowImageView, unique);
    // The histogram panel keeps only the tool-bar action in step with its visibility; the menu action
    // follows that one, so that neither needs two clicks after the panel was closed.
    connect(ui->actionHistogram, &QAction::toggled, ui->actionHistogram_Menu, &QAction::setChecked, unique);
    connect(ui->actionHistogram_Menu, &QAction::toggled, ui->actionHistogram, &QAction::setChecked, unique);

    for (QAction* action :
         {ui->actionDigramView, ui->actionDigram_Menu, ui->actionDotPlot, ui->actionDotPlot_Menu,
          ui->actionHistogram, ui->actionHistogram_Menu, ui->actionImageView, ui->actionImageView_Menu})
        action->setEnabled(true);
}

void MainWindow::startHashTasks()
{
    hashTask.start(byteArray);
}

// What the entropy task holds between its shares: its view, which keeps a reference on the array whatever
// happens to the window's, and the counts so far.
struct MainWindow::EntropyCount {
    ~EntropyCount() { RC_RELEASE(ByteViewDestroy, view); }

    ByteView* view = nullptr;
    BYTEARRAYLENGTH length = 0;
    uint64_t position = 0;
    uint64_t counters[256] = {};
};

void MainWindow::startEntropyTask()
{
    // Cancels the previous file's task and waits for it.
    entropyTask.reset();

    auto count = std::make_shared<EntropyCount>();
    RC rc = ByteArrayQueryLength(byteArray, &count->length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        emit signalComputationFailed(kEntropyTask, rc);
        return;
    }
    // Nothing to measure: the label keeps its placeholder.
    if (count->length == 0)
        return;
    rc = ByteViewCreate(&count->view, byteArray);
    if (rc != RC_SUCCESS) {
        count->view = nullptr;
        RC_FAIL(rc);
        emit signalComputationFailed(kEntropyTask, rc);
        return;
    }
    entropyTask = std::make_unique<PoolTask>(
        [this, count](const std::atomic<bool>& cancelled) { return computeEntropyTask(*count, cancelled); });
}

bool MainWindow::computeEntropyTask(EntropyCount& count, const std::atomic<bool>& cancelled)
{
    const BYTEARRAYRANGE share = {count.position,
                                  std::min(count.length - count.position, PoolTask::shareSize)};
    RC rc = DataStatAddRangeCounts(count.view, &share, DATASTAT_PIECE_SIZE, count.counters);
    if (rc == RC_SUCCESS) {
        count.position += share.length;
        if (count.position < count.length)
            return true;
    }
    double entropy = 0;
    if (rc == RC_SUCCESS)
        rc = DataStatEntropyOfCounts(count.counters, count.length, &entropy);
    if (cancelled.load())
        return false;
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        emit signalComputationFailed(kEntropyTask, rc);
        return false;
    }
    emit signalEntropyUpdate(entropy);
    return false;
}

void MainWindow::slotUpdateEntropy(double entropy)
{
    ui->entropyLabel->setText(QString::asprintf("%.2f", entropy));
}

// A digest is hexadecimal digits only; progress texts ("Computing...") never are.
static bool isDigestText(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

void MainWindow::slotUpdateHashValue(int type, QString text)
{
    QLabel* labels[] = {ui->labelMD5, ui->labelSHA1, ui->labelSHA256};
    if (type < 0 || type > 2)
        return;
    // Only a finished digest is a link to copy; a progress text is shown as it is.
    if (isDigestText(text))
        labels[type]->setText(QStringLiteral("<a href=\"hash:///%1\">%1</a>").arg(text));
    else
        labels[type]->setText(text);
}

void MainWindow::slotComputationFailed(int type, int code)
{
    QLabel* labels[] = {ui->labelMD5, ui->labelSHA1, ui->labelSHA256};
    if (type == kEntropyTask)
        ui->entropyLabel->setText(failureText(code));
    else if (type >= 0 && type <= 2)
        labels[type]->setText(failureText(code));
}

void MainWindow::slotHashValueClickedEvent(const QString& link)
{
    const QUrl url(link, QUrl::TolerantMode);
    QGuiApplication::clipboard()->setText(url.path(QUrl::FullyDecoded).mid(1), QClipboard::Clipboard);
}

void MainWindow::slotOpenTriggered(bool)
{
    openFiles(QFileDialog::getOpenFileNames(this, tr("Open Files"), QDir::homePath(), tr("All Files (*)")));
}

void MainWindow::slotCloseTriggered(bool)
{
    // The window is deleted on close, which cancels its tasks; the last one closed ends the program.
    close();
}

void MainWindow::slotAboutTriggered(bool)
{
    if (aboutPanel == nullptr) {
        aboutPanel = new AboutPanel(nullptr);
        // An open about box must not keep the program running once the last file window is closed.
        aboutPanel->setAttribute(Qt::WA_QuitOnClose, false);
    }
    aboutPanel->show();
    aboutPanel->raise();
    aboutPanel->activateWindow();
}

void MainWindow::slotUpdateCheckTriggered(bool)
{
    PlenwoodApplication::updateChecker()->checkNow();
}

// Shows an analysis window, creating it on first use, or hides it.
template <typename Window>
static void showToolWindow(bool show, Window*& window, MainWindow* owner, const QString* fileName,
                           ByteArray* byteArray, QAction* toolBarAction, QAction* menuAction)
{
    if (!show) {
        if (window != nullptr)
            window->hide();
        return;
    }
    if (window == nullptr) {
        window = new Window(fileName, owner);
        window->setByteArray(byteArray);
        window->addToggleAction(toolBarAction);
        window->addToggleAction(menuAction);
        window->connectReceiver(owner);
    }
    window->show();
}

void MainWindow::slotShowDigramView(bool show)
{
    showToolWindow(show, digramWindow, this, &fileName, byteArray, ui->actionDigramView,
                   ui->actionDigram_Menu);
}

void MainWindow::slotShowDotPlotView(bool show)
{
    showToolWindow(show, dotPlotWindow, this, &fileName, byteArray, ui->actionDotPlot,
                   ui->actionDotPlot_Menu);
}

void MainWindow::slotShowImageView(bool show)
{
    showToolWindow(show, imageWindow, this, &fileName, byteArray, ui->actionImageView,
                   ui->actionImageView_Menu);
}

void MainWindow::slotShowHistogram(bool show)
{
    if (!show) {
        if (histogramPanel != nullptr)
            histogramPanel->hide();
        return;
    }
    if (histogramPanel == nullptr) {
        histogramPanel = new HistogramPanel(fileName, this);
        histogramPanel->setByteArray(byteArray);
        histogramPanel->setToggleAction(ui->actionHistogram);
    }
    histogramPanel->showPanel();
}

QVector<DataVisualizationWindow*> MainWindow::analysisWindows() const
{
    QVector<DataVisualizationWindow*> windows;
    for (DataVisualizationWindow* window :
         std::initializer_list<DataVisualizationWindow*>{digramWindow, dotPlotWindow, imageWindow})
        if (window != nullptr)
            windows.append(window);
    return windows;
}

void MainWindow::slotSelectionChanged(Selection* selection)
{
    if (selection == nullptr)
        return;
    const BYTEARRAYPOS caret = selection->caret();
    for (DataVisualizationWindow* window : analysisWindows())
        window->setStartPosition(caret);
}

void MainWindow::slotFilePositionChange(BYTEARRAYPOS position)
{
    selectionManager->setCaretPosition(position);
    for (DataVisualizationWindow* window : analysisWindows())
        window->setStartPosition(position);
}
