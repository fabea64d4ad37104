// MySQL packets read from the PyMySQL connection's buffered stream as
// Connection._read_bytes and _read_packet read them: rows lying whole in
// the stream's buffer are taken in place; any other packet (the end of
// the rows, an error, a row split across reads or over 16 MB, a sequence
// number out of turn) is read by the connection's own `_read_packet` at
// its start. A read that fails fails with PyMySQL's error.
#pragma once

#include "tablescope/failures.hpp"
#include "tablescope/values.hpp"

#include <cstddef>

namespace tablescope::packets {

// The connection's stream, read as Connection._read_bytes reads it.
class Stream {
public:
    Stream(const pins::Driver& driver, frame::Handle raw) noexcept : driver_(driver), raw_(raw) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // The sequence number goes back to the connection however the read
    // ends: finish() on success; on failure here, the failure's exception
    // going on (with this one's as its context, should storing it fail).
    ~Stream();

    // Takes the stream and the next sequence number: 1, or -1.
    int start() noexcept;
    // The read ended, the sequence number stored: 1, or -1.
    int finish() noexcept;
    // The bytes the stream holds, reading the socket once when it holds
    // none (b"" at its end); null with the error PyMySQL raises for the read.
    frame::Ref peek() noexcept;
    // Takes `n` bytes a peek gave from the stream: 1, or -1.
    int consume(std::size_t n) noexcept;
    // consume(), after a row's reading failed: PyMySQL had taken the
    // packet before reading it, so a failure to take it is the failure
    // (the row was never read); else the row's exception stays pending.
    // Always -1.
    int consume_failed(std::size_t n) noexcept;
    // The stream ended inside a packet: as _read_bytes after a short read.
    // Always -1.
    int lost() noexcept;
    // The connection's own _read_packet, at a packet's start.
    frame::Ref read_packet() noexcept;

    long seq = 0;

private:
    int set_timeout() noexcept;
    int store() noexcept;

    const pins::Driver& driver_;
    frame::Handle raw_;
    frame::Ref rfile_;
    bool started_ = false, finished_ = false;
};

// Where the rows' packets go.
struct Rows {
    void* context;
    // A row packet's payload, whole: 1, or -1 (0 is no answer here: a row
    // the reader declines is read by the sink's own fallback).
    int (*row)(void* context, const unsigned char* payload, std::size_t length) noexcept;
    // A packet _read_packet read: 1 when it ended the rows, 0 when not
    // (its row taken), -1.
    int (*packet)(void* context, frame::Handle packet) noexcept;
};

// MySQLResult._read_rowdata_packet's loop over `stream`, each packet to
// `rows`, up to the end of the rows: 1, or -1.
int read_rows(Stream& stream, const Rows& rows) noexcept;

}  // namespace tablescope::packets
