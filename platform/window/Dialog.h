#pragma once
// platform/window: the dialog layer over Qt Widgets (templates, dialogs, prompts, fonts, signals).
// Uses only platform/ and Qt; the templates' data comes from resources/ at link time.
//
// The base of every window of the program: a QDialog built from a dialog template, whose
// controls are found by id, whose timers are addressed by id, and which receives commands by id,
// posted (queued) or sent (synchronous, also from another thread).

#include "platform/window/DialogTemplate.h"

#include <QDialog>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QSocketNotifier;
class QTimer;

class Dialog : public QDialog {
    Q_OBJECT
public:
    // The template must outlive the window (templates are static data).
    explicit Dialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);
    explicit Dialog(int templateId, QWidget* parent = nullptr);
    ~Dialog() override;

    const DialogTemplate& Template() const { return *m_template; }
    const DialogBaseUnits& BaseUnits() const { return m_units; }
    // A rectangle of the template in pixels of this window.
    QRect ControlRect(const ControlTemplate& control) const;

    QWidget* Control(int id) const;
    template <typename T> T* ControlAs(int id) const { return qobject_cast<T*>(Control(id)); }
    // Puts a window-supplied control at the place its template gives.
    void AttachControl(int id, QWidget* widget);

    // Starts timer id, replacing a running timer of that id.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);
    bool TimerRunning(int id) const;

    // Queued delivery of a command to OnCommand.
    void PostCommand(int id);
    // Synchronous delivery: from another thread it waits until this window's thread handled it,
    // or until abandon (checked every few milliseconds) says the sender must not wait any more;
    // an abandoned command that has not started yet never runs.
    void SendCommand(int id, const std::function<bool()>& abandon = {});

    // Control texts and check states, for the windows' exchange with their members.
    QString ControlText(int id) const;
    void SetControlText(int id, const QString& text);
    bool IsChecked(int id) const;
    void SetChecked(int id, bool checked);
    void EnableControl(int id, bool enable);
    void ShowControl(int id, bool show);

    // Sets or clears the stay-on-top hint in place: the window stays shown where it is, and a
    // modal loop running on it goes on.
    void SetStaysOnTop(bool on);

    // Blocks every control's notifications for the lifetime of the object, as the bulk
    // exchange of all members with all controls delivers none.
    class BulkExchange {
    public:
        explicit BulkExchange(Dialog& dialog);
        ~BulkExchange();
        BulkExchange(const BulkExchange&) = delete;
        BulkExchange& operator=(const BulkExchange&) = delete;

    private:
        std::map<QObject*, bool> m_previous;
    };

    // After a refused input: one Backspace key press posted to the edit.
    static void PostBackspace(QWidget* edit);

    // The input rules' memory of an edit: its last accepted text and where the caret was in it.
    // AcceptEditText takes the edit's present text; RefuseEditText puts the last accepted text
    // and caret back without a change notification, so a refused paste leaves nothing behind.
    void AcceptEditText(int id);
    void RefuseEditText(int id);
    QString AcceptedEditText(int id) const;

protected:
    // Button clicks (check boxes included) and commands posted or sent to the window.
    virtual void OnCommand(int id) { Q_UNUSED(id); }
    // The text of an edit changed, by typing or by setting that control's text.
    virtual void OnEditChange(int id) { Q_UNUSED(id); }
    // Editing of an edit ended for now: Enter was pressed or it lost the focus.
    virtual void OnEditDone(int id) { Q_UNUSED(id); }
    // A list's selection changed.
    virtual void OnSelChange(int id) { Q_UNUSED(id); }
    virtual void OnTimer(int id) { Q_UNUSED(id); }

    // Panels (child bars, tool windows) take Escape without closing; other windows cancel.
    void keyPressEvent(QKeyEvent* event) override;
    // Sent before the window system shows the window: what the manager reads then is set here.
    void showEvent(QShowEvent* event) override;

private:
    // Commands from other threads travel through this queue (guarded by a std::mutex, woken by
    // an eventfd), so that the hand-over is ordinary, checkable thread synchronisation.
    struct Mailbox {
        struct Letter {
            int id;
            bool done = false; // set, under the mutex, once a sent command was handled
        };
        std::mutex mutex;
        std::condition_variable handled;
        std::deque<std::shared_ptr<Letter>> letters;
        bool closed = false;
        int wakeFd = -1;
    };
    void DeliverMail();
    // Queues a command from another thread; for a sent one, waits until it was handled or
    // abandoned.
    void Mail(int id, bool wait, const std::function<bool()>& abandon = {});

    void CreateControls();
    QWidget* CreateControl(const ControlTemplate& control);

    const DialogTemplate* m_template;
    DialogBaseUnits m_units;
    std::map<int, QWidget*> m_controls;
    struct AcceptedText {
        QString text;
        int caret = 0;
    };
    std::map<int, AcceptedText> m_accepted;
    std::map<int, QTimer*> m_timers;
    Mailbox m_mailbox;
    QSocketNotifier* m_mailNotifier = nullptr;
};

// Base units of a dialog font of the given size (the application's face).
DialogBaseUnits BaseUnitsForPoints(int points);
