#pragma once
// Line settings through termios2 (TCGETS2/TCSETS2 with BOTHER) so that any baud rate works.
// Kept apart because <asm/termbits.h> cannot share a unit with <termios.h>.

#include <cstdint>

// The line as the port engine sees it.
struct TtyLine {
    uint32_t baudRate = 0;
    uint8_t dataBits = 8; // 5..8
    uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    bool parityCheck = false;
    bool ctsFlow = false;   // CRTSCTS
    bool xonOutput = false; // IXON
    bool xonInput = false;  // IXOFF
};

// The raw termios2 fields, for tests and diagnostics.
struct TtyTermios2 {
    uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    uint8_t line = 0;
    uint8_t cc[19] = {};
    uint32_t ispeed = 0, ospeed = 0;
};

inline constexpr uint32_t TTY_CBAUD = 0x100F; // CBAUD
inline constexpr uint32_t TTY_BOTHER = 0x1000;

bool ReadTtyTermios2(int fd, TtyTermios2& t);
bool WriteTtyTermios2(int fd, const TtyTermios2& t);

// The line a termios2 record describes, and the record changed to carry a line (raw mode,
// the rate as BOTHER; flow control as the line says; every other field kept).
TtyLine TtyLineOf(const TtyTermios2& t);
void ApplyTtyLine(TtyTermios2& t, const TtyLine& line);

// Raw mode as a freshly opened Windows port has it: the above, and no software flow control
// (IXON, IXOFF, IXANY cleared); CRTSCTS, the rate and the framing stay as they are.
void MakeTtyRaw(TtyTermios2& t);
bool MakeTtyRaw(int fd);

bool ReadTtyLine(int fd, TtyLine& line);
// Applies the line in raw mode (no echo, no canonical input, no signals, no CR/LF translation,
// CREAD|CLOCAL) with the rate as BOTHER; other fields keep what the port holds.
bool WriteTtyLine(int fd, const TtyLine& line);
