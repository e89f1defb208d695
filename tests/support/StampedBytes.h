#pragma once
// Received bytes with the times they came, as the receive log offers them to the view.

#include "platform/richview/RichSource.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class StampedBytes : public RichSource {
public:
    size_t Read(uint64_t position, void* destination, size_t n) override {
        n = std::min<size_t>(n, bytes.size() - std::min<size_t>(position, bytes.size()));
        std::memcpy(destination, bytes.data() + position, n);
        return n;
    }
    uint64_t Generation() const override { return 0; }
    // The arrival in force at from, and those that come before to.
    void Arrivals(uint64_t from, uint64_t to, std::vector<RichArrival>& out) override {
        out.clear();
        for (size_t i = 0; i < arrivals.size(); ++i) {
            const bool inForce = arrivals[i].position <= from &&
                                 (i + 1 == arrivals.size() || arrivals[i + 1].position > from);
            if (inForce || (arrivals[i].position > from && arrivals[i].position < to)) {
                out.push_back(arrivals[i]);
            }
        }
    }
    std::string bytes;
    std::vector<RichArrival> arrivals;
};

} // namespace testsupport
