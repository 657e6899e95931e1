/*
 * Tests the about panel, the license dialog it opens, and the images and page built into the
 * application. Every test runs in a fixture that supplies an application object, and finds the
 * widgets it examines by object name, so renaming one in a form breaks the tests here. Panels and
 * dialogs are local to their test, so they are gone before the fixture releases the application
 * object, which widgets need while they live. Several expectations spell out exact sizes, texts
 * and item orders, and have to be changed together with the forms.
 */
#include "aboutpanel.h"
#include "applicationresources.h"
#include "externalcomponentslicensedialog.h"

#include "tests/src/widget_fixture.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A GUI application for the test's widgets, unless another test of the binary left one.
class AboutBox : public app_test::GuiTest {
protected:
    // Searches the whole tree below the owner, layouts included, for an object with this type and
    // name. It returns a value, so it cannot use the ASSERT macros; a missing part is recorded as
    // a failure and null comes back. Callers therefore have to check the pointer before using it.
    template <typename T> static T* part(const QWidget& owner, const char* name)
    {
        T* found = owner.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

TEST_F(AboutBox, FormHasItsPartsInOrderWithTheirTexts)
{
    AboutPanel panel;
    EXPECT_EQ(panel.objectName(), QStringLiteral("AboutPanel"));
    EXPECT_EQ(panel.size(), QSize(311, 365));
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("About Plenwood"));

    QVBoxLayout* column = part<QVBoxLayout>(panel, "verticalLayout");
    QHBoxLayout* row = part<QHBoxLayout>(panel, "horizontalLayout");
    QLabel* logo = part<QLabel>(panel, "labelLogo");
    QLabel* name = part<QLabel>(panel, "labelApplication");
    QLabel* version = part<QLabel>(panel, "labelVersion");
    QLabel* copyright = part<QLabel>(panel, "labelCopyright");
    QLabel* rights = part<QLabel>(panel, "labelRights");
    QPushButton* licenses = part<QPushButton>(panel, "pushButtonLicenses");
    // Stops the test here when a part is missing, since the lines below dereference all of them.
    ASSERT_TRUE(column && row && logo && name && version && copyright && rights && licenses);

    ASSERT_EQ(panel.layout(), column);
    ASSERT_EQ(column->count(), 6);
    EXPECT_EQ(column->itemAt(0)->layout(), row);
    ASSERT_EQ(row->count(), 1);
    EXPECT_EQ(row->itemAt(0)->widget(), logo);
    // Item 0 of the column is the row with the logo, so these widgets start at item 1: the name is
    // item 1 and the licenses button item 5.
    const QWidget* below[] = {name, version, copyright, rights, licenses};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(column->itemAt(i + 1)->widget(), below[i]) << i;

    EXPECT_EQ(name->text(), QStringLiteral("Plenwood"));
    // The number is written out, so raising kVersion in src/widgets.h means changing this line
    // too.
    EXPECT_EQ(version->text(), QStringLiteral("Version 1.1"));
    EXPECT_TRUE(copyright->text().contains(QStringLiteral("Tarnwick")));
    EXPECT_FALSE(rights->text().isEmpty());
    EXPECT_EQ(licenses->text(), QStringLiteral("Licenses"));
    for (const QLabel* label : {logo, name, version, copyright, rights})
        EXPECT_EQ(label->alignment(), Qt::AlignCenter) << label->objectName().toStdString();

    EXPECT_EQ(logo->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    EXPECT_EQ(logo->sizePolicy().verticalPolicy(), QSizePolicy::Maximum);
    // Equal minimum and maximum sizes pin the logo at 200 by 200 however the panel is resized.
    EXPECT_EQ(logo->minimumSize(), QSize(200, 200));
    EXPECT_EQ(logo->maximumSize(), QSize(200, 200));

    EXPECT_TRUE(name->font().bold());
    EXPECT_EQ(name->font().pointSize(), 16);
}

// Qt may add the system-menu hint that goes with a close button; no other button may appear.
void expectOnlyCloseButton(const QWidget& window)
{
    const Qt::WindowFlags flags = window.windowFlags();
    const Qt::WindowFlags wanted = Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
    // The type bits are let through because a dialog carries them as well; the caller checks the
    // type by itself. Any other hint, such as one for a minimize button, survives the mask below
    // and fails.
    const Qt::WindowFlags allowed = wanted | Qt::WindowSystemMenuHint | Qt::WindowType_Mask;
    EXPECT_EQ(flags & wanted, wanted);
    EXPECT_EQ(flags & ~allowed, Qt::WindowFlags()) << std::hex << int(flags);
}

TEST_F(AboutBox, TitleBarOffersOnlyTheCloseButton)
{
    AboutPanel panel;
    expectOnlyCloseButton(panel);
    EXPECT_EQ(panel.windowType(), Qt::Dialog);

    // With a parent it must still be a window of its own, not a widget inside the parent.
    QWidget owner;
    // Made with new because the owner deletes its children when it goes out of scope.
    AboutPanel* owned = new AboutPanel(&owner);
    EXPECT_TRUE(owned->isWindow());
    expectOnlyCloseButton(*owned);
}

TEST_F(AboutBox, ShowsTheLogoScaledToTwoHundredPixels)
{
    AboutPanel panel;
    QLabel* logo = part<QLabel>(panel, "labelLogo");
    ASSERT_NE(logo, nullptr);
    const QPixmap shown = logo->pixmap(Qt::ReturnByValue);
    // Checked before the size, so that a logo that failed to load is told apart from one scaled
    // wrongly.
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), QSize(200, 200));
}

