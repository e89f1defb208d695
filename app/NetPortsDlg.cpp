/*
 * Edits the numbered network ports directly in the settings record, with no working copy.
 * Selecting a table row copies that entry into the fields through ShowRow; ApplyEntry builds an
 * address from the fields and lets the record accept or refuse it. After each accepted change or
 * removal FillTable rebuilds the table from the record, so the two agree. Since changes take
 * effect at once, there is a Close button but no Cancel.
 */
#include "app/NetPortsDlg.h"

#include "platform/net/NetAddress.h"
#include "settings/SettingsRecord.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

// The record is held by reference and must outlive the dialog.
CNetPortsDlg::CNetPortsDlg(SettingsRecord& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setWindowTitle(QStringLiteral("Network Ports"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_table = new QTableWidget(0, 2, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Port"), QStringLiteral("Address")});
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells cannot be edited in place, so each change passes through the fields and the record's
    // own check.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);

    m_number = new QSpinBox(this);
    m_number->setRange(1, 1024);
    m_number->setPrefix(QStringLiteral("COM"));
    m_number->setValue(21);
    m_protocol = new QComboBox(this);
    // Order and text both matter: ShowRow selects rfc2217 as index 0 and tcp as index 1, and
    // ApplyEntry uses the text as the address's scheme.
    m_protocol->addItem(QStringLiteral("rfc2217"));
    m_protocol->addItem(QStringLiteral("tcp"));
    m_protocol->setToolTip(QStringLiteral("rfc2217: line settings, DTR, RTS and break travel too\n"
                                          "tcp: the bytes only"));
    m_host = new QLineEdit(this);
    m_host->setPlaceholderText(QStringLiteral("lab-pi, 10.0.0.5 or ::1"));
    m_tcpPort = new QSpinBox(this);
    // Port 0 is left out, as it names no port that can be connected to.
    m_tcpPort->setRange(1, 65535);
    m_tcpPort->setValue(7001);

    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("Port:"), m_number);
    fields->addRow(QStringLiteral("Protocol:"), m_protocol);
    fields->addRow(QStringLiteral("Host:"), m_host);
    fields->addRow(QStringLiteral("TCP port:"), m_tcpPort);

    m_problem = new QLabel(this);
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: #b00020"));

    auto* apply = new QPushButton(QStringLiteral("Add / Change"), this);
    m_remove = new QPushButton(QStringLiteral("Remove"), this);
    m_remove->setEnabled(false);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* row = new QHBoxLayout;
    row->addWidget(apply);
    row->addWidget(m_remove);
    row->addStretch();
    row->addWidget(buttons);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(fields);
    layout->addWidget(m_problem);
    layout->addLayout(row);

    connect(apply, &QPushButton::clicked, this, [this] { ApplyEntry(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { RemoveEntry(); });
    // Close has the reject role, so its click arrives as rejected; it is tied to accept because
    // nothing is thrown away.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::accept);
    // Follows the current cell, so moving by keyboard fills the fields as a click does. Only the
    // row, the signal's first value, is used.
    connect(m_table, &QTableWidget::currentCellChanged, this,
            [this](int current) { ShowRow(current); });
    FillTable();
    resize(440, 360);
}

void CNetPortsDlg::FillTable() {
    // Dropping the rows deletes their items, so pointers taken from the table before this call are
    // no longer valid.
    m_table->setRowCount(0);
    for (const auto& [port, address] : m_settings.m_netPorts) {
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        auto* name = new QTableWidgetItem(QStringLiteral("COM%1").arg(port));
        // The bare number travels with the item, so that ShowRow and RemoveEntry need not read it
        // back out of "COM21".
        name->setData(Qt::UserRole, port);
        m_table->setItem(row, 0, name);
        m_table->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(address)));
    }
    // The rebuilt table has no chosen row, so there is nothing to remove until one is picked.
    m_remove->setEnabled(false);
}

void CNetPortsDlg::ShowRow(int row) {
    // Qt reports row -1 when no cell is current; that switches Remove off and leaves the fields as
    // they are.
    QTableWidgetItem* name = row >= 0 ? m_table->item(row, 0) : nullptr;
    m_remove->setEnabled(name != nullptr);
    if (name == nullptr) {
        return;
    }
    const int port = name->data(Qt::UserRole).toInt();
    const auto it = m_settings.m_netPorts.find(port);
    if (it == m_settings.m_netPorts.end()) {
        return;
    }
    const NetAddressResult parsed = ParseNetAddress(it->second);
    m_number->setValue(port);
    // For a stored address that cannot be parsed only the number is shown; the other fields keep
    // their former contents.
    if (parsed.address) {
        m_protocol->setCurrentIndex(parsed.address->protocol == NetProtocol::Rfc2217 ? 0 : 1);
        m_host->setText(QString::fromStdString(parsed.address->host));
        m_tcpPort->setValue(parsed.address->port);
    }
}

bool CNetPortsDlg::ApplyEntry() {
    QString host = m_host->text().trimmed();
    // An IPv6 address is written in brackets in the address.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))) {
        host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    const QString address =
        QStringLiteral("%1://%2:%3").arg(m_protocol->currentText(), host).arg(m_tcpPort->value());
    const int port = m_number->value();
    // An empty text means the entry was stored; anything else is the reason for the refusal.
    const std::string problem = m_settings.SetNetPort(port, address.toStdString());
    if (!problem.empty()) {
        // The reason is filled in last, so a percent marker inside it is not taken for a
        // placeholder. The fields keep what was typed, ready to be corrected.
        m_problem->setText(
            QStringLiteral("COM%1 not stored: %2").arg(port).arg(QString::fromStdString(problem)));
        return false;
    }
    m_problem->clear();
    FillTable();
    return true;
}

void CNetPortsDlg::RemoveEntry() {
    // With no current row the index is -1, for which item gives null, so a call without a
    // selection does nothing.
    QTableWidgetItem* name = m_table->item(m_table->currentRow(), 0);
    if (name == nullptr) {
        return;
    }
    // The number is read from the item before FillTable deletes it.
    m_settings.RemoveNetPort(name->data(Qt::UserRole).toInt());
    m_problem->clear();
    FillTable();
}

QString CNetPortsDlg::Problem() const {
    // The label itself holds the state: it is cleared on a successful store or removal and keeps
    // the last refusal otherwise.
    return m_problem->text();
}
