/*
 * Builds a Qt dialog from a template given in dialog units: the constructor works out the pixel
 * size of a unit, sets up the window and makes the widgets, which are then found by their template
 * id. Signals of the widgets and timers come back as handler calls carrying that id. Commands from
 * other threads travel through a mailbox under a mutex: the sender queues a letter and writes to
 * an eventfd, and its notifier has the window's thread run the letters in order. Edits can also
 * keep an accepted text and caret, to which a refused change returns.
 */
#include "platform/window/Dialog.h"

#include "platform/window/WindowFrame.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

DialogBaseUnits BaseUnitsForPoints(int points) {
    QFont font = QApplication::font();
    font.setPointSize(points);
    const QFontMetrics metrics(font);
    // Windows' rule: the average width of the 52 letters, rounded.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogBaseUnits units;
    // Doubling before the last division rounds to the nearest pixel in integers: 350 pixels for
    // the 52 letters give 350 / 26 = 13, then (13 + 1) / 2 = 7, where the true average is about
    // 6.7. The lower bound of 1 keeps a unit from collapsing to nothing.
    units.charWidth = std::max(1, (letters / 26 + 1) / 2);
    units.charHeight = std::max(1, metrics.height());
    return units;
}

namespace {

// An unknown id throws instead of giving null, so the constructor that takes an id can bind the
// result to a reference at once.
const DialogTemplate& TemplateById(int id) {
    const DialogTemplate* found = FindDialogTemplate(id);
    if (found == nullptr) {
        throw std::logic_error("no dialog template " + std::to_string(id));
    }
    return *found;
}

} // namespace

Dialog::Dialog(int templateId, QWidget* parent) : Dialog(TemplateById(templateId), parent) {}

// Only the template's address is kept, and later calls such as showEvent and AttachControl read it
// again, so the template must outlive the dialog.
Dialog::Dialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent), m_template(&dialogTemplate) {
    // Measured at the same point size as the font set below, and before any size is converted: the
    // window's size and each control's rectangle depend on these units.
    m_units = BaseUnitsForPoints(m_template->fontPoints);
    QFont font = QApplication::font();
    font.setPointSize(m_template->fontPoints);
    setFont(font);

    Qt::WindowFlags flags;
    const unsigned style = m_template->style;
    if (style & DIALOG_CHILD) {
        // A child dialog is a plain widget inside its parent, so it gets none of the title bar
        // hints.
        flags = Qt::Widget;
    } else {
        // A box without minimise and maximise boxes is a utility window to the window manager,
        // which then offers neither (a plain dialog may still be minimised); one manager needs
        // more for that (showEvent).
        const bool box = !(style & (DIALOG_MIN_MAX | DIALOG_TOOL));
        flags = (box ? Qt::Tool : Qt::Window) | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
        if (style & DIALOG_MIN_MAX) {
            flags |= Qt::WindowMinMaxButtonsHint;
        }
        if (style & DIALOG_CLOSE_BOX) {
            flags |= Qt::WindowCloseButtonHint;
        }
    }
    setWindowFlags(flags);
    setWindowTitle(QString::fromStdString(m_template->caption));
    setSizeGripEnabled(false);
    resize(m_units.X(m_template->width), m_units.Y(m_template->height));
    if (!(style & (DIALOG_CHILD | DIALOG_RESIZABLE))) {
        setFixedSize(size()); // nothing to maximise either
    }
    CreateControls();

    // Non-blocking, so that a read finding the counter at zero returns at once rather than
    // stalling the window's thread. If no descriptor can be had, the dialog still works but Mail
    // drops what other threads send.
    m_mailbox.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_mailbox.wakeFd >= 0) {
        m_mailNotifier = new QSocketNotifier(m_mailbox.wakeFd, QSocketNotifier::Read, this);
        connect(m_mailNotifier, &QSocketNotifier::activated, this, &Dialog::DeliverMail);
    }
}

