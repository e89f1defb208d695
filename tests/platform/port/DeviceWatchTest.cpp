#include "platform/port/DeviceWatch.h"

#include "tests/support/TempDir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(DeviceWatch, ComEntryNames) {
    struct Case {
        const char* name;
        int port;
    };
    const Case cases[] = {{"COM1", 1},  {"COM20", 20}, {"COM1024", 1024}, {"COM1025", 0},
                          {"COM0", 0},  {"COM07", 0},  {"COM", 0},        {"com3", 0},
                          {"COM3x", 0}, {"xCOM3", 0},  {"COM99999", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceWatch::PortOfComEntry(c.name), c.port) << c.name;
    }
}

TEST(DeviceWatch, LinksInThePortsDirectoryArriveAndLeave) {
    testsupport::TempDir dir;
    DeviceWatch watch(dir.Path().string(), DeviceWatch::PortOfComEntry);
    ASSERT_TRUE(watch.Watching());
    std::vector<int> arrivals, removals;
    QObject::connect(&watch, &DeviceWatch::arrived, [&](int p) { arrivals.push_back(p); });
    QObject::connect(&watch, &DeviceWatch::removed, [&](int p) { removals.push_back(p); });

    ASSERT_EQ(symlink("/dev/null", dir.File("COM7").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", dir.File("other").c_str()), 0);
    ASSERT_EQ(unlink(dir.File("COM7").c_str()), 0);
    QElapsedTimer clock;
    clock.start();
    while (removals.empty() && clock.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(arrivals, (std::vector<int>{7}));
    EXPECT_EQ(removals, (std::vector<int>{7}));
}

TEST(DeviceWatch, MissingDirectoryWatchesNothing) {
    DeviceWatch watch("/no/such/directory", DeviceWatch::PortOfComEntry);
    EXPECT_FALSE(watch.Watching());
}

} // namespace
