/*
 * Checks the retry delays of a network link and its background connect, using a loopback port that
 * refuses. Connect starts an attempt under a port number, Cancel drops it, and Take is polled
 * until the outcome is there.
 */
#include "bottombar/NetPortLink.h"

#include "tools/Ser2net.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

TEST(NetPortLink, ReconnectsWaitLongerEachTimeUpToFiveSecondsAndStartOverAfterASuccess) {
    NetPortLink link;
    std::vector<int> waits;
    for (int i = 0; i < 8; ++i) {
        waits.push_back(link.NextRetryMs());
    }
    // The wait doubles from 200 ms; after 3200 the next would be 6400, which is cut to 5000.
    EXPECT_EQ(waits, (std::vector<int>{200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
    link.ResetRetry();
    EXPECT_EQ(link.NextRetryMs(), 200);
}

TEST(NetPortLink, OnlyTheLatestConnectIsTakenAndACancelledOneIsNever) {
    NetPortLink link;
    int told = 0; // the connects tell; the outcome is what counts here
    const NetAddress refused{NetProtocol::Tcp, "127.0.0.1", FreeLoopbackPort()};
    link.Connect(21, refused, [&] { ++told; });
    EXPECT_TRUE(link.ConnectingTo(21));
    EXPECT_FALSE(link.ConnectingTo(22));
    link.Cancel();
    EXPECT_FALSE(link.ConnectingTo(21));
    EXPECT_EQ(link.Take(true).port, 0) << "nothing to take after a cancel";

    link.Connect(22, refused, [&] { ++told; });
    // Port 0 means no outcome yet. The loop gives the attempt about three seconds, 300 waits of 10
    // ms.
    NetPortLink::Outcome outcome;
    for (int i = 0; i < 300 && outcome.port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        outcome = link.Take(true);
    }
    EXPECT_EQ(outcome.port, 22);
    EXPECT_EQ(outcome.opened, nullptr);
    EXPECT_EQ(outcome.error, "connection refused");
}
