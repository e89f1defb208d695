#pragma once
// First-in first-out byte queue of unbounded length: a chain of heap blocks with its own lock.
// Write, Read and AddBlock do not lock; the owner holds m_lock around them. Size locks itself.

#include <cstddef>
#include <cstdint>
#include <mutex>

class BlockBuffer {
public:
    // One heap allocation: this header, then `capacity` data bytes.
    struct Block {
        uint32_t begin;    // offset of the first unread byte
        uint32_t end;      // offset one past the last written byte
        uint32_t capacity; // data bytes that follow the header
        Block* next;

        unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
        uint32_t Free() const { return capacity - end; }
        uint32_t Unread() const { return end - begin; }
    };

    // Stands in for the heap so tests can make an allocation fail.
    using Allocator = void* (*)(std::size_t bytes);

    explicit BlockBuffer(uint32_t minBlock = 1024);
    virtual ~BlockBuffer();
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // Appends n bytes and returns how many were stored: n, unless memory ran out, in which case
    // the bytes that fit were stored, the rest were not, and the queue stays consistent.
    uint32_t Write(const void* source, uint32_t n);
    // Removes up to n bytes from the front; a null destination discards them.
    uint32_t Read(void* destination, uint32_t n);
    uint32_t Size();
    // Appends an empty block of capacity max(n, m_minBlock); null when memory is exhausted.
    Block* AddBlock(uint32_t n);
    void Clear();

    // Direct access for the owner (under m_lock): the head's unread run and the tail's free space.
    Block* Head() const { return m_head; }
    Block* Tail() const { return m_tail; }
    // Records n bytes written straight into the tail block's free space.
    void CommitTail(uint32_t n);

    void SetAllocatorForTesting(Allocator allocator) { m_allocate = allocator; }

    Block* m_head = nullptr;
    Block* m_tail = nullptr;
    uint32_t m_size = 0;
    uint32_t m_minBlock;
    std::mutex m_lock;

private:
    Allocator m_allocate;
};
