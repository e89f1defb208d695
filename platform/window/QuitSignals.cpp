#include "platform/window/QuitSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void QuitSignals::Install() {
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t quit;
    sigemptyset(&quit);
    for (int sig : kQuitSignals) {
        ::sigaction(sig, &action, nullptr);
        sigaddset(&quit, sig);
    }
    // A signal that came while they were blocked is delivered here, to the handler.
    ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

QuitSignals::QuitSignals(std::function<void()> onQuit, QObject* parent)
    : QObject(parent), m_onQuit(std::move(onQuit)) {
    Install();
    if (g_pipe[0] < 0) {
        return;
    }
    // A signal noted before this object existed is read at the loop's first pass.
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char drain[16];
        while (::read(g_pipe[0], drain, sizeof drain) > 0) {
        }
        m_onQuit();
    });
}

// The handler stays: a signal while the window closes (the last settings being written) is
// noted and changes nothing.
QuitSignals::~QuitSignals() = default;
