/*
 * Collects the two choices for sharing a port and does no networking itself. The caller passes in
 * the current state, reads On and Address afterwards, and can hand a reason back through
 * ShowProblem.
 */
#include "app/ShareDlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

CShareDlg::CShareDlg(bool on, const QString& address, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Share Port on TCP"));
    auto* note = new QLabel(
        QStringLiteral("Programs that connect get everything the device sends, and what they "
                       "write goes to the device (counted in \"S:\")."),
        this);
    note->setWordWrap(true);
    m_on = new QCheckBox(QStringLiteral("Share the open port"), this);
    m_on->setChecked(on);
    // Starts with the caller's address exactly as given; trimming happens only when it is read
    // back.
    m_address = new QLineEdit(address, this);
    m_address->setToolTip(QStringLiteral("127.0.0.1:7000 reaches programs on this machine only; "
                                         "another address, typed here, may reach others"));
    m_problem = new QLabel(this);
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: #b00020"));
    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("Listen on:"), m_address);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK accepts without looking at the address, so judging it is up to whoever reads Address.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addWidget(m_on);
    layout->addLayout(fields);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);
}

bool CShareDlg::On() const {
    return m_on->isChecked();
}

QString CShareDlg::Address() const {
    // Spaces around a pasted address are dropped. The result can be empty, and then it is returned
    // empty.
    return m_address->text().trimmed();
}

void CShareDlg::ShowProblem(const QString& text) {
    // The text stays until the next call replaces it; an empty text clears it.
    m_problem->setText(text);
}
