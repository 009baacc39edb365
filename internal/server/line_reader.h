// LineReader: the buffered line reading of one miner connection.
//
// A line is everything up to and including the next "\n". A peer that sends
// kBufferSize bytes without a "\n" gets them back as one line (which the
// loop refuses as too long) instead of growing the buffer without bound.
//
// Bytes are read kChunkSize at a time into a buffer inside the reader,
// which the connection task keeps in its loop's frame: there it shares the
// stack page the waiting read holds anyway, where on the heap it would
// cost every idle miner half a kilobyte more.
//
// Thread-safety: one reader thread; the connection may be closed from any
// thread, which ends a pending read.
#pragma once

#include <cstddef>
#include <string>

namespace utility {
class TcpConn;
}  // namespace utility

namespace server {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kChunkSize = 512;

  enum class Status {
    kLine,   // line holds the next line ("\n" included unless the peer closed after it)
    kEnd,    // end of input with nothing read ("EOF" in *err)
    kError,  // a read error; *err holds its text; a partial line is dropped
  };

  explicit LineReader(utility::TcpConn& conn) : conn_(conn) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  [[nodiscard]] Status ReadLine(std::string& line, std::string* err);
  // Bytes read but not yet returned, or the end of input seen: a reader
  // made afresh on this connection would miss them.
  [[nodiscard]] bool Holds() const { return start_ < end_ || eof_; }

 private:
  utility::TcpConn& conn_;
  char buf_[kChunkSize];
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace server
