/*
 * Checks a byte queue built from a linked list of blocks: how writes pick block sizes, how reads
 * consume or discard bytes, and what happens when an allocation fails. Tests look both at the
 * bytes that come out and at the list itself, walking from m_head along next and comparing begin,
 * end and capacity. Bytes supplies recognisable data, so a lost or reordered byte shows up as a
 * mismatch. One test replaces hand-picked cases with random traffic checked against a std::deque.
 */
#include "serial/BlockBuffer.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <new>
#include <random>
#include <vector>

namespace {

// Values count up from first and wrap after 255, so Bytes(3000) repeats its pattern every 256
// bytes.
std::vector<unsigned char> Bytes(std::size_t n, unsigned char first = 0) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>(first + i);
    }
    return v;
}

std::vector<uint32_t> Capacities(const BlockBuffer& b) {
    std::vector<uint32_t> caps;
    for (auto* block = b.m_head; block != nullptr; block = block->next) {
        caps.push_back(block->capacity);
    }
    return caps;
}

// The constructor's 1024 is a minimum: a 3000-byte write gets one block of 3000, not three of
// 1024.
TEST(BlockBuffer, NewBlockIsSizedByTheWholeWrite) {
    BlockBuffer b(1024);
    b.Write(Bytes(3000).data(), 3000);
    EXPECT_EQ(Capacities(b), (std::vector<uint32_t>{3000}));
    EXPECT_EQ(b.Size(), 3000u);
}

// The first write leaves 1024 - 1014 = 10 bytes free. The second puts 10 of its 100 bytes there
// and the other 90 in a new block, which still gets the minimum capacity of 1024.
TEST(BlockBuffer, WriteFillsTheTailBeforeAddingABlock) {
    BlockBuffer b(1024);
    b.Write(Bytes(1014).data(), 1014);
    b.Write(Bytes(100, 7).data(), 100);
    ASSERT_EQ(Capacities(b), (std::vector<uint32_t>{1024, 1024}));
    EXPECT_EQ(b.m_head->end, 1024u);
    EXPECT_EQ(b.m_tail->end, 90u);

    std::vector<unsigned char> out(1114);
    EXPECT_EQ(b.Read(out.data(), 1114), 1114u);
    std::vector<unsigned char> expected = Bytes(1014);
    auto tail = Bytes(100, 7);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, expected);
}

// Reading everything keeps an emptied last block of up to 4096 bytes for reuse, with begin and end
// back at 0; at 4097 it is released and both list ends become null.
TEST(BlockBuffer, DrainKeepsOnlyASmallLastBlock) {
    struct Case {
        uint32_t capacity;
        bool kept;
    };
    for (Case c : {Case{4096, true}, Case{4097, false}, Case{1024, true}}) {
        BlockBuffer b(1024);
        b.Write(Bytes(c.capacity).data(), c.capacity);
        std::vector<unsigned char> out(c.capacity);
        EXPECT_EQ(b.Read(out.data(), c.capacity), c.capacity);
        EXPECT_EQ(b.Size(), 0u);
        if (c.kept) {
            ASSERT_NE(b.m_head, nullptr) << c.capacity;
            EXPECT_EQ(b.m_head, b.m_tail);
            EXPECT_EQ(b.m_head->begin, 0u);
            EXPECT_EQ(b.m_head->end, 0u);
        } else {
            EXPECT_EQ(b.m_head, nullptr) << c.capacity;
            EXPECT_EQ(b.m_tail, nullptr);
        }
    }
}

// A null destination drops bytes but still counts them: after 10 are discarded from 40, the next
// read starts at value 10 and returns the remaining 30, though 100 were asked for.
TEST(BlockBuffer, ReadsDiscardAndStopAtTheEnd) {
    BlockBuffer b(16);
    b.Write(Bytes(40).data(), 40);
    EXPECT_EQ(b.Read(nullptr, 10), 10u);
    EXPECT_EQ(b.Size(), 30u);
    std::vector<unsigned char> out(100);
    EXPECT_EQ(b.Read(out.data(), 100), 30u);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[29], 39);
    EXPECT_EQ(b.Read(out.data(), 100), 0u);
    EXPECT_EQ(b.Size(), 0u);
}

