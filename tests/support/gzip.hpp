#pragma once

// gzip for fake peers that compress their answers (zlib; link ZLIB::ZLIB).

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace wardline::test {

// One gzip stream cut into pieces: piece i holds parts[i] compressed and
// flushed, so a reader can decode each piece as it arrives; the last piece
// ends the stream.
inline std::vector<std::string> gzip_pieces(const std::vector<std::string>& parts) {
  z_stream z{};
  // 15 + 16: a gzip wrapper around the deflate data.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    z.avail_in = static_cast<uInt>(parts[i].size());
    std::string piece;
    int rc = Z_OK;
    do {
      char buffer[16384];
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      piece.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    pieces.push_back(std::move(piece));
  }
  deflateEnd(&z);
  return pieces;
}

inline std::string gzip(std::string_view text) { return gzip_pieces({std::string(text)})[0]; }

}  // namespace wardline::test
