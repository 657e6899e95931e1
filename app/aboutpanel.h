#ifndef PLENWOOD_ABOUTPANEL_H
#define PLENWOOD_ABOUTPANEL_H

#include <QDialog>
#include <QFont>

namespace Ui {
class AboutPanel;
}
class ExternalComponentsLicenseDialog;

// The about box: logo, name, version, the maker's notice and a button for the licences page.
class AboutPanel : public QDialog {
    Q_OBJECT

public:
    explicit AboutPanel(QWidget* parent = nullptr);
    ~AboutPanel() override;

public slots:
    // Shows the licence dialog, creating it on first use; it stays a child of this box.
    void slotShowExternalComponentLicenses();

private:
    Ui::AboutPanel* ui;
    QFont applicationFont;
    ExternalComponentsLicenseDialog* licenseDialog = nullptr;
};

#endif
