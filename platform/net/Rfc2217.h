#pragma once
// Telnet (RFC 854/855) with the COM-PORT-OPTION (RFC 2217), as bytes only: the escaping of data,
// the client's commands, and a decoder that splits what a server sends into data, option
// requests (with our answers) and COM-PORT-OPTION notifications. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Telnet {
inline constexpr uint8_t IAC = 255;
inline constexpr uint8_t DONT = 254;
inline constexpr uint8_t DO = 253;
inline constexpr uint8_t WONT = 252;
inline constexpr uint8_t WILL = 251;
inline constexpr uint8_t SB = 250;
inline constexpr uint8_t GA = 249;
inline constexpr uint8_t EL = 248;
inline constexpr uint8_t EC = 247;
inline constexpr uint8_t AYT = 246;
inline constexpr uint8_t AO = 245;
inline constexpr uint8_t IP = 244;
inline constexpr uint8_t BRK = 243;
inline constexpr uint8_t DM = 242;
inline constexpr uint8_t NOP = 241;
inline constexpr uint8_t SE = 240;

inline constexpr uint8_t BINARY = 0;
inline constexpr uint8_t SUPPRESS_GO_AHEAD = 3;
inline constexpr uint8_t COM_PORT_OPTION = 44;
} // namespace Telnet

namespace Rfc2217 {
// Client-to-server command codes; the server answers with the same code + SERVER_OFFSET.
inline constexpr uint8_t SIGNATURE = 0;
inline constexpr uint8_t SET_BAUDRATE = 1;
inline constexpr uint8_t SET_DATASIZE = 2;
inline constexpr uint8_t SET_PARITY = 3;
inline constexpr uint8_t SET_STOPSIZE = 4;
inline constexpr uint8_t SET_CONTROL = 5;
inline constexpr uint8_t NOTIFY_LINESTATE = 6;
inline constexpr uint8_t NOTIFY_MODEMSTATE = 7;
inline constexpr uint8_t FLOWCONTROL_SUSPEND = 8;
inline constexpr uint8_t FLOWCONTROL_RESUME = 9;
inline constexpr uint8_t SET_LINESTATE_MASK = 10;
inline constexpr uint8_t SET_MODEMSTATE_MASK = 11;
inline constexpr uint8_t PURGE_DATA = 12;
inline constexpr uint8_t SERVER_OFFSET = 100;

enum class Parity : uint8_t { Request = 0, None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
enum class StopSize : uint8_t { Request = 0, One = 1, Two = 2, OneAndHalf = 3 };
enum class Control : uint8_t {
    RequestFlow = 0,
    NoFlowControl = 1,
    XonXoffFlow = 2,
    HardwareFlow = 3,
    RequestBreak = 4,
    BreakOn = 5,
    BreakOff = 6,
    RequestDtr = 7,
    DtrOn = 8,
    DtrOff = 9,
    RequestRts = 10,
    RtsOn = 11,
    RtsOff = 12,
};
enum class Purge : uint8_t { Receive = 1, Transmit = 2, Both = 3 };

// NOTIFY-MODEMSTATE bits.
inline constexpr uint8_t MODEM_DCD = 0x80;
inline constexpr uint8_t MODEM_RI = 0x40;
inline constexpr uint8_t MODEM_DSR = 0x20;
inline constexpr uint8_t MODEM_CTS = 0x10;
inline constexpr uint8_t MODEM_DELTA_DCD = 0x08;
inline constexpr uint8_t MODEM_RI_TRAILING_EDGE = 0x04;
inline constexpr uint8_t MODEM_DELTA_DSR = 0x02;
inline constexpr uint8_t MODEM_DELTA_CTS = 0x01;

// NOTIFY-LINESTATE bits.
inline constexpr uint8_t LINE_TIMEOUT = 0x80;
inline constexpr uint8_t LINE_SHIFT_REGISTER_EMPTY = 0x40;
inline constexpr uint8_t LINE_HOLDING_REGISTER_EMPTY = 0x20;
inline constexpr uint8_t LINE_BREAK = 0x10;
inline constexpr uint8_t LINE_FRAMING_ERROR = 0x08;
inline constexpr uint8_t LINE_PARITY_ERROR = 0x04;
inline constexpr uint8_t LINE_OVERRUN = 0x02;
inline constexpr uint8_t LINE_DATA_READY = 0x01;

// Appends data with every 0xFF doubled, as telnet carries it.
void EscapeData(std::span<const uint8_t> in, std::vector<uint8_t>& out);

// What the client sends on connecting: WILL and DO BINARY, WILL and DO SUPPRESS-GO-AHEAD,
// WILL COM-PORT-OPTION. Rfc2217Decoder starts out expecting the answers to exactly these.
void AppendStart(std::vector<uint8_t>& out);

// IAC SB COM-PORT-OPTION command data IAC SE, with the data escaped.
void AppendCommand(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> data);
// 0 asks the server for its current rate.
void AppendSetBaudRate(std::vector<uint8_t>& out, uint32_t rate);
// 5..8, or 0 to ask.
void AppendSetDataSize(std::vector<uint8_t>& out, uint8_t bits);
void AppendSetParity(std::vector<uint8_t>& out, Parity parity);
void AppendSetStopSize(std::vector<uint8_t>& out, StopSize stop);
void AppendSetControl(std::vector<uint8_t>& out, Control control);
void AppendPurge(std::vector<uint8_t>& out, Purge what);
void AppendSetLineStateMask(std::vector<uint8_t>& out, uint8_t mask);
void AppendSetModemStateMask(std::vector<uint8_t>& out, uint8_t mask);
void AppendFlowControlSuspend(std::vector<uint8_t>& out);
void AppendFlowControlResume(std::vector<uint8_t>& out);
// Our signature text, or an empty one to ask for the server's.
void AppendSignature(std::vector<uint8_t>& out, std::string_view text);
} // namespace Rfc2217

// Something the decoder met in the stream besides data.
struct Rfc2217Event {
    enum class Kind : uint8_t {
        Negotiation, // the server sent verb + option; replied tells whether we answered
        ComPort,     // a COM-PORT-OPTION notification or answer: command and value
    };
    Kind kind = Kind::Negotiation;
    uint8_t verb = 0;   // Negotiation: WILL, WONT, DO or DONT
    uint8_t option = 0; // Negotiation
    bool replied = false;
    uint8_t command = 0;   // ComPort: the server's code (101 for the applied rate, ...)
    uint32_t value = 0;    // ComPort: the rate for 101, the byte for one-byte answers, the
                           // signature's length for 100, 0 for the flow-control commands
    size_t dataBefore = 0; // data bytes of the same Feed call that came before this event
    bool operator==(const Rfc2217Event&) const = default;
};

class Rfc2217Decoder {
public:
    // Subnegotiations longer than this are dropped; no answer of RFC 2217 comes near it.
    static constexpr size_t kSubnegotiationLimit = 64;