Dialog::~Dialog() {
    // Senders still waiting are let go: their commands will never run.
    {
        // Closing and letting go happen under one lock, so a sender either has its letter in the
        // queue here and is released, or finds the mailbox closed and returns.
        std::lock_guard<std::mutex> guard(m_mailbox.mutex);
        m_mailbox.closed = true;
        for (auto& letter : m_mailbox.letters) {
            letter->done = true;
        }
        m_mailbox.letters.clear();
    }
    m_mailbox.handled.notify_all();
    // The notifier goes before the descriptor is closed, as it must not go on watching a number
    // the system may hand out again.
    delete m_mailNotifier;
    if (m_mailbox.wakeFd >= 0) {
        ::close(m_mailbox.wakeFd);
    }
    // QDialog's destructor still hides the window, which takes the focus from an edit: its
    // "editing finished" would reach this window's handlers after they are gone.
    for (const auto& [id, widget] : m_controls) {
        widget->blockSignals(true);
    }
}

// Runs on the sending thread. With wait it returns once OnCommand has finished, the dialog is
// being destroyed, or abandon says to give up; without it, as soon as the letter is queued. The
// letter is shared because the sender may leave while the window's thread still holds it.
void Dialog::Mail(int id, bool wait, const std::function<bool()>& abandon) {
    auto letter = std::make_shared<Mailbox::Letter>();
    letter->id = id;
    std::unique_lock<std::mutex> lock(m_mailbox.mutex);
    if (m_mailbox.closed || m_mailbox.wakeFd < 0) {
        return;
    }
    // Queued and announced under the lock: the destructor has to take the same lock to close the
    // mailbox, so the descriptor cannot be closed between the check above and the write.
    m_mailbox.letters.push_back(letter);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_mailbox.wakeFd, &one, sizeof one);
    if (!wait) {
        return;
    }
    if (!abandon) {
        m_mailbox.handled.wait(lock, [&] { return letter->done; });
        return;
    }
    // The window's thread may itself be waiting for the sender to stop: look at the abandon
    // condition now and then rather than waiting without end.
    while (!m_mailbox.handled.wait_for(lock, std::chrono::milliseconds(5),
                                       [&] { return letter->done; })) {
        // The condition is the caller's code and may take its time; holding the mutex meanwhile
        // would keep DeliverMail from taking letters or marking this one done.
        lock.unlock();
        const bool give_up = abandon();
        lock.lock();
        // The command may have finished while the lock was released, so done is looked at again. A
        // letter still queued is taken out and never runs; one that DeliverMail has already taken
        // is no longer in the queue, and its command runs although the sender has gone.
        if (give_up && !letter->done) {
            auto& letters = m_mailbox.letters;
            letters.erase(std::remove(letters.begin(), letters.end(), letter), letters.end());
            return;
        }
    }
}

void Dialog::DeliverMail() {
    uint64_t count = 0;
    // The read sets the counter back to zero, however many writes it holds: two letters sent
    // before it give one wake, and the loop below runs both. Reading before emptying the queue
    // matters, since a letter added later makes the descriptor readable again; at worst that wake
    // finds nothing to do.
    [[maybe_unused]] const ssize_t n = ::read(m_mailbox.wakeFd, &count, sizeof count);
    for (;;) {
        std::shared_ptr<Mailbox::Letter> letter;
        {
            std::lock_guard<std::mutex> guard(m_mailbox.mutex);
            if (m_mailbox.letters.empty()) {
                return;
            }
            letter = m_mailbox.letters.front();
            m_mailbox.letters.pop_front();
        }
        // Called without the lock, so other threads can queue letters while the command runs, and
        // a waiting sender can look at its abandon condition.
        OnCommand(letter->id);
        {
            std::lock_guard<std::mutex> guard(m_mailbox.mutex);
            letter->done = true;
        }
        m_mailbox.handled.notify_all();
    }
}

// QRect takes its bottom right corner as the last pixel inside, hence the - 1. A control ending at
// unit 50 has its last column at X(50) - 1, and a neighbour starting at 50 begins at X(50).
QRect Dialog::ControlRect(const ControlTemplate& c) const {
    // The edges are converted, not the size, so that controls that touch in dialog units touch
    // in pixels too (rounding a size on its own can make them overlap by a pixel).
    return QRect(QPoint(m_units.X(c.x), m_units.Y(c.y)),
                 QPoint(m_units.X(c.x + c.width) - 1, m_units.Y(c.y + c.height) - 1));
}

void Dialog::CreateControls() {
    for (const ControlTemplate& c : m_template->controls) {
        QWidget* widget = CreateControl(c);
        // Custom controls get no widget here; their place in the template is used when
        // AttachControl brings one.
        if (widget == nullptr) {
            continue;
        }
        widget->setGeometry(ControlRect(c));
        widget->setVisible(!(c.style & STYLE_HIDDEN));
        widget->setEnabled(!(c.style & STYLE_DISABLED));
        m_controls[c.id] = widget;
    }
}

