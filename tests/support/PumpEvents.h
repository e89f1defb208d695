#pragma once
// Running the event loop in window tests: until a condition holds, or for a while.

#include <QApplication>
#include <QElapsedTimer>
#include <functional>

namespace testsupport {

inline bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

inline void Pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

} // namespace testsupport
