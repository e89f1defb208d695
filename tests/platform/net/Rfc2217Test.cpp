#include "platform/net/Rfc2217.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

// Counts heap allocations, so that the tests can show the decoder takes none while it reads.
namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The replaced new takes from malloc, so free is the match; an optimising GCC sees a delete
// calling free and warns all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace Telnet;
using Bytes = std::vector<uint8_t>;

// Everything a decoder produced over a whole stream, with event positions counted from the
// start of the stream's data so that different splits compare equal.
struct Decoded {
    Bytes data;
    Bytes reply;
    std::vector<Rfc2217Event> events;
};

// Feeds the stream in chunks of the given sizes (the last one takes the rest), decoding each
// chunk in place in a copy of its own.
Decoded DecodeInChunks(Rfc2217Decoder& decoder, const Bytes& stream,
                       const std::vector<size_t>& sizes) {
    Decoded out;
    size_t at = 0;
    size_t i = 0;
    std::vector<Rfc2217Event> events;
    while (at < stream.size()) {
        size_t n = i < sizes.size() ? std::min(sizes[i++], stream.size() - at) : stream.size() - at;
        Bytes chunk(stream.begin() + static_cast<long>(at),
                    stream.begin() + static_cast<long>(at + n));
        events.clear();
        size_t got = decoder.Feed(chunk, chunk.data(), out.reply, events);
        for (Rfc2217Event e : events) {
            e.dataBefore += out.data.size();
            out.events.push_back(e);
        }
        out.data.insert(out.data.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
        at += n;
    }
    return out;
}

Decoded Decode(const Bytes& stream, const std::vector<size_t>& sizes = {}) {
    Rfc2217Decoder decoder;
    return DecodeInChunks(decoder, stream, sizes);
}

// The chunkings every stream is tried in: whole, a byte at a time, and random splits.
std::vector<std::vector<size_t>> Splits(size_t length) {
    std::vector<std::vector<size_t>> splits{{}, std::vector<size_t>(length, 1)};
    std::mt19937 random(2217);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<size_t> sizes;
        for (size_t total = 0; total < length;) {
            size_t n = std::uniform_int_distribution<size_t>(1, 7)(random);
            sizes.push_back(n);
            total += n;
        }
        splits.push_back(sizes);
    }
    return splits;
}

Bytes AllBytesWithRuns() {
    Bytes data;
    for (int b = 0; b < 256; ++b)
        data.push_back(static_cast<uint8_t>(b));
    for (int run = 1; run <= 5; ++run) {
        data.insert(data.end(), static_cast<size_t>(run), 0xFF);
        data.push_back('x');
    }
    data.insert(data.end(), 7, 0xFF); // ends on a run
    return data;
}

TEST(Rfc2217, EveryByteRoundTripsInEverySplit) {
    const Bytes data = AllBytesWithRuns();
    Bytes escaped;
    Rfc2217::EscapeData(data, escaped);
    EXPECT_EQ(escaped.size(),
              data.size() + static_cast<size_t>(std::count(data.begin(), data.end(), 0xFF)));
    for (const auto& split : Splits(escaped.size())) {
        Decoded d = Decode(escaped, split);
        ASSERT_EQ(d.data, data);
        EXPECT_TRUE(d.reply.empty());
        EXPECT_TRUE(d.events.empty());
    }
}