TEST_F(AboutBox, LicensesButtonShowsTheSameDialogEachTime)
{
    AboutPanel panel;
    panel.show();
    QPushButton* licenses = part<QPushButton>(panel, "pushButtonLicenses");
    ASSERT_NE(licenses, nullptr);
    // The dialog must not exist before the first click; it is made on demand.
    EXPECT_TRUE(panel.findChildren<ExternalComponentsLicenseDialog*>().isEmpty());

    // The click has to return while the dialog is open. A dialog run in its own event loop would
    // hold the test here, with nobody to close it.
    QTest::mouseClick(licenses, Qt::LeftButton);
    const auto first = panel.findChildren<ExternalComponentsLicenseDialog*>();
    ASSERT_EQ(first.size(), 1);
    EXPECT_TRUE(first.front()->isVisible());
    EXPECT_EQ(first.front()->parentWidget(), &panel);

    first.front()->close();
    EXPECT_FALSE(first.front()->isVisible());
    // The first click must bring back the closed dialog, the second must leave the open one alone;
    // neither may add another.
    QTest::mouseClick(licenses, Qt::LeftButton);
    QTest::mouseClick(licenses, Qt::LeftButton);
    const auto again = panel.findChildren<ExternalComponentsLicenseDialog*>();
    ASSERT_EQ(again.size(), 1);
    // The same pointer shows that closing only hid the dialog and that the panel reuses it.
    EXPECT_EQ(again.front(), first.front());
    EXPECT_TRUE(again.front()->isVisible());
}

TEST_F(AboutBox, LicenseDialogFormHasItsParts)
{
    ExternalComponentsLicenseDialog dialog;
    EXPECT_EQ(dialog.objectName(), QStringLiteral("ExternalComponentsLicenseDialog"));
    EXPECT_EQ(dialog.size(), QSize(518, 392));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Licenses"));

    QVBoxLayout* column = part<QVBoxLayout>(dialog, "verticalLayout");
    QTextBrowser* browser = part<QTextBrowser>(dialog, "textBrowserLicenses");
    QDialogButtonBox* buttons = part<QDialogButtonBox>(dialog, "buttonBox");
    ASSERT_TRUE(column && browser && buttons);
    ASSERT_EQ(dialog.layout(), column);
    ASSERT_EQ(column->count(), 2);
    EXPECT_EQ(column->itemAt(0)->widget(), browser);
    EXPECT_EQ(column->itemAt(1)->widget(), buttons);
    EXPECT_EQ(buttons->orientation(), Qt::Horizontal);
    // Compared for equality, so an additional standard button fails as well.
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok);
}

