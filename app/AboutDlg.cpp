#include "app/AboutDlg.h"

#include "resources/Icons.h"

#include <QLabel>

CAboutDlg::CAboutDlg(QWidget* parent) : Dialog(100, parent) {
    if (auto* icon = ControlAs<QLabel>(2)) {
        icon->setPixmap(ProgramIcon(ICON_PROGRAM).pixmap(32, 32));
    }
}

void CAboutDlg::OnCommand(int id) {
    if (id == 1) {
        accept();
    }
}
