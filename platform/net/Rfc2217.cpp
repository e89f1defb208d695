/*
 * Writes and reads the telnet stream that carries a serial port over TCP. The Append functions add
 * ready-made byte sequences to a caller's buffer; commands go through AppendCommand, which frames
 * and escapes them. In the other direction Feed runs a state machine over the received bytes,
 * separating plain data from option negotiation, which Negotiate answers, and from
 * subnegotiations, which EndSubnegotiation turns into events. The decoder's state lasts from one
 * Feed to the next, so a sequence may be split anywhere between two reads. Replies are only
 * collected: sending them is up to the caller.
 */
#include "platform/net/Rfc2217.h"

#include <algorithm>

using namespace Telnet;

namespace Rfc2217 {

// A data byte 0xFF would read as the start of a telnet command, so it is sent twice: 41 FF 42
// becomes 41 FF FF 42. The count of such bytes lets reserve get the exact size at once.
void EscapeData(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    out.reserve(out.size() + in.size() +
                static_cast<size_t>(std::count(in.begin(), in.end(), IAC)));
    for (uint8_t b : in) {
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
    }
}

// Asks for binary mode and no go-ahead in both directions, as each direction is negotiated
// separately, and offers the COM port option for our side only.
void AppendStart(std::vector<uint8_t>& out) {
    const uint8_t start[] = {IAC, WILL, BINARY,
                             IAC, DO,   BINARY,
                             IAC, WILL, SUPPRESS_GO_AHEAD,
                             IAC, DO,   SUPPRESS_GO_AHEAD,
                             IAC, WILL, COM_PORT_OPTION};
    out.insert(out.end(), std::begin(start), std::end(start));
}

// There is no length field: the receiver finds the end by IAC SE. The value must therefore be
// escaped and the closing pair must not be.
void AppendCommand(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> data) {
    const uint8_t head[] = {IAC, SB, COM_PORT_OPTION};
    out.insert(out.end(), std::begin(head), std::end(head));
    // The command codes never reach 0xFF, but escaping them too costs nothing.
    EscapeData(std::span(&command, 1), out);
    EscapeData(data, out);
    out.push_back(IAC);
    out.push_back(SE);
}

namespace {
void AppendByteCommand(std::vector<uint8_t>& out, uint8_t command, uint8_t value) {
    AppendCommand(out, command, std::span(&value, 1));
}
} // namespace

// Most significant byte first, whatever the machine's own order: 115200 is 0x0001C200 and goes out
// as 00 01 C2 00. A rate with an FF byte in it grows by one when escaped.
void AppendSetBaudRate(std::vector<uint8_t>& out, uint32_t rate) {
    const uint8_t bigEndian[] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                                 static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    AppendCommand(out, SET_BAUDRATE, bigEndian);
}

void AppendSetDataSize(std::vector<uint8_t>& out, uint8_t bits) {
    AppendByteCommand(out, SET_DATASIZE, bits);
}

void AppendSetParity(std::vector<uint8_t>& out, Parity parity) {
    AppendByteCommand(out, SET_PARITY, static_cast<uint8_t>(parity));
}

void AppendSetStopSize(std::vector<uint8_t>& out, StopSize stop) {
    AppendByteCommand(out, SET_STOPSIZE, static_cast<uint8_t>(stop));
}

void AppendSetControl(std::vector<uint8_t>& out, Control control) {
    AppendByteCommand(out, SET_CONTROL, static_cast<uint8_t>(control));
}

void AppendPurge(std::vector<uint8_t>& out, Purge what) {
    AppendByteCommand(out, PURGE_DATA, static_cast<uint8_t>(what));
}

// A mask of 0xFF is a legal value and leaves as two bytes, thanks to the escaping in
// AppendCommand.
void AppendSetLineStateMask(std::vector<uint8_t>& out, uint8_t mask) {
    AppendByteCommand(out, SET_LINESTATE_MASK, mask);
}

void AppendSetModemStateMask(std::vector<uint8_t>& out, uint8_t mask) {
    AppendByteCommand(out, SET_MODEMSTATE_MASK, mask);
}

void AppendFlowControlSuspend(std::vector<uint8_t>& out) {
    AppendCommand(out, FLOWCONTROL_SUSPEND, {});
}

void AppendFlowControlResume(std::vector<uint8_t>& out) {
    AppendCommand(out, FLOWCONTROL_RESUME, {});
}

void AppendSignature(std::vector<uint8_t>& out, std::string_view text) {
    AppendCommand(out, SIGNATURE,
                  std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace Rfc2217

// data must have room for in.size() bytes: each input byte yields at most one data byte, and the
// number written is returned. Replies and events are appended, so what the vectors already hold
// stays.
size_t Rfc2217Decoder::Feed(std::span<const uint8_t> in, uint8_t* data, std::vector<uint8_t>& reply,
                            std::vector<Rfc2217Event>& events) {
    size_t n = 0;
    for (uint8_t b : in) {
        switch (m_state) {
        case State::Data:
            if (b == IAC)
                m_state = State::Iac;
            else
                data[n++] = b;
            break;
        case State::SubIac:
            // A doubled IAC inside a subnegotiation is one literal 0xFF of its value. When the
            // buffer is full the rest is still read up to SE, but only the overflow is noted.
            if (b == IAC) {
                m_state = State::Sub;
                if (m_subLength < m_sub.size())
                    m_sub[m_subLength++] = b;
                else
                    m_subOverflow = true;
                break;
            }
            if (b == SE) {
                m_state = State::Data;
                // n is the count of data bytes this call has produced so far. It goes into the
                // event as dataBefore, so that the caller can place the event between the right
                // data bytes.
                EndSubnegotiation(events, n);
                break;
            }
            // Another command inside a subnegotiation: the SE went missing. Drop what we have
            // and take the command, so that a lost SE cannot swallow the rest of the stream.
            ++m_malformed;
            // Here b is neither IAC nor SE. A verb or SB starts its own sequence below; any other
            // byte is ignored and plain data resumes.
            [[fallthrough]];
        case State::Iac:
            m_state = State::Data;
            if (b == IAC) {
                data[n++] = IAC;
            } else if (b >= WILL && b <= DONT) {
                m_verb = b;
                m_state = State::Verb;
            } else if (b == SB) {
                m_subLength = 0;
                m_subOverflow = false;
                m_state = State::Sub;
            }
            // NOP, DM, BRK, GA and the like mean nothing on a serial line; SE without SB and
            // unknown bytes are ignored the same way.
            break;
        case State::Verb:
            // The byte after a verb is taken as the option whatever its value, even 0xFF, and the
            // sequence ends with it.
            m_state = State::Data;
            Negotiate(m_verb, b, reply, events, n);
            break;
        case State::Sub:
            if (b == IAC)
                m_state = State::SubIac;
            else if (m_subLength < m_sub.size())
                m_sub[m_subLength++] = b;
            else
                m_subOverflow = true;
            break;
        }
    }
    return n;
}

// Null stands for an option not supported here; Negotiate and the Enabled queries rely on that.
Rfc2217Decoder::OptionState* Rfc2217Decoder::StateOf(uint8_t option) {
    switch (option) {
    case BINARY:
        return &m_binary;
    case SUPPRESS_GO_AHEAD:
        return &m_sga;
    case COM_PORT_OPTION:
        return &m_comPort;
    default:
        return nullptr;
    }
}

const Rfc2217Decoder::OptionState* Rfc2217Decoder::StateOf(uint8_t option) const {
    return const_cast<Rfc2217Decoder*>(this)->StateOf(option);
}

// Only a settled Yes counts: a request still waiting for its answer reads as not enabled.
bool Rfc2217Decoder::LocalEnabled(uint8_t option) const {
    const OptionState* s = StateOf(option);
    return s && s->local == Q::Yes;
}

bool Rfc2217Decoder::RemoteEnabled(uint8_t option) const {
    const OptionState* s = StateOf(option);
    return s && s->remote == Q::Yes;
}

// The view points into the decoder's own storage, so a later signature read by Feed changes what
// it shows. Copy the text to keep it.
std::string_view Rfc2217Decoder::ServerSignature() const {
    return {m_signature.data(), m_signatureLength};
}

void Rfc2217Decoder::Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply,
                               std::vector<Rfc2217Event>& events, size_t dataBefore) {
    OptionState* known = StateOf(option);
    OptionState unknown;
    // An unsupported option works on a throwaway state, so nothing about it is remembered from one
    // request to the next.
    OptionState& s = known ? *known : unknown;
    // WILL/WONT speak of the server's side, DO/DONT of ours.
    bool remoteSide = verb == WILL || verb == WONT;
    bool enable = verb == WILL || verb == DO;
    // From here both sides follow the same rules. WILL is answered by DO or DONT and acts on the
    // remote state; DO is answered by WILL or WONT and acts on the local one.
    Q& q = remoteSide ? s.remote : s.local;
    uint8_t yes = remoteSide ? DO : WILL;
    uint8_t no = remoteSide ? DONT : WONT;

    // RFC 1143: answer only a request that changes the state; an answer to our own request, or a
    // repeat of what is in force, gets none, so two parties can never loop.
    uint8_t answer = 0;
    if (enable) {
        if (q == Q::No) {
            if (known) {
                q = Q::Yes;
                answer = yes;
            } else {
                answer = no;
            }
        } else if (q == Q::WantYes) {
            // The server has accepted what we asked for. Answering would be taken as a new
            // request.
            q = Q::Yes;
        } else if (q == Q::WantNo) {
            q = Q::No; // "DONT answered by WILL": take it as refused
        }
    } else {
        // Giving up an option in force must be confirmed. In the other states the refusal only
        // settles the matter, without an answer.
        if (q == Q::Yes)
            answer = no;
        q = Q::No;
    }
    if (answer) {
        reply.push_back(IAC);
        reply.push_back(answer);
        reply.push_back(option);
    }
    // Reported even when nothing was answered; replied tells the two cases apart.
    Rfc2217Event e;
    e.kind = Rfc2217Event::Kind::Negotiation;
    e.verb = verb;
    e.option = option;
    e.replied = answer != 0;
    e.dataBefore = dataBefore;
    events.push_back(e);
}

// m_sub holds the unescaped bytes between SB and SE: the option, the command, then the value. An
// event is pushed only if the length fits the command; otherwise a counter goes up and the stream
// carries on.
void Rfc2217Decoder::EndSubnegotiation(std::vector<Rfc2217Event>& events, size_t dataBefore) {
    // Part of the value is lost, so it is not decoded at all, even if its first bytes look
    // complete.
    if (m_subOverflow) {
        ++m_dropped;
        return;
    }
    if (m_subLength == 0) {
        ++m_malformed;
        return;
    }
    if (m_sub[0] != COM_PORT_OPTION)
        return; // another option's subnegotiation: we agreed to none that has one
    if (m_subLength < 2) {
        ++m_malformed;
        return;
    }
    uint8_t command = m_sub[1];
    const uint8_t* value = m_sub.data() + 2;
    size_t length = m_subLength - 2;
    Rfc2217Event e;
    e.kind = Rfc2217Event::Kind::ComPort;
    e.command = command;
    e.dataBefore = dataBefore;
    using namespace Rfc2217;
    switch (command) {
    case SERVER_OFFSET + SIGNATURE:
        // No bound is checked here: m_signature must have room for m_sub.size() - 2 bytes, the
        // longest value that can arrive. The event carries just the length, the text being read
        // through ServerSignature.
        std::copy(value, value + length, m_signature.begin());
        m_signatureLength = length;
        e.value = static_cast<uint32_t>(length);
        break;
    case SERVER_OFFSET + SET_BAUDRATE:
        if (length != 4) {
            ++m_malformed;
            return;
        }
        // Each byte is widened before the shift, as a top byte of 0x80 or more would not fit a
        // signed int. 00 00 25 80 gives 9600.
        e.value = uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 |
                  uint32_t(value[3]);
        break;
    case SERVER_OFFSET + FLOWCONTROL_SUSPEND:
    case SERVER_OFFSET + FLOWCONTROL_RESUME:
        if (length != 0) {
            ++m_malformed;
            return;
        }
        break;
    case SERVER_OFFSET + SET_DATASIZE:
    case SERVER_OFFSET + SET_PARITY:
    case SERVER_OFFSET + SET_STOPSIZE:
    case SERVER_OFFSET + SET_CONTROL:
    case SERVER_OFFSET + NOTIFY_LINESTATE:
    case SERVER_OFFSET + NOTIFY_MODEMSTATE:
    case SERVER_OFFSET + SET_LINESTATE_MASK:
    case SERVER_OFFSET + SET_MODEMSTATE_MASK:
    case SERVER_OFFSET + PURGE_DATA:
        if (length != 1) {
            ++m_malformed;
            return;
        }
        // Passed on as the raw byte; whether it is a meaningful parity, size or state is not
        // checked here.
        e.value = value[0];
        break;
    default:
        ++m_malformed; // a client's code, or none at all
        return;
    }
    events.push_back(e);
}