TEST(Rfc2217, EscapeAppendsAndDoublesOnlyIac) {
    Bytes out{1, 2};
    const Bytes in{0xFF, 0xFE, 0x00, 0xFF, 0xFF, 0xF0};
    Rfc2217::EscapeData(in, out);
    EXPECT_EQ(out, (Bytes{1, 2, 0xFF, 0xFF, 0xFE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
}

TEST(Rfc2217, MixedStreamDecodesTheSameInEverySplit) {
    Bytes stream{'a', 'b', IAC, IAC, IAC, DO, BINARY, 'c'};
    Rfc2217::AppendSetBaudRate(stream, 0x00FF00FF);
    stream[stream.size() - 9] += Rfc2217::SERVER_OFFSET; // as the server's answer
    stream.insert(stream.end(), {'d', IAC, NOP, IAC, WILL, 1, 'e'});
    stream.insert(stream.end(), {IAC, SB, COM_PORT_OPTION, 107, 0xB0, IAC, SE, 'f'});
    const Decoded whole = Decode(stream);
    EXPECT_EQ(whole.data, (Bytes{'a', 'b', 0xFF, 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(whole.reply, (Bytes{IAC, DONT, 1}));
    ASSERT_EQ(whole.events.size(), 4u);
    EXPECT_EQ(whole.events[1].command, 101);
    EXPECT_EQ(whole.events[1].value, 0x00FF00FFu);
    EXPECT_EQ(whole.events[1].dataBefore, 4u);
    for (const auto& split : Splits(stream.size())) {
        Decoded d = Decode(stream, split);
        EXPECT_EQ(d.data, whole.data);
        EXPECT_EQ(d.reply, whole.reply);
        EXPECT_EQ(d.events, whole.events);
    }
}

struct NegotiationCase {
    const char* name;
    Bytes before; // what the server sent earlier
    uint8_t verb;
    uint8_t option;
    Bytes reply;
    bool local;  // the option in force on our side afterwards
    bool remote; // and on the server's
};

TEST(Rfc2217, AnswersEachRequestOnce) {
    const uint8_t ECHO = 1;
    const Bytes settledBinary{IAC, DO, BINARY, IAC, WILL, BINARY};
    const NegotiationCase cases[] = {
        // Answers to what AppendStart asked for take no reply.
        {"binary accepted, ours", {}, DO, BINARY, {}, true, false},
        {"binary accepted, theirs", {}, WILL, BINARY, {}, false, true},
        {"binary refused, ours", {}, DONT, BINARY, {}, false, false},
        {"binary refused, theirs", {}, WONT, BINARY, {}, false, false},
        {"sga accepted, ours", {}, DO, SUPPRESS_GO_AHEAD, {}, true, false},
        {"sga accepted, theirs", {}, WILL, SUPPRESS_GO_AHEAD, {}, false, true},
        {"sga refused, ours", {}, DONT, SUPPRESS_GO_AHEAD, {}, false, false},
        {"sga refused, theirs", {}, WONT, SUPPRESS_GO_AHEAD, {}, false, false},
        {"com port accepted", {}, DO, COM_PORT_OPTION, {}, true, false},
        {"com port refused", {}, DONT, COM_PORT_OPTION, {}, false, false},
        // A new request for an option we take is agreed to.
        {"com port offered", {}, WILL, COM_PORT_OPTION, {IAC, DO, COM_PORT_OPTION}, false, true},
        {"com port not offered", {}, WONT, COM_PORT_OPTION, {}, false, false},
        {"binary asked again", {IAC, DONT, BINARY}, DO, BINARY, {IAC, WILL, BINARY}, true, false},
        {"binary offered again", {IAC, WONT, BINARY}, WILL, BINARY, {IAC, DO, BINARY}, false, true},
        // Confirmations of what is in force take none.
        {"binary confirmed, ours", settledBinary, DO, BINARY, {}, true, true},
        {"binary confirmed, theirs", settledBinary, WILL, BINARY, {}, true, true},
        {"binary off again", {IAC, DONT, BINARY}, DONT, BINARY, {}, false, false},
        // Turning off what is in force is acknowledged.
        {"binary off, ours", settledBinary, DONT, BINARY, {IAC, WONT, BINARY}, false, true},
        {"binary off, theirs", settledBinary, WONT, BINARY, {IAC, DONT, BINARY}, true, false},
        // Others are refused, and their refusals need no answer.
        {"unknown asked", {}, DO, ECHO, {IAC, WONT, ECHO}, false, false},
        {"unknown offered", {}, WILL, ECHO, {IAC, DONT, ECHO}, false, false},
        {"unknown stopped, ours", {}, DONT, ECHO, {}, false, false},
        {"unknown stopped, theirs", {}, WONT, ECHO, {}, false, false},
        {"terminal type asked", {}, DO, 24, {IAC, WONT, 24}, false, false},
    };
    for (const NegotiationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rfc2217Decoder decoder;
        Bytes stream = c.before;
        DecodeInChunks(decoder, stream, {});
        Decoded d = DecodeInChunks(decoder, Bytes{IAC, c.verb, c.option}, {});
        EXPECT_EQ(d.reply, c.reply);
        EXPECT_EQ(decoder.LocalEnabled(c.option), c.local);
        EXPECT_EQ(decoder.RemoteEnabled(c.option), c.remote);
        ASSERT_EQ(d.events.size(), 1u);
        EXPECT_EQ(d.events[0].kind, Rfc2217Event::Kind::Negotiation);
        EXPECT_EQ(d.events[0].verb, c.verb);
        EXPECT_EQ(d.events[0].option, c.option);
        EXPECT_EQ(d.events[0].replied, !c.reply.empty());
    }
}

TEST(Rfc2217, FlippingRequestsGetOneReplyPerChange) {
    Rfc2217Decoder decoder;
    DecodeInChunks(decoder, Bytes{IAC, DO, BINARY}, {});
    // DO DO DONT DONT DONT DO, a hundred times: two changes each round.
    Bytes stream;
    for (int round = 0; round < 100; ++round)
        for (uint8_t verb : {DO, DO, DONT, DONT, DONT, DO})
            stream.insert(stream.end(), {IAC, verb, BINARY});
    Decoded d = DecodeInChunks(decoder, stream, {});
    Bytes expected;
    for (int round = 0; round < 100; ++round)
        expected.insert(expected.end(), {IAC, WONT, BINARY, IAC, WILL, BINARY});
    EXPECT_EQ(d.reply, expected);
    EXPECT_EQ(d.events.size(), 600u);
    EXPECT_TRUE(decoder.LocalEnabled(BINARY));
}

TEST(Rfc2217, StartSendsTheClientOffers) {
    Bytes out{7};
    Rfc2217::AppendStart(out);
    EXPECT_EQ(out, (Bytes{7, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
}

struct BuilderCase {
    const char* name;
    void (*build)(Bytes&);
    Bytes bytes;
};

TEST(Rfc2217, CommandBytes) {
    using namespace Rfc2217;
    const BuilderCase cases[] = {
        {"baud 115200",
         [](Bytes& b) { AppendSetBaudRate(b, 115200); },
         {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0}},
        {"baud 0xFFFF",
         [](Bytes& b) { AppendSetBaudRate(b, 0x0000FFFF); },
         {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}},
        {"baud query",
         [](Bytes& b) { AppendSetBaudRate(b, 0); },
         {0xFF, 0xFA, 0x2C, 0x01, 0, 0, 0, 0, 0xFF, 0xF0}},
        {"data size 7",
         [](Bytes& b) { AppendSetDataSize(b, 7); },
         {0xFF, 0xFA, 0x2C, 0x02, 0x07, 0xFF, 0xF0}},
        {"parity none",
         [](Bytes& b) { AppendSetParity(b, Parity::None); },
         {0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0}},
        {"parity space",
         [](Bytes& b) { AppendSetParity(b, Parity::Space); },
         {0xFF, 0xFA, 0x2C, 0x03, 0x05, 0xFF, 0xF0}},
        {"stop 1.5",
         [](Bytes& b) { AppendSetStopSize(b, StopSize::OneAndHalf); },
         {0xFF, 0xFA, 0x2C, 0x04, 0x03, 0xFF, 0xF0}},
        {"stop 2",
         [](Bytes& b) { AppendSetStopSize(b, StopSize::Two); },
         {0xFF, 0xFA, 0x2C, 0x04, 0x02, 0xFF, 0xF0}},
        {"no flow",
         [](Bytes& b) { AppendSetControl(b, Control::NoFlowControl); },
         {0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0}},
        {"break on",
         [](Bytes& b) { AppendSetControl(b, Control::BreakOn); },
         {0xFF, 0xFA, 0x2C, 0x05, 0x05, 0xFF, 0xF0}},
        {"dtr off",
         [](Bytes& b) { AppendSetControl(b, Control::DtrOff); },
         {0xFF, 0xFA, 0x2C, 0x05, 0x09, 0xFF, 0xF0}},
        {"rts on",
         [](Bytes& b) { AppendSetControl(b, Control::RtsOn); },
         {0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0}},
        {"purge both",
         [](Bytes& b) { AppendPurge(b, Purge::Both); },
         {0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0}},
        {"purge rx",
         [](Bytes& b) { AppendPurge(b, Purge::Receive); },
         {0xFF, 0xFA, 0x2C, 0x0C, 0x01, 0xFF, 0xF0}},
        {"modem mask all",
         [](Bytes& b) { AppendSetModemStateMask(b, 0xFF); },
         {0xFF, 0xFA, 0x2C, 0x0B, 0xFF, 0xFF, 0xFF, 0xF0}},
        {"line mask none",
         [](Bytes& b) { AppendSetLineStateMask(b, 0); },
         {0xFF, 0xFA, 0x2C, 0x0A, 0x00, 0xFF, 0xF0}},
        {"suspend",
         [](Bytes& b) { AppendFlowControlSuspend(b); },
         {0xFF, 0xFA, 0x2C, 0x08, 0xFF, 0xF0}},
        {"resume",
         [](Bytes& b) { AppendFlowControlResume(b); },
         {0xFF, 0xFA, 0x2C, 0x09, 0xFF, 0xF0}},
        {"signature",
         [](Bytes& b) { AppendSignature(b, "Tarvo"); },
         {0xFF, 0xFA, 0x2C, 0x00, 'T', 'a', 'r', 'v', 'o', 0xFF, 0xF0}},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out{0x55}; // appended after what is there
        c.build(out);
        EXPECT_EQ(out[0], 0x55);
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes);
    }
}

TEST(Rfc2217, RateAnswersReadBackWhatWasSet) {
    for (uint32_t rate : {300u, 115200u, 0x0000FFFFu, 0x00FF00FFu, 0xFFFFFFFFu, 0xFF000000u}) {
        SCOPED_TRACE(rate);
        Bytes answer;
        Rfc2217::AppendSetBaudRate(answer, rate);
        answer[3] += Rfc2217::SERVER_OFFSET; // the server echoes the command + 100
        for (const auto& split : Splits(answer.size())) {
            Decoded d = Decode(answer, split);
            ASSERT_EQ(d.events.size(), 1u);
            EXPECT_EQ(d.events[0].kind, Rfc2217Event::Kind::ComPort);
            EXPECT_EQ(d.events[0].command, 101);
            EXPECT_EQ(d.events[0].value, rate);
            EXPECT_TRUE(d.data.empty());
        }
    }
}

struct NotificationCase {
    const char* name;
    Bytes body; // after IAC SB COM-PORT-OPTION, before IAC SE
    uint8_t command;
    uint32_t value;
};

TEST(Rfc2217, ServerNotifications) {
    const NotificationCase cases[] = {
        {"modem state", {107, 0xB0}, 107, 0xB0},
        {"line state", {106, 0x18}, 106, 0x18},
        {"line state all", {106, 0xFF, 0xFF}, 106, 0xFF},
        {"data size", {102, 8}, 102, 8},
        {"parity", {103, 3}, 103, 3},
        {"stop size", {104, 1}, 104, 1},
        {"control", {105, 8}, 105, 8},
        {"line mask", {110, 0}, 110, 0},
        {"modem mask", {111, 0xF0}, 111, 0xF0},
        {"purge", {112, 3}, 112, 3},
        {"suspend", {108}, 108, 0},
        {"resume", {109}, 109, 0},
        {"signature", {100, 's', 'e', 'r'}, 100, 3},
    };
    for (const NotificationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream{'a', IAC, SB, COM_PORT_OPTION};
        stream.insert(stream.end(), c.body.begin(), c.body.end());
        stream.insert(stream.end(), {IAC, SE, 'b'});
        Rfc2217Decoder decoder;
        Decoded d = DecodeInChunks(decoder, stream, {});
        EXPECT_EQ(d.data, (Bytes{'a', 'b'}));
        ASSERT_EQ(d.events.size(), 1u);
        EXPECT_EQ(d.events[0].kind, Rfc2217Event::Kind::ComPort);
        EXPECT_EQ(d.events[0].command, c.command);
        EXPECT_EQ(d.events[0].value, c.value);
        EXPECT_EQ(d.events[0].dataBefore, 1u);
        EXPECT_EQ(decoder.MalformedSubnegotiations(), 0u);
    }
}

TEST(Rfc2217, ModemStateBits) {
    const uint8_t state = 0xB0;
    using namespace Rfc2217;
    EXPECT_TRUE(state & MODEM_DCD);
    EXPECT_TRUE(state & MODEM_DSR);
    EXPECT_TRUE(state & MODEM_CTS);
    EXPECT_FALSE(state & MODEM_RI);
    EXPECT_EQ(MODEM_DCD | MODEM_RI | MODEM_DSR | MODEM_CTS, 0xF0);
    EXPECT_EQ(MODEM_DELTA_DCD | MODEM_RI_TRAILING_EDGE | MODEM_DELTA_DSR | MODEM_DELTA_CTS, 0x0F);
}

TEST(Rfc2217, KeepsTheServerSignature) {
    Rfc2217Decoder decoder;
    Bytes stream{IAC, SB, COM_PORT_OPTION, 100};
    for (char c : std::string("ser2net 4.3"))
        stream.push_back(static_cast<uint8_t>(c));
    stream.insert(stream.end(), {IAC, SE});
    DecodeInChunks(decoder, stream, std::vector<size_t>(stream.size(), 1));
    EXPECT_EQ(decoder.ServerSignature(), "ser2net 4.3");
}

struct MalformedCase {
    const char* name;
    Bytes body;
};

TEST(Rfc2217, MalformedNotificationsAreCountedNotReported) {
    const MalformedCase cases[] = {
        {"rate of 3 bytes", {101, 0, 1, 2}},  {"rate of 5 bytes", {101, 0, 0, 1, 2, 3}},
        {"modem state without value", {107}}, {"modem state of 2 bytes", {107, 1, 2}},
        {"suspend with a value", {108, 1}},   {"a client's code", {7, 0xB0}},
        {"unknown code", {113, 0}},           {"no command", {}},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream{IAC, SB, COM_PORT_OPTION};
        stream.insert(stream.end(), c.body.begin(), c.body.end());
        stream.insert(stream.end(), {IAC, SE, 'z'});
        Rfc2217Decoder decoder;
        Decoded d = DecodeInChunks(decoder, stream, {});
        EXPECT_EQ(d.data, Bytes{'z'});
        EXPECT_TRUE(d.events.empty());
        EXPECT_EQ(decoder.MalformedSubnegotiations(), 1u);
    }
}

TEST(Rfc2217, OtherOptionsSubnegotiationsAreIgnored) {
    Rfc2217Decoder decoder;
    Decoded d = DecodeInChunks(decoder, Bytes{IAC, SB, 24, 1, IAC, SE, 'z', IAC, SB, IAC, SE}, {});
    EXPECT_EQ(d.data, Bytes{'z'});
    EXPECT_TRUE(d.events.empty());
    EXPECT_EQ(decoder.MalformedSubnegotiations(), 1u); // the empty one
}

TEST(Rfc2217, GarbageAfterIacIsDropped) {
    Bytes stream{'a', IAC, 0x00, 'b', IAC, 0x7F, 'c', IAC, 239, 'd', IAC, SE, 'e'};
    for (uint8_t command : {NOP, DM, BRK, IP, AO, AYT, EC, EL, GA}) {
        stream.insert(stream.end(), {IAC, command});
    }
    stream.push_back('f');
    for (const auto& split : Splits(stream.size())) {
        Decoded d = Decode(stream, split);
        EXPECT_EQ(d.data, (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
        EXPECT_TRUE(d.reply.empty());
        EXPECT_TRUE(d.events.empty());
    }
}

TEST(Rfc2217, CommandInsideSubnegotiationEndsIt) {
    Rfc2217Decoder decoder;
    Bytes stream{IAC, SB, COM_PORT_OPTION, 107, 0xB0, IAC, WILL, 1, 'z'};
    Decoded d = DecodeInChunks(decoder, stream, {});
    EXPECT_EQ(d.data, Bytes{'z'});
    EXPECT_EQ(d.reply, (Bytes{IAC, DONT, 1}));
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].kind, Rfc2217Event::Kind::Negotiation);
    EXPECT_EQ(decoder.MalformedSubnegotiations(), 1u);
}

TEST(Rfc2217, EndlessSubnegotiationStaysBoundedAndTheStreamRecovers) {
    Rfc2217Decoder decoder;
    Bytes data(4096);
    Bytes reply;
    reply.reserve(64);
    std::vector<Rfc2217Event> events;
    events.reserve(64);
    Bytes head{IAC, SB, COM_PORT_OPTION, 107};
    Bytes filler(4096, 'A');
    uint64_t before = g_allocations;
    size_t got = decoder.Feed(head, data.data(), reply, events);
    for (int i = 0; i < 256; ++i) // 1 MB without SE
        got += decoder.Feed(filler, data.data(), reply, events);
    EXPECT_EQ(g_allocations - before, 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(reply.empty());
    EXPECT_LE(sizeof(Rfc2217Decoder), 512u);

    Bytes tail{IAC, SE, 'o', IAC, SB, COM_PORT_OPTION, 107, 0x30, IAC, SE, 'k'};
    got = decoder.Feed(tail, data.data(), reply, events);
    EXPECT_EQ(decoder.DroppedSubnegotiations(), 1u);
    EXPECT_EQ(decoder.MalformedSubnegotiations(), 0u);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(data[0], 'o');
    EXPECT_EQ(data[1], 'k');
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, 0x30u);
    EXPECT_EQ(events[0].dataBefore, 1u);
}

TEST(Rfc2217, LimitIsExact) {
    // Option, command and 62 signature bytes fill the limit; one more is dropped.
    for (size_t length :
         {Rfc2217Decoder::kSubnegotiationLimit - 2, Rfc2217Decoder::kSubnegotiationLimit - 1}) {
        SCOPED_TRACE(length);
        Bytes stream{IAC, SB, COM_PORT_OPTION, 100};
        stream.insert(stream.end(), length, 's');
        stream.insert(stream.end(), {IAC, SE});
        Rfc2217Decoder decoder;
        Decoded d = DecodeInChunks(decoder, stream, {});
        bool fits = length + 2 <= Rfc2217Decoder::kSubnegotiationLimit;
        EXPECT_EQ(d.events.size(), fits ? 1u : 0u);
        EXPECT_EQ(decoder.DroppedSubnegotiations(), fits ? 0u : 1u);
        EXPECT_EQ(decoder.ServerSignature().size(), fits ? length : 0u);
    }
}

TEST(Rfc2217, NotificationFloodYieldsEventsWithoutAllocating) {
    Bytes stream;
    for (int i = 0; i < 10000; ++i)
        stream.insert(stream.end(),
                      {IAC, SB, COM_PORT_OPTION, 107, static_cast<uint8_t>(i % 200), IAC, SE});
    Rfc2217Decoder decoder;
    Bytes data(stream.size());
    Bytes reply;
    std::vector<Rfc2217Event> events;
    events.reserve(10000);
    uint64_t before = g_allocations;
    size_t got = decoder.Feed(stream, data.data(), reply, events);
    EXPECT_EQ(g_allocations - before, 0u);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(events.size(), 10000u);
    EXPECT_EQ(events[9999].value, 9999u % 200);
    EXPECT_TRUE(reply.empty());
}

TEST(Rfc2217, DataDecodesWithoutAllocating) {
    Bytes escaped;
    Rfc2217::EscapeData(AllBytesWithRuns(), escaped);
    Rfc2217Decoder decoder;
    Bytes reply;
    std::vector<Rfc2217Event> events;
    uint64_t before = g_allocations;
    size_t got = decoder.Feed(escaped, escaped.data(), reply, events);
    EXPECT_EQ(g_allocations - before, 0u);
    EXPECT_EQ(Bytes(escaped.begin(), escaped.begin() + static_cast<long>(got)), AllBytesWithRuns());
    // The count does see allocations.
    escaped.reserve(escaped.capacity() * 2);
    EXPECT_GT(g_allocations - before, 0u);
}

} // namespace