    // Decodes one chunk of what the server sent, continuing any sequence cut at the end of the
    // previous chunk. Data goes to data, which needs room for in.size() bytes and may be
    // in.data() itself; the count written is returned. Answers to send back are appended to
    // reply, events to events (both vectors are the caller's, for reuse between calls).
    size_t Feed(std::span<const uint8_t> in, uint8_t* data, std::vector<uint8_t>& reply,
                std::vector<Rfc2217Event>& events);

    // Whether an option is in force for our side (we WILL) or for the server's (it WILLs).
    bool LocalEnabled(uint8_t option) const;
    bool RemoteEnabled(uint8_t option) const;

    // The last signature the server sent.
    std::string_view ServerSignature() const;

    // Subnegotiations dropped for length; COM-PORT-OPTION messages of the wrong size or cut
    // short by another command.
    uint64_t DroppedSubnegotiations() const { return m_dropped; }
    uint64_t MalformedSubnegotiations() const { return m_malformed; }

private:
    enum class State : uint8_t { Data, Iac, Verb, Sub, SubIac };
    // RFC 1143's states, without the queue: we never change our mind after the start.
    enum class Q : uint8_t { No, Yes, WantNo, WantYes };
    struct OptionState {
        Q local = Q::No;
        Q remote = Q::No;
    };

    void Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply,
                   std::vector<Rfc2217Event>& events, size_t dataBefore);
    void EndSubnegotiation(std::vector<Rfc2217Event>& events, size_t dataBefore);
    // nullptr for the options we refuse; their state stays No.
    OptionState* StateOf(uint8_t option);
    const OptionState* StateOf(uint8_t option) const;

    State m_state = State::Data;
    uint8_t m_verb = 0;
    // Only the options we agree to have states; all others stay No and are refused.
    OptionState m_binary{Q::WantYes, Q::WantYes};
    OptionState m_sga{Q::WantYes, Q::WantYes};
    OptionState m_comPort{Q::WantYes, Q::No};
    std::array<uint8_t, kSubnegotiationLimit> m_sub{};
    size_t m_subLength = 0;
    bool m_subOverflow = false;
    std::array<char, kSubnegotiationLimit> m_signature{};
    size_t m_signatureLength = 0;
    uint64_t m_dropped = 0;
    uint64_t m_malformed = 0;
};