// Each widget gets its template text before its signals are connected, so building the dialog
// calls no handler. The handlers capture the id by value, not the template entry.
QWidget* Dialog::CreateControl(const ControlTemplate& c) {
    const QString text = QString::fromStdString(c.text);
    const int id = c.id;
    switch (c.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefaultButton: {
        auto* button = new QPushButton(text, this);
        button->setDefault(c.kind == ControlKind::DefaultButton);
        // Push buttons in a QDialog are auto-default unless told otherwise, and would take Enter
        // from the template's default button while they have the focus.
        button->setAutoDefault(false);
        // A click does not move the focus to the button, so an edit being typed in keeps it and
        // does not report that editing is finished.
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        return button;
    }
    case ControlKind::CheckBox: {
        auto* box = new QCheckBox(text, this);
        // clicked, unlike toggled, is not emitted by setChecked, so SetChecked does not come back
        // as a command.
        connect(box, &QCheckBox::clicked, this, [this, id] { OnCommand(id); });
        return box;
    }
    case ControlKind::Label:
    case ControlKind::SunkenLabel: {
        auto* label = new QLabel(text, this);
        if (c.kind == ControlKind::SunkenLabel) {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        }
        Qt::Alignment align = Qt::AlignVCenter;
        align |= (c.style & STYLE_CENTER)  ? Qt::AlignHCenter
                 : (c.style & STYLE_RIGHT) ? Qt::AlignRight
                                           : Qt::AlignLeft;
        label->setAlignment(align);
        return label;
    }
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, this);
        // Set before textChanged is connected, as it may cut the template's text short.
        if (c.maxLength > 0) {
            edit->setMaxLength(c.maxLength);
        }
        edit->setReadOnly(c.style & STYLE_READ_ONLY);
        // textChanged also follows setText, so SetControlText reaches OnEditChange unless the
        // signals are blocked, as BulkExchange does.
        connect(edit, &QLineEdit::textChanged, this, [this, id] { OnEditChange(id); });
        connect(edit, &QLineEdit::editingFinished, this, [this, id] { OnEditDone(id); });
        // The caret moving over the accepted text (not a change being made) is where a refused
        // change puts it back.
        connect(edit, &QLineEdit::cursorPositionChanged, this, [this, id, edit](int, int now) {
            const auto it = m_accepted.find(id);
            if (it != m_accepted.end() && edit->text() == it->second.text) {
                it->second.caret = now;
            }
        });
        return edit;
    }
    case ControlKind::ComboBox: {
        auto* combo = new QComboBox(this);
        // activated comes from the user's choice only, not from a change of index made by the
        // program.
        connect(combo, &QComboBox::activated, this, [this, id] { OnSelChange(id); });
        return combo;
    }
    case ControlKind::GroupBox:
        return new QGroupBox(text, this);
    case ControlKind::Icon:
        return new QLabel(this);
    case ControlKind::Custom:
        return nullptr;
    }
    return nullptr;
}

QWidget* Dialog::Control(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// The dialog becomes the widget's Qt parent and so deletes it. An id the template does not have is
// accepted too; the widget then keeps its own geometry.
void Dialog::AttachControl(int id, QWidget* widget) {
    widget->setParent(this);
    if (const ControlTemplate* c = m_template->Control(id)) {
        widget->setGeometry(ControlRect(*c));
    }
    // setParent leaves a widget hidden, so it has to be shown again.
    widget->show();
    m_controls[id] = widget;
}

// The timer repeats until KillTimer. Each id has one QTimer, made on first use; setting it again
// restarts it with the new interval. A negative interval counts as 0, which fires each time the
// event loop comes round.
void Dialog::SetTimer(int id, int milliseconds) {
    QTimer*& timer = m_timers[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
    }
    timer->start(std::max(0, milliseconds));
}

void Dialog::KillTimer(int id) {
    const auto it = m_timers.find(id);
    if (it != m_timers.end()) {
        // Stopped but kept, so that SetTimer can start the same object again without a second
        // connection.
        it->second->stop();
    }
}

bool Dialog::TimerRunning(int id) const {
    const auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
}

void Dialog::PostCommand(int id) {
    if (QThread::currentThread() == thread()) {
        // Queued even on the window's own thread, so the command runs after the current handler
        // has returned to the event loop.
        QMetaObject::invokeMethod(
            this, [this, id] { OnCommand(id); }, Qt::QueuedConnection);
    } else {
        Mail(id, false);
    }
}

void Dialog::SendCommand(int id, const std::function<bool()>& abandon) {
    if (QThread::currentThread() == thread()) {
        // Called directly: this thread is the one that empties the mailbox, so waiting there for
        // its own letter would never end.
        OnCommand(id);
    } else {
        Mail(id, true, abandon);
    }
}

QString Dialog::ControlText(int id) const {
    QWidget* w = Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        return edit->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        return button->text();
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->text();
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        return combo->currentText();
    }
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
        return group->title();
    }
    // Reached for an unknown id as well, since qobject_cast of a null pointer gives null.
    return {};
}