TEST_F(AboutBox, LicenseDialogShowsThePageOfEveryComponent)
{
    ExternalComponentsLicenseDialog dialog;
    QTextBrowser* browser = part<QTextBrowser>(dialog, "textBrowserLicenses");
    ASSERT_NE(browser, nullptr);
    // The plain text is what remains after the browser has interpreted the page, so tags that were
    // understood no longer appear in it.
    const QString text = browser->toPlainText();
    ASSERT_FALSE(text.isEmpty());
    // Rendered, not shown as markup.
    EXPECT_FALSE(text.contains(QStringLiteral("<h3>")));
    const char* expected[] = {
        "Qt 5", "GNU Lesser General Public License", "ICU", "Unicode", "OpenSSL 3", "Apache License"};
    // Each phrase is an expectation of its own, so one run names all the missing ones.
    for (const char* words : expected)
        EXPECT_TRUE(text.contains(QString::fromLatin1(words))) << words;
    // Characters outside ASCII arrive intact whatever the locale.
    EXPECT_TRUE(text.contains(QString::fromUtf8("Copyright \u00a9 1991-2022 Unicode")));
}

TEST_F(AboutBox, LicenseDialogClosesWithOkAndEscape)
{
    struct Case {
        const char* how;
        bool escape;
        QDialog::DialogCode result;
    };
    const Case cases[] = {{"OK", false, QDialog::Accepted}, {"Escape", true, QDialog::Rejected}};
    for (const Case& c : cases) {
        // A new dialog for each case, so that no result carries over from the case before.
        ExternalComponentsLicenseDialog dialog;
        dialog.show();
        ASSERT_TRUE(dialog.isVisible()) << c.how;
        if (c.escape) {
            // Sent where the focus usually is: the browser passes Escape up to the dialog.
            QTextBrowser* browser = part<QTextBrowser>(dialog, "textBrowserLicenses");
            ASSERT_NE(browser, nullptr);
            QTest::keyClick(browser, Qt::Key_Escape);
        } else {
            QDialogButtonBox* buttons = part<QDialogButtonBox>(dialog, "buttonBox");
            ASSERT_NE(buttons, nullptr);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        }
        EXPECT_FALSE(dialog.isVisible()) << c.how;
        // Rejected is 0, which is also the result of a dialog nobody has closed. For Escape it is
        // thus the visibility check above that proves the dialog closed.
        EXPECT_EQ(dialog.result(), c.result) << c.how;
    }
}

TEST_F(AboutBox, EveryApplicationResourceLoads)
{
    // Comes before the first path is looked up, since Qt finds a resource only once its data is
    // registered.
    initApplicationResources();
    struct Case {
        const char* path;
        QSize size;
    };
    // The list is kept by hand: an image added to the resources is tested only when it gets a line
    // here.
    const Case images[] = {{":/images/tree.png", QSize(32, 32)},
                           {":/images/histogram.png", QSize(32, 32)},
                           {":/images/dotplot.png", QSize(32, 32)},
                           {":/images/digram.png", QSize(32, 32)},
                           {":/images/Plenwood_512x512.png", QSize(512, 512)}};
    for (const Case& c : images) {
        const QString path = QString::fromLatin1(c.path);
        // Existence first, decoding second: the failure then tells a missing resource from a
        // damaged image.
        ASSERT_TRUE(QFile::exists(path)) << c.path;
        const QImage image(path);
        ASSERT_FALSE(image.isNull()) << c.path;
        EXPECT_EQ(image.size(), c.size) << c.path;
        // Asks whether the image's format has an alpha channel, not whether any pixel is
        // transparent.
        EXPECT_TRUE(image.hasAlphaChannel()) << c.path;
    }
    QFile page(QStringLiteral(":/Licenses.html"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_GT(page.size(), 0);
}

} // namespace
