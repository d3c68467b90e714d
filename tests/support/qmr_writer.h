#pragma once
// A small writer of qmr files for reader tests, independent of the library: headers are
// made from key/value pairs exactly as given (values already in their stored form), padded
// with spaces to a chosen length, and followed by raw binary bytes.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test {

using QmrSymbols = std::vector<std::pair<std::string, std::string>>;

struct QmrBlockDesc {
  /// Written in this order as "key = value ;" CR LF.
  QmrSymbols symbols;
  /// Raw header text written after the symbols (comments, broken lines, ...).
  std::string body;
  /// Total header length, "{" CR LF and CR LF "}" LF included, reached with spaces; 0 for
  /// the shortest header.
  std::size_t header_size = 0;
  /// Bytes of the binary section, then spaces up to `binary_size` (when larger).
  std::string binary;
  std::size_t binary_size = 0;
};

/// The header text of `symbols` and `body`, padded to `header_size` bytes (0: no padding).
std::string qmr_header_text(const QmrSymbols& symbols, std::size_t header_size,
                            const std::string& body = "");

/// Header and binary section of one block.
std::string qmr_block_bytes(const QmrBlockDesc& block);

/// The blocks one after the other.
std::string qmr_file_bytes(const std::vector<QmrBlockDesc>& blocks);

/// Little-endian IEEE bytes of `values`.
std::string float_bytes(const std::vector<float>& values);

}  // namespace vorn_test
