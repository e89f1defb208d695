#pragma once
// Positions of the receive view's model, each a type of its own so that the compiler refuses a
// mix-up: a byte of the log (the source) is not a unit of the text, and neither is a row. A
// position moves by a count and two positions of one kind give the count between them; value()
// gives the plain number where a position leaves the model.

#include <QtGlobal>
#include <compare>
#include <cstdint>
#include <ostream>

template <class Tag, class Raw> class RichPosition {
public:
    using Count = Raw;

    constexpr RichPosition() = default;
    constexpr explicit RichPosition(Raw value) : m_value(value) {}
    constexpr Raw value() const { return m_value; }

    friend constexpr auto operator<=>(RichPosition, RichPosition) = default;

    friend constexpr RichPosition operator+(RichPosition p, Count n) {
        return RichPosition(Raw(p.m_value + n));
    }
    friend constexpr RichPosition operator-(RichPosition p, Count n) {
        return RichPosition(Raw(p.m_value - n));
    }
    friend constexpr Count operator-(RichPosition a, RichPosition b) {
        return Count(a.m_value - b.m_value);
    }
    constexpr RichPosition& operator+=(Count n) {
        m_value += n;
        return *this;
    }
    constexpr RichPosition& operator-=(Count n) {
        m_value -= n;
        return *this;
    }
    constexpr RichPosition& operator++() {
        ++m_value;
        return *this;
    }
    constexpr RichPosition& operator--() {
        --m_value;
        return *this;
    }

    friend std::ostream& operator<<(std::ostream& out, RichPosition p) { return out << p.m_value; }

private:
    Raw m_value = 0;
};

// A byte of the log the view shows from (RichSource's positions).
using LogOffset = RichPosition<struct LogOffsetTag, uint64_t>;
// A UTF-16 unit of the view's text.
using TextPos = RichPosition<struct TextPosTag, qsizetype>;
// A row of the wrapped text.
using RowNumber = RichPosition<struct RowNumberTag, qsizetype>;
