/*
 * Fills dialog 100 with the program's 32-pixel icon and a line giving the build's version, then
 * closes it as accepted when command 1 arrives.
 */
#include "app/AboutDlg.h"

#include "resources/Icons.h"

#include <QLabel>

CAboutDlg::CAboutDlg(QWidget* parent) : Dialog(100, parent) {
    if (auto* icon = ControlAs<QLabel>(2)) {
        icon->setPixmap(ProgramIcon(ICON_PROGRAM).pixmap(32, 32));
    }
    // The project's one version, in the box's own words.
    if (auto* name = ControlAs<QLabel>(1001)) {
        name->setText(QStringLiteral("Tarvo，%1 版").arg(QStringLiteral(TARVO_VERSION)));
    }
}

void CAboutDlg::OnCommand(int id) {
    if (id == 1) {
        accept();
    }
}
