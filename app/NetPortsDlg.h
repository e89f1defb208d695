#pragma once
// "Network Ports...": the numbered ports that are reached through a serial-to-network server
// (TARVO.ini's [NETPORTS]), listed with their addresses, added, changed and removed. Nothing is
// connected here; a port connects when it is opened.

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class SettingsRecord;

class CNetPortsDlg : public QDialog {
    Q_OBJECT
public:
    CNetPortsDlg(SettingsRecord& settings, QWidget* parent = nullptr);

    // Stores the entry the fields describe; false (with the problem shown) when it is refused.
    bool ApplyEntry();
    void RemoveEntry();
    // The problem shown for the last refused entry, empty when none.
    QString Problem() const;

    QSpinBox* m_number;
    QComboBox* m_protocol;
    QLineEdit* m_host;
    QSpinBox* m_tcpPort;
    QTableWidget* m_table;

private:
    void FillTable();
    void ShowRow(int row);

    SettingsRecord& m_settings;
    QLabel* m_problem;
    QPushButton* m_remove;
};
