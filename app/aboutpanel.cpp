#include "aboutpanel.h"

#include "applicationresources.h"
#include "externalcomponentslicensedialog.h"
#include "ui_aboutpanel.h"

#include "src/widgets.h"

#include <QPixmap>

AboutPanel::AboutPanel(QWidget* parent) : QDialog(parent), ui(new Ui::AboutPanel)
{
    initApplicationResources();
    ui->setupUi(this);

    // A title bar with only a close button. The window type is kept, so that a box given a parent
    // stays a dialog window instead of turning into a child widget painted inside that parent.
    const Qt::WindowFlags hints = Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
    setWindowFlags((windowFlags() & Qt::WindowType_Mask) | hints);

    const QPixmap logo(QStringLiteral(":/images/Plenwood_512x512.png"));
    ui->labelLogo->setPixmap(logo.scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    applicationFont = ui->labelApplication->font();
    applicationFont.setWeight(QFont::Bold);
    applicationFont.setPointSize(16);
    ui->labelApplication->setFont(applicationFont);

    ui->labelVersion->setText(tr("Version ") + QString::fromLatin1(Plenwood::kVersion));
}

AboutPanel::~AboutPanel()
{
    delete ui;
}

void AboutPanel::slotShowExternalComponentLicenses()
{
    if (licenseDialog == nullptr)
        licenseDialog = new ExternalComponentsLicenseDialog(this);
    licenseDialog->show();
    // Shown again while it is open behind other windows: bring it forward.
    licenseDialog->raise();
    licenseDialog->activateWindow();
}
