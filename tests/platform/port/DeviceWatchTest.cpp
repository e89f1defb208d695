/*
 * Exercises the port watcher on temporary directories with real file operations, and checks which
 * port numbers it reports as arrived or removed. The tests collect both signals into vectors while
 * they pump the Qt event loop, so changes are made first and looked at only after the loop has
 * run. One test follows links through to the files behind them, as a sequence of steps that build
 * on each other. The others cover the mapping from entry names to port numbers and a directory
 * that does not exist.
 */
#include "platform/port/DeviceWatch.h"

#include "tests/support/PumpEvents.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(DeviceWatch, ComEntryNames) {
    struct Case {
        const char* name;
        int port;
    };
    // Accepted numbers run from 1 to 1024, and 0 means "not a port". A leading zero, lower case,
    // or extra characters before or after the name also give 0.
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

    // No events are pumped between these three changes, so COM7 is already gone when the loop
    // below first runs. Both its arrival and its removal must still be told, and "other" must stay
    // silent.
    ASSERT_EQ(symlink("/dev/null", dir.File("COM7").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", dir.File("other").c_str()), 0);
    ASSERT_EQ(unlink(dir.File("COM7").c_str()), 0);
    QElapsedTimer clock;
    clock.start();
    // The time limit turns a missing removal into a failed expectation below instead of a hang.
    while (removals.empty() && clock.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(arrivals, (std::vector<int>{7}));
    EXPECT_EQ(removals, (std::vector<int>{7}));
}

// COM3 -> <dev>/serial/by-id/usb-X -> ../../ttyUSB0 and COM4 -> <dev>/ttyUSB1, as udev lays
// out /dev: the ports come and go with the devices behind the links, and the by-id directories
// go with their last link as udev removes them. Plain files stand in for device nodes.
TEST(DeviceWatch, ADeviceBehindLinksArrivesAndLeavesWithIt) {
    testsupport::TempDir ports;
    testsupport::TempDir dev;
    const fs::path byId = dev.Path() / "serial" / "by-id";
    const fs::path node = dev.Path() / "ttyUSB0";
    const auto plug = [&] {
        testsupport::WriteFile(node.string(), "");
        fs::create_directories(byId);
        // The relative target is resolved from by-id, so it leads to ttyUSB0 directly under the
        // device directory.
        fs::create_symlink("../../ttyUSB0", byId / "usb-X");
    };
    plug();
    fs::create_symlink(byId / "usb-X", ports.Path() / "COM3");
    // ttyUSB1 does not exist yet, so COM4 dangles until a later case creates the node.
    fs::create_symlink(dev.Path() / "ttyUSB1", ports.Path() / "COM4");

    DeviceWatch watch(ports.Path().string(), DeviceWatch::PortOfComEntry);
    ASSERT_TRUE(watch.Watching());
    std::vector<int> arrivals, removals;
    QObject::connect(&watch, &DeviceWatch::arrived, [&](int p) { arrivals.push_back(p); });
    QObject::connect(&watch, &DeviceWatch::removed, [&](int p) { removals.push_back(p); });

    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<int> arrived, removed;
    };
    // The order matters: each case starts from the files the one before it left.
    const Case cases[] = {
        {"unplugged: link, node and the by-id directories go",
         [&] {
             // fs::remove deletes a directory only when it is empty, so the link goes before
             // by-id, and by-id before serial.
             fs::remove(byId / "usb-X");
             fs::remove(node);
             fs::remove(byId);
             fs::remove(byId.parent_path());
         },
         {},
         {3}},
        {"plugged in again", plug, {3}, {}},
        {"the node goes, the by-id link stays", [&] { fs::remove(node); }, {}, {3}},
        {"the node comes back", [&] { testsupport::WriteFile(node.string(), ""); }, {3}, {}},
        {"a directly linked node appears",
         [&] { testsupport::WriteFile((dev.Path() / "ttyUSB1").string(), ""); },
         {4},
         {}},
        {"its rights are set a moment later",
         [&] { chmod((dev.Path() / "ttyUSB1").c_str(), 0660); },
         {4},
         {}},
        {"other names beside them",
         [&] { testsupport::WriteFile(dev.File("ttyUSB2"), ""); },
         {},
         {}},
        {"COM3 leaves the ports directory", [&] { fs::remove(ports.Path() / "COM3"); }, {}, {3}},
        {"and its device no longer counts", [&] { fs::remove(node); }, {}, {}},
    };
    // Waits until the marker port is told, then takes it out of what was told.
    const auto awaitMarker = [](std::vector<int>& told) {
        const bool seen = testsupport::PumpUntil(
            [&] { return std::find(told.begin(), told.end(), 99) != told.end(); });
        if (seen) {
            told.erase(std::find(told.begin(), told.end(), 99));
        }
        return seen;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrivals.clear();
        removals.clear();
        c.act();
        // One inotify queue keeps the order, and a batch is told whole: once the marker's
        // arrival is told, so is all the case did.
        testsupport::WriteFile(ports.File("COM99"), "");
        ASSERT_TRUE(awaitMarker(arrivals));
        EXPECT_EQ(arrivals, c.arrived);
        EXPECT_EQ(removals, c.removed);
        fs::remove(ports.File("COM99"));
        removals.clear();
        // The marker's removal is awaited too, so it cannot show up among the next case's
        // removals.
        ASSERT_TRUE(awaitMarker(removals));
    }
}

TEST(DeviceWatch, MissingDirectoryWatchesNothing) {
    DeviceWatch watch("/no/such/directory", DeviceWatch::PortOfComEntry);
    EXPECT_FALSE(watch.Watching());
}

} // namespace
