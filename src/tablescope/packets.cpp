/*
 * Reads MySQL row packets straight out of the PyMySQL connection's buffered stream. read_rows
 * peeks at the buffered bytes and parses each 4-byte header (a 3-byte little-endian length, then a
 * sequence byte). Each row payload that lies whole in the buffer goes to rows.row in place, and
 * the bytes used are then consumed. A row cut off by the buffer's end is gathered in Pending over
 * later chunks. Any other packet is left to the connection's own _read_packet, whose packet goes
 * to rows.packet until that reports the end. Stream::seq tracks the connection's _next_seq_id: it
 * is loaded by start, written back before each driver read and at finish, and written back by the
 * destructor when a read stops early.
 */
#include "tablescope/packets.hpp"

#include <cerrno>

#include "frame/statement.hpp"
#include "tablescope/state.hpp"

namespace tablescope::packets {

using frame::Handle;
using frame::Ref;

namespace {

frame::Name n_next_seq_id{"_next_seq_id"}, n_settimeout{"settimeout"}, n_read_timeout{"_read_timeout"},
    n_current_timeout{"_current_timeout"}, n_peek{"peek"}, n_force_close{"_force_close"}, n_errno{"errno"};
// The texts of PyMySQL's lost-connection error; peek wraps the OSError between t_lost_during and
// t_close.
frame::Text t_lost{"Lost connection to MySQL server during query"},
    t_lost_during{"Lost connection to MySQL server during query ("}, t_close{")"};

// Headers of this length or more go to the driver, so the reader never handles a packet whose
// payload continues.
constexpr std::size_t kMaxPacket = 0xFFFFFF;  // a payload this long continues in the next packet

// A row packet's payload begun in one chunk and ended in a later one.
class Pending {
public:
    bool active() const noexcept { return active_; }
    // Never negative: read_rows adds at most missing() bytes after begin.
    std::size_t missing() const noexcept { return length_ - bytes_.size(); }
    // Reuses the buffer from an earlier split row; returns append's result, negative on failure.
    int begin(std::size_t length, const unsigned char* data, std::size_t n) noexcept {
        active_ = true;
        length_ = length;
        bytes_.truncate(0);
        return bytes_.append(data, n);
    }
    int add(const unsigned char* data, std::size_t n) noexcept { return bytes_.append(data, n); }
    bool complete() const noexcept { return bytes_.size() == length_; }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    // Clearing active_ makes the next chunk's parsing start at a header again.
    void end() noexcept {
        active_ = false;
        bytes_.release();
    }

private:
    values::Values<unsigned char> bytes_;
    std::size_t length_ = 0;
    bool active_ = false;
};

}  // namespace

// Only an abandoned read (an error after start) gets here; the pending exception is set aside so
// store can run, then passed to chain_onto.
Stream::~Stream() {
    if (started_ && !finished_) {
        PyObject* pending = PyErr_GetRaisedException();
        store();
        failures::chain_onto(pending);
    }
}

// finished_ is set first, so the destructor does not store again even if this store fails.
int Stream::finish() noexcept {
    finished_ = true;
    return store();
}

// A non-int _next_seq_id becomes -1 and is rejected; a failed PyLong_AsLong keeps its own
// exception. For example, 256 is out of the byte range.
int Stream::start() noexcept {
    rfile_ = raw_.attr(n::rfile);
    Ref number = raw_.attr(n_next_seq_id);
    if (!rfile_ || !number) return -1;
    seq = PyLong_Check(number.ptr()) ? PyLong_AsLong(number.ptr()) : -1;
    if (seq < 0 || seq > 255) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the connection's sequence number is not a byte");
        return -1;
    }
    started_ = true;
    return 1;
}

// Loops only to retry a read interrupted by EINTR. Any other OSError force-closes and raises the
// lost-connection error with its text. Any other exception force-closes and is re-raised.
Ref Stream::peek() noexcept {
    for (;;) {
        if (set_timeout() < 0) return {};
        Ref chunk = rfile_.attr(n_peek)();
        if (chunk) {
            if (PyBytes_CheckExact(chunk.ptr())) return chunk;
            PyErr_SetString(PyExc_SystemError, "the stream's peek gave no bytes object");
            return {};
        }
        // Checked while the exception is still raised, before the handler takes it.
        const bool os_error = PyErr_ExceptionMatches(PyExc_OSError);
        frame::Handler e;  // except OSError as e: / except BaseException:
        if (os_error) {
            // if e.errno == errno.EINTR: continue
            Ref number = e.attr(n_errno);
            if (!number) return {};
            // A non-int errno counts as 0, so it is never taken for EINTR.
            const long code = PyLong_Check(number.ptr()) ? PyLong_AsLong(number.ptr()) : 0;
            if (code == -1 && PyErr_Occurred()) return {};
            if (code == EINTR) continue;
        }
        // self._force_close()
        if (!raw_.attr(n_force_close)()) return {};
        if (!os_error) {
            // raise
            e.restore();
            return {};
        }
        // raise err.OperationalError(CR.CR_SERVER_LOST, f"Lost connection to MySQL server during query ({e})")
        failures::lost(driver_, frame::fstring({t_lost_during, e, t_close}));
        return {};
    }
}

// Reads exactly n bytes that a peek showed; a non-bytes or short result means the stream ended,
// which is handled as lost().
int Stream::consume(std::size_t n) noexcept {
    Ref size = frame::steal(PyLong_FromSize_t(n));
    Ref taken = size ? rfile_.attr(n::read)(size) : Ref();
    if (!taken) return -1;
    if (!PyBytes_CheckExact(taken.ptr()) || static_cast<std::size_t>(PyBytes_GET_SIZE(taken.ptr())) != n)
        return lost();
    return 1;
}

