/*
 * Reads the environment once, at construction, and applies the start-up hooks to the main window.
 * A 50 ms timer is created only when a screenshot or a trace is wanted; each tick runs Poll, which
 * prints what has changed and then sees to the screenshot. The screenshot ends the run by
 * rejecting the dialog, and the status it leaves is read through ExitStatus after the window has
 * closed.
 */
#include "app/Automation.h"

#include "app/TarvoDlg.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

QString Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? QString::fromLocal8Bit(value) : QString();
}

qint64 NowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

Automation::Automation(CTarvoDlg& dlg) : m_dlg(dlg) {
    const QString capture = Env("TARVO_CAPTURE_FILE");
    if (!capture.isEmpty()) {
        m_dlg.RightBar().CaptureTo(QFileInfo(capture).absoluteFilePath().toStdString());
    }
    m_screenshot = Env("TARVO_SCREENSHOT");
    if (!m_screenshot.isEmpty()) {
        // Made absolute now, so a later change of the working folder does not move the picture.
        m_screenshot = QFileInfo(m_screenshot).absoluteFilePath();
        const QString timeout = Env("TARVO_SCREENSHOT_TIMEOUT");
        // Text that is not a number reads as 0 seconds, which makes the first poll give up.
        const int seconds = timeout.isEmpty() ? 30 : timeout.toInt();
        m_deadlineMs = NowMs() + 1000LL * seconds;
    }
    if (Env("TARVO_COMPACT") == QStringLiteral("1")) {
        // A zero timer fires once the event loop runs, so the window shrinks after it has started,
        // not during construction.
        QTimer::singleShot(0, this, [this] { m_dlg.RightBar().SendCommand(IDC_RIGHT_COMPACT); });
    }
    if (Env("TARVO_HEX") == QStringLiteral("1")) {
        m_dlg.RightBar().SetChecked(IDC_RIGHT_HEX, true);
        m_dlg.RightBar().SendCommand(IDC_RIGHT_HEX);
    }
    m_trace = Env("TARVO_TRACE") == QStringLiteral("1");
    if (m_screenshot.isEmpty() && !m_trace) {
        return;
    }
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &Automation::Poll);
    m_timer->start(50);
}

void Automation::Poll() {
    if (m_trace) {
        const QString ports = m_dlg.ControlText(IDC_PORT_LIST);
        const QString status = m_dlg.StatusText();
        // The remembered texts start empty, so an empty port list prints nothing at first, while
        // "modal: none" and "plot: closed" appear on the first poll.
        if (ports != m_lastPorts) {
            std::printf("ports: %s\n", ports.toUtf8().constData());
            m_lastPorts = ports;
        }
        if (status != m_lastStatus) {
            std::printf("status: %s\n", status.toUtf8().constData());
            m_lastStatus = status;
        }
        // The timer also runs inside the loop of a modal window over the main one.
        const QWidget* modal = QApplication::activeModalWidget();
        const QString modalName = modal != nullptr && modal != &m_dlg
                                      ? QString::fromLatin1(modal->metaObject()->className())
                                      : QStringLiteral("none");
        if (modalName != m_lastModal) {
            std::printf("modal: %s\n", modalName.toUtf8().constData());
            m_lastModal = modalName;
        }
        // The plot window's legend, as its series' names.
        const CPlotDlg* window = m_dlg.PlotWindow();
        const QString plot = window != nullptr && window->isVisible()
                                 ? window->LegendNames().join(QStringLiteral(", "))
                                 : QStringLiteral("closed");
        if (plot != m_lastPlot) {
            std::printf("plot: %s\n", plot.toUtf8().constData());
            m_lastPlot = plot;
        }
        // Output into a pipe is buffered in blocks; without the flush a waiting script would see
        // the changes late.
        std::fflush(stdout);
    }
    if (m_screenshot.isEmpty()) {
        return;
    }
    // -1 stands for no data yet. The first sighting is stamped once and kept, even if the view is
    // emptied later.
    if (m_dataSeenMs < 0 && m_dlg.View().TextLength() > 0) {
        m_dataSeenMs = NowMs();
    }
    // A second more of data after the first, so the picture shows a few lines.
    const bool ready = m_dataSeenMs >= 0 && NowMs() - m_dataSeenMs > 1500;
    // The deadline covers the 1.5 s wait too: with 30 seconds allowed, data first seen at 29 s
    // still ends in the error branch.
    if (!ready && NowMs() < m_deadlineMs) {
        return;
    }
    if (ready) {
        QDir().mkpath(QFileInfo(m_screenshot).absolutePath());
        if (m_dlg.grab().save(m_screenshot)) {
            std::printf("%s\n", m_screenshot.toUtf8().constData());
        } else {
            std::fprintf(stderr, "could not save %s\n", m_screenshot.toUtf8().constData());
            m_exitStatus = 1;
        }
    } else {
        std::fprintf(stderr, "no data arrived in the view in time: no screenshot\n");
        m_exitStatus = 1;
    }
    std::fflush(stdout);
    // An empty path marks the job as done, so a tick that comes while the window closes takes no
    // second picture.
    m_screenshot.clear();
    m_dlg.reject();
}
