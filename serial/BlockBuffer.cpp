/*
 * Bytes are appended at the tail block and taken from the head block, so neither end moves data
 * already stored. Write fills the tail's free space before it asks AddBlock for more, and Read
 * frees blocks as it empties them. The total in m_size must change together with the block
 * offsets, which is why callers hold m_lock across these calls.
 */
#include "serial/BlockBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Gives null instead of throwing, which AddBlock relies on to report failure. Blocks are released
// with the matching plain operator delete.
void* HeapAllocate(std::size_t bytes) {
    return ::operator new(bytes, std::nothrow);
}

} // namespace

BlockBuffer::BlockBuffer(uint32_t minBlock) : m_minBlock(minBlock), m_allocate(HeapAllocate) {}

BlockBuffer::~BlockBuffer() {
    Clear();
}

BlockBuffer::Block* BlockBuffer::AddBlock(uint32_t n) {
    const uint32_t capacity = std::max(n, m_minBlock);
    void* memory = m_allocate(sizeof(Block) + capacity);
    if (memory == nullptr) {
        return nullptr;
    }
    Block* block = new (memory) Block{0, 0, capacity, nullptr};
    if (m_tail != nullptr) {
        m_tail->next = block;
    } else {
        m_head = block;
    }
    m_tail = block;
    return block;
}

// With 100 bytes free in the tail and n = 300, 100 go there and 200 into a new block. If no block
// can be had, the result is 100.
uint32_t BlockBuffer::Write(const void* source, uint32_t n) {
    if (n == 0) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(source);
    uint32_t stored = 0;
    if (m_tail != nullptr && m_tail->Free() > 0) {
        stored = std::min(m_tail->Free(), n);
        std::memcpy(m_tail->Data() + m_tail->end, bytes, stored);
        m_tail->end += stored;
    }
    if (stored < n) {
        const uint32_t rest = n - stored;
        // The new block is sized by the whole write so that a burst of writes shares blocks;
        // when that much memory is not to be had, a block for just the remainder may still be.
        Block* block = AddBlock(n);
        if (block == nullptr && rest < n) {
            block = AddBlock(rest);
        }
        if (block != nullptr) {
            std::memcpy(block->Data(), bytes + stored, rest);
            block->end = rest;
            stored = n;
        }
    }
    m_size += stored;
    return stored;
}

uint32_t BlockBuffer::Read(void* destination, uint32_t n) {
    auto* out = static_cast<unsigned char*>(destination);
    uint32_t taken = 0;
    Block* block = m_head;
    while (block != nullptr && taken < n) {
        const uint32_t k = std::min(n - taken, block->Unread());
        if (out != nullptr) {
            std::memcpy(out + taken, block->Data() + block->begin, k);
        }
        Block* next = block->next;
        if (k == block->Unread()) {
            // With the default minimum of 1024, a last block of up to 4096 bytes is rewound; a
            // larger one is freed.
            if (next == nullptr && block->capacity <= 4 * m_minBlock) {
                // Keep one small block for the next write.
                block->begin = block->end = 0;
            } else {
                m_head = next;
                if (next == nullptr) {
                    m_tail = nullptr;
                }
                block->~Block();
                ::operator delete(static_cast<void*>(block));
            }
        } else {
            block->begin += k;
        }
        m_size -= k;
        taken += k;
        block = next;
    }
    return taken;
}

// Must not be called with m_lock held: the mutex is not recursive.
uint32_t BlockBuffer::Size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_size;
}

// Needs a tail block with at least n free bytes; neither is checked here.
void BlockBuffer::CommitTail(uint32_t n) {
    m_tail->end += n;
    m_size += n;
}

// Takes no lock, so the caller must keep other threads out.
void BlockBuffer::Clear() {
    Block* block = m_head;
    while (block != nullptr) {
        Block* next = block->next;
        block->~Block();
        ::operator delete(static_cast<void*>(block));
        block = next;
    }
    m_head = m_tail = nullptr;
    m_size = 0;
}