// The row's exception is held aside while the packet's bytes are taken; if taking them fails, that
// failure replaces it.
int Stream::consume_failed(std::size_t n) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    if (consume(n) > 0) PyErr_SetRaisedException(error);
    else Py_XDECREF(error);
    return -1;
}

int Stream::lost() noexcept {
    // self._force_close()
    if (!raw_.attr(n_force_close)()) return -1;
    // raise err.OperationalError(CR.CR_SERVER_LOST, "Lost connection to MySQL server during query")
    return failures::lost(driver_, t_lost);
}

// Stores seq first so _read_packet checks the current number, then reloads it because the driver
// advanced it.
Ref Stream::read_packet() noexcept {
    if (store() < 0) return {};
    Ref packet = raw_.attr(n::read_packet)();
    if (!packet) return {};
    Ref number = raw_.attr(n_next_seq_id);
    if (!number) return {};
    seq = PyLong_AsLong(number.ptr());
    if (seq == -1 && PyErr_Occurred()) return {};
    return packet;
}

// The socket's timeout, set as PyMySQL sets it before reading: 1, or -1.
int Stream::set_timeout() noexcept {
    Ref timeout = raw_.attr(n_read_timeout);
    if (!timeout) return -1;
    // With a timeout per read, settimeout is always called and _current_timeout is left alone;
    // otherwise the call is skipped when the two are equal.
    if (!driver_.timeout_per_read) {
        // if self._current_timeout != self._read_timeout:
        Ref current = raw_.attr(n_current_timeout);
        if (!current) return -1;
        const int same = PyObject_RichCompareBool(current.ptr(), timeout.ptr(), Py_EQ);
        if (same < 0) return -1;
        if (same) return 1;
    }
    // self._sock.settimeout(self._read_timeout)
    if (!raw_.attr(n::sock).attr(n_settimeout)(timeout)) return -1;
    // self._current_timeout = self._read_timeout
    if (driver_.timeout_per_read) return 1;
    return frame::setattr(raw_, n_current_timeout, timeout) == 0 ? 1 : -1;
}

// self._next_seq_id = seq: 1, or -1.
int Stream::store() noexcept {
    Ref number = frame::steal(PyLong_FromLong(seq));
    return number && frame::setattr(raw_, n_next_seq_id, number) == 0 ? 1 : -1;
}

int read_rows(Stream& stream, const Rows& rows) noexcept {
    if (stream.start() < 0) return -1;
    Pending pending;
    for (;;) {
        Ref chunk = stream.peek();
        if (!chunk) return -1;
        const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(chunk.ptr()));
        const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()));
        // An empty chunk means the socket is at its end; in the middle of a row that is a lost
        // connection.
        if (size == 0 && pending.active()) return stream.lost();
        std::size_t used = 0;
        // An empty chunk with no row pending is left to the driver's read, which handles the end.
        bool by_driver = size == 0;
        if (pending.active()) {
            // For example, 100 bytes missing and a 60-byte chunk gives used 60 and the row stays
            // pending; the next chunk supplies the other 40.
            used = pending.missing() < size ? pending.missing() : size;
            if (pending.add(data, used) < 0) return -1;
            if (pending.complete()) {
                const int taken = rows.row(rows.context, pending.data(), pending.size());
                pending.end();
                // used counts only this row's tail, which PyMySQL would already have taken.
                if (taken < 0) return stream.consume_failed(used);
            }
        }
        while (!pending.active() && used < size) {
            const unsigned char* at = data + used;
            const std::size_t left = size - used;
            // A header and the payload's first byte tell a row packet from
            // the others, which the driver reads.
            if (left < 5) {
                by_driver = true;
                break;
            }
            // For example, bytes 0x2C 0x01 0x00 give a length of 300.
            const std::size_t length = at[0] | static_cast<std::size_t>(at[1]) << 8 | static_cast<std::size_t>(at[2]) << 16;
            // Out-of-turn sequence, empty or maximal length, 0xFF error, or 0xFE with a payload
            // under 9 bytes: the driver reads these from their header.
            if (at[3] != stream.seq || length == 0 || length >= kMaxPacket || at[4] == 0xFF ||
                (at[4] == 0xFE && length < 9)) {
                by_driver = true;
                break;
            }
            // Advanced only for packets taken here, wrapping from 255 to 0.
            stream.seq = (stream.seq + 1) & 0xFF;
            // For example, with 10 bytes left, a length of 6 uses all 10 bytes; a length of 20
            // starts Pending with 6 bytes, leaving 14 missing.
            if (length <= left - 4) {
                used += 4 + length;
                // used already includes this packet, so the failed row's bytes are consumed along
                // with the rows before it.
                if (rows.row(rows.context, at + 4, length) < 0) return stream.consume_failed(used);
            } else {
                if (pending.begin(length, at + 4, left - 4) < 0) return -1;
                used = size;
            }
        }
        // Everything parsed in this chunk is taken in one read, including a split row's head,
        // before any driver read.
        if (used && stream.consume(used) < 0) return -1;
        if (!by_driver) continue;
        // packet = self.connection._read_packet()
        Ref packet = stream.read_packet();
        if (!packet) return -1;
        // A nonzero answer ends the rows, and finish writes seq back.
        const int end = rows.packet(rows.context, packet);
        if (end < 0) return -1;
        if (end) return stream.finish();
    }
}

}  // namespace tablescope::packets
