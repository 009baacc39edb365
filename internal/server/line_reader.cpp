/*
 * Moves buffered bytes into the caller's string and reads again only once the buffer is empty, so
 * each read can fill it from the start.
 */
#include "internal/server/line_reader.h"

#include <cerrno>
#include <cstring>

#include "internal/utility/tcp_conn.h"

namespace server {

LineReader::Status LineReader::ReadLine(std::string& line, std::string* err) {
  line.clear();
  for (;;) {
    const char* from = buf_ + start_;
    const void* nl = std::memchr(from, '\n', end_ - start_);
    if (nl != nullptr) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - from) + 1;
      line.append(from, n);
      start_ += n;
      return Status::kLine;
    }
    line.append(from, end_ - start_);
    start_ = end_ = 0;
    // Tested once per chunk, so a line can reach 4095 + 512 = 4607 bytes.
    if (line.size() >= kBufferSize) return Status::kLine;
    if (eof_) {
      if (!line.empty()) return Status::kLine;
      if (err) *err = conn_.closed() ? "use of closed network connection" : "EOF";
      return Status::kEnd;
    }
    ssize_t r = conn_.Read(buf_, kChunkSize);
    if (r < 0) {
      if (err) *err = std::strerror(errno);
      line.clear();
      return Status::kError;
    }
    if (r == 0) {
      // Stays set: an unfinished last line is returned first, and the next call reports the end
      // without another read.
      eof_ = true;
      continue;
    }
    end_ = static_cast<size_t>(r);
  }
}

}  // namespace server
