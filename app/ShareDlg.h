#pragma once
// "Share Port on TCP...": whether the open port is shared with other programs, and the address
// they connect to. Loopback is offered; another address is used only when typed.

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;

class CShareDlg : public QDialog {
    Q_OBJECT
public:
    CShareDlg(bool on, const QString& address, QWidget* parent = nullptr);

    bool On() const;
    QString Address() const;
    // Shows why the address cannot be used; the dialog stays.
    void ShowProblem(const QString& text);

    QCheckBox* m_on;
    QLineEdit* m_address;

private:
    QLabel* m_problem;
};
