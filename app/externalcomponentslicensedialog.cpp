#include "externalcomponentslicensedialog.h"

#include "applicationresources.h"
#include "ui_externalcomponentslicensedialog.h"

#include <QFile>
#include <QTextStream>

ExternalComponentsLicenseDialog::ExternalComponentsLicenseDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::ExternalComponentsLicenseDialog)
{
    initApplicationResources();
    ui->setupUi(this);

    // Without the page the browser stays empty; the dialog itself still works.
    QFile page(QStringLiteral(":/Licenses.html"));
    if (page.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&page);
        // The page is UTF-8 whatever the user's locale says.
        stream.setCodec("UTF-8");
        ui->textBrowserLicenses->setHtml(stream.readAll());
        page.close();
    }
}

ExternalComponentsLicenseDialog::~ExternalComponentsLicenseDialog()
{
    delete ui;
}
