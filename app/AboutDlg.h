#pragma once
// The about box, from the header's context menu.

#include "platform/window/Dialog.h"

class CAboutDlg : public Dialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

protected:
    void OnCommand(int id) override;
};
