/*
 * Builds test files in memory as byte strings: a file is its blocks joined, and a block is its
 * padded header followed by its padded binary section. The sizes in a block description are
 * minimums, so one smaller than the content adds nothing and cuts nothing.
 */
#include "tests/support/qmr_writer.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vorn_test {

std::string qmr_header_text(const QmrSymbols& symbols, std::size_t header_size,
                            const std::string& body) {
  std::string text = "{\r\n";
  for (const auto& [key, value] : symbols) text += key + " = " + value + " ;\r\n";
  text += body;
  const std::string end = "\r\n}\n";
  // The closing's length is added on the left, so the unsigned subtraction below cannot wrap when
  // the header is already long enough.
  if (text.size() + end.size() < header_size)
    text.append(header_size - text.size() - end.size(), ' ');
  return text + end;
}

std::string qmr_block_bytes(const QmrBlockDesc& block) {
  std::string bytes = qmr_header_text(block.symbols, block.header_size, block.body) + block.binary;
  if (block.binary.size() < block.binary_size) {
    bytes.append(block.binary_size - block.binary.size(), ' ');
  }
  return bytes;
}

std::string qmr_file_bytes(const std::vector<QmrBlockDesc>& blocks) {
  std::string bytes;
  for (const QmrBlockDesc& block : blocks) bytes += qmr_block_bytes(block);
  return bytes;
}

std::string float_bytes(const std::vector<float>& values) {
  std::string bytes;
  for (float v : values) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    // The lowest byte goes first on any host: 1.0F has the bits 0x3F800000 and gives 00 00 80 3F.
    for (int i = 0; i < 4; ++i) {
      bytes += static_cast<char>(bits & 0xFFu);
      bits >>= 8;
    }
  }
  return bytes;
}

}  // namespace vorn_test