void Dialog::SetControlText(int id, const QString& text) {
    QWidget* w = Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        group->setTitle(text);
    }
}

bool Dialog::IsChecked(int id) const {
    auto* button = qobject_cast<QAbstractButton*>(Control(id));
    return button != nullptr && button->isChecked();
}

void Dialog::SetChecked(int id, bool checked) {
    if (auto* button = qobject_cast<QAbstractButton*>(Control(id))) {
        button->setChecked(checked);
    }
}

void Dialog::EnableControl(int id, bool enable) {
    if (QWidget* w = Control(id)) {
        w->setEnabled(enable);
    }
}

void Dialog::ShowControl(int id, bool show) {
    if (QWidget* w = Control(id)) {
        w->setVisible(show);
    }
}

Dialog::BulkExchange::BulkExchange(Dialog& dialog) {
    for (const auto& [id, widget] : dialog.m_controls) {
        // blockSignals returns the earlier state, which the destructor puts back, so exchanges may
        // nest: the inner one finds the signals blocked and leaves them blocked.
        m_previous[widget] = widget->blockSignals(true);
    }
}

Dialog::BulkExchange::~BulkExchange() {
    for (const auto& [object, wasBlocked] : m_previous) {
        object->blockSignals(wasBlocked);
    }
}

void Dialog::SetStaysOnTop(bool on) {
    ::SetStaysOnTop(*this, on);
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    // QDialog answers the cancel key by rejecting, which hides the dialog; that suits a dialog box
    // but not a panel.
    const bool panel = (m_template->style & (DIALOG_CHILD | DIALOG_TOOL)) != 0;
    if (panel && event->matches(QKeySequence::Cancel)) {
        // Taken here, so it neither hides the panel nor reaches the window around it.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void Dialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    const unsigned style = m_template->style;
    // The same boxes the constructor made Qt::Tool windows. Spontaneous shows come from the window
    // system, such as a window restored after being minimised, and need nothing new.
    if (isWindow() && !event->spontaneous() &&
        !(style & (DIALOG_CHILD | DIALOG_MIN_MAX | DIALOG_TOOL))) {
        OfferCloseButtonOnly(*this);
    }
}

void Dialog::AcceptEditText(int id) {
    if (auto* edit = ControlAs<QLineEdit>(id)) {
        m_accepted[id] = AcceptedText{edit->text(), edit->cursorPosition()};
    }
}

void Dialog::RefuseEditText(int id) {
    auto* edit = ControlAs<QLineEdit>(id);
    if (edit == nullptr) {
        return;
    }
    const AcceptedText accepted = m_accepted[id];
    // With signals blocked, putting the old text back does not reach OnEditChange as another
    // change.
    const bool wasBlocked = edit->blockSignals(true);
    edit->setText(accepted.text);
    // Has to follow setText, which moves the caret to the end. With "12" accepted and the caret at
    // 1, typing x gives "1x2"; refusing it restores "12" with the caret at 1 again.
    edit->setCursorPosition(accepted.caret);
    edit->blockSignals(wasBlocked);
}

QString Dialog::AcceptedEditText(int id) const {
    const auto it = m_accepted.find(id);
    return it == m_accepted.end() ? QString() : it->second.text;
}

void Dialog::PostBackspace(QWidget* edit) {
    // Posted rather than sent, so the edit sees the key after the current handler is done. The
    // event queue owns the event and deletes it, which is why it is made with new.
    QCoreApplication::postEvent(edit,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier));
}
