#ifndef PLENWOOD_EXTERNALCOMPONENTSLICENSEDIALOG_H
#define PLENWOOD_EXTERNALCOMPONENTSLICENSEDIALOG_H

#include <QDialog>

namespace Ui {
class ExternalComponentsLicenseDialog;
}

// The licences of the open-source components the program uses, read from the application's resources.
class ExternalComponentsLicenseDialog : public QDialog {
    Q_OBJECT

public:
    explicit ExternalComponentsLicenseDialog(QWidget* parent = nullptr);
    ~ExternalComponentsLicenseDialog() override;

private:
    Ui::ExternalComponentsLicenseDialog* ui;
};

#endif