// The fixed seed makes a failure repeatable. Lengths run from 0 to 699 against 64-byte minimum
// blocks, so empty calls, reads past the end and writes larger than the minimum block all occur.
TEST(BlockBuffer, KeepsOrderThroughRandomTraffic) {
    BlockBuffer b(64);
    std::deque<unsigned char> model;
    std::mt19937 rng(12345);
    unsigned char next = 0;
    for (int step = 0; step < 5000; ++step) {
        const uint32_t n = rng() % 700;
        if (rng() % 2) {
            std::vector<unsigned char> in(n);
            for (auto& c : in) {
                c = next++;
            }
            ASSERT_EQ(b.Write(in.data(), n), n);
            model.insert(model.end(), in.begin(), in.end());
        } else {
            std::vector<unsigned char> out(n);
            const uint32_t got = b.Read(out.data(), n);
            ASSERT_EQ(got, std::min<std::size_t>(n, model.size()));
            for (uint32_t i = 0; i < got; ++i) {
                ASSERT_EQ(out[i], model.front());
                model.pop_front();
            }
        }
        // Rules that must hold after every step: begin <= end <= capacity in each block, the
        // unread spans add up to m_size, and head and tail are null together.
        uint32_t sum = 0;
        for (auto* block = b.m_head; block != nullptr; block = block->next) {
            ASSERT_LE(block->begin, block->end);
            ASSERT_LE(block->end, block->capacity);
            sum += block->end - block->begin;
        }
        ASSERT_EQ(sum, b.m_size);
        ASSERT_EQ(b.m_size, model.size());
        ASSERT_EQ(b.m_head == nullptr, b.m_tail == nullptr);
    }
}

std::size_t g_allocLimit = 0; // largest allocation that succeeds

void* LimitedAllocate(std::size_t bytes) {
    return bytes <= g_allocLimit ? ::operator new(bytes, std::nothrow) : nullptr;
}

// The 10 free bytes are filled first, leaving 4990. A block for the whole 5000 is tried, then one
// for just the 4990, and if both fail only the 10 stay stored. Write returns the stored count, and
// the earlier 1014 bytes remain readable.
TEST(BlockBuffer, FailedAllocationKeepsWhatIsQueued) {
    const std::size_t header = sizeof(BlockBuffer::Block);
    struct Case {
        std::size_t limit;  // largest block allocation (data bytes) that succeeds
        uint32_t stored;    // bytes the second write stores
        uint32_t lastBlock; // capacity of the block it added, 0 for none
    };
    // The queue holds 1014 bytes (10 free in its block); then 5000 more arrive.
    for (Case c : {Case{100000, 5000, 5000}, Case{4990, 5000, 4990}, Case{4000, 10, 0}}) {
        BlockBuffer b(1024);
        b.Write(Bytes(1014).data(), 1014);
        // A block is requested as header plus data in a single allocation, so the limit has to
        // include the header.
        g_allocLimit = header + c.limit;
        b.SetAllocatorForTesting(LimitedAllocate);
        EXPECT_EQ(b.Write(Bytes(5000, 50).data(), 5000), c.stored) << c.limit;
        EXPECT_EQ(b.Size(), 1014u + c.stored);
        EXPECT_EQ(b.m_tail->capacity, c.lastBlock ? c.lastBlock : 1024u);

        std::vector<unsigned char> out(1014 + c.stored);
        ASSERT_EQ(b.Read(out.data(), static_cast<uint32_t>(out.size())), out.size());
        std::vector<unsigned char> expected = Bytes(1014);
        auto more = Bytes(c.stored, 50);
        expected.insert(expected.end(), more.begin(), more.end());
        EXPECT_EQ(out, expected);
    }
}

// The caller copies into the block at Data() + end itself; CommitTail then makes those bytes count
// as queued.
TEST(BlockBuffer, AddBlockGivesTheOwnerDirectAccess) {
    BlockBuffer b(1024);
    auto* block = b.AddBlock(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->capacity, 1024u);
    const char text[] = "direct";
    std::memcpy(block->Data() + block->end, text, 6);
    b.CommitTail(6);
    char out[6];
    EXPECT_EQ(b.Read(out, 6), 6u);
    EXPECT_EQ(std::string(out, 6), "direct");
}

} // namespace
