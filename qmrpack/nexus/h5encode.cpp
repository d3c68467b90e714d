// Bitshuffle/LZ4 chunks: the elements of each block are transposed bit by bit (all bits 0 of
// byte 0 of the elements, then all bits 1, ...), which puts the slowly varying high bits of
// detector counts next to each other, and each block is compressed by LZ4 on its own, so that
// the blocks of one chunk are encoded on all worker threads at once.

#include <lz4.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>

#include "qmrpack/nexus/h5encode_internal.h"
#include "qmrpack/parallel/workers.h"

namespace qmrpack::detail {

namespace {

constexpr std::size_t kTargetBlockBytes = 8192;
constexpr std::size_t kMinBlockElements = 128;
// Blocks handed to a thread at once.
constexpr std::int64_t kBlocksPerTask = 64;

void put_be32(unsigned char* at, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) {
    at[k] = static_cast<unsigned char>(v & 0xFFU);
    v >>= 8;
  }
}

void put_be64(unsigned char* at, std::uint64_t v) {
  for (int k = 7; k >= 0; --k) {
    at[k] = static_cast<unsigned char>(v & 0xFFU);
    v >>= 8;
  }
}

// Transposes the 8 x 8 bit matrix whose row r is byte r of `x`: bit c of byte r becomes bit r
// of byte c.
std::uint64_t transpose_8x8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

// The bit transpose of `size` (a multiple of 8) elements: bit k of byte j of element 8q + m
// goes to bit m of byte q of row 8j + k, rows of size / 8 bytes. The bytes are first sorted
// into planes (byte j of every element), whose groups of 8 (or, with SSE2, 16) consecutive
// bytes are then transposed bit by bit. `planes` (O) is scratch of size * element_size bytes.
void bitshuffle_block(const unsigned char* in, unsigned char* out, unsigned char* planes,
                      std::size_t size, std::size_t element_size) {
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j < element_size; ++j) planes[j * size + i] = in[i * element_size + j];
  }
  const std::size_t row = size / 8;
  for (std::size_t j = 0; j < element_size; ++j) {
    const unsigned char* p = planes + j * size;
    unsigned char* rows = out + j * 8 * row;
    std::size_t q = 0;
#if defined(__SSE2__)
    // The sign bits of 16 bytes are one movemask: bit 7 of each byte first, then each bit in
    // turn moved up to the sign by adding the bytes to themselves.
    for (; q + 16 <= size; q += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q));
      for (int k = 7; k >= 0; --k) {
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(x));
        unsigned char* at = rows + static_cast<std::size_t>(k) * row + q / 8;
        at[0] = static_cast<unsigned char>(bits & 0xFFU);
        at[1] = static_cast<unsigned char>(bits >> 8);
        x = _mm_add_epi8(x, x);
      }
    }
#endif
    for (; q < size; q += 8) {
      std::uint64_t x = 0;
      for (std::size_t m = 0; m < 8; ++m) x |= static_cast<std::uint64_t>(p[q + m]) << (8 * m);
      x = transpose_8x8(x);
      for (std::size_t k = 0; k < 8; ++k) {
        rows[k * row + q / 8] = static_cast<unsigned char>(x >> (8 * k));
      }
    }
  }
}

}  // namespace

std::size_t bitshuffle_block_elements(std::size_t element_size) {
  std::size_t n = kTargetBlockBytes / element_size;
  n -= n % 8;
  return n < kMinBlockElements ? kMinBlockElements : n;
}

bool bitshuffle_lz4_chunk(const void* values, std::size_t count, std::size_t element_size,
                          std::vector<unsigned char>* out, std::size_t* length) {
  const auto* in = static_cast<const unsigned char*>(values);
  const std::size_t block = bitshuffle_block_elements(element_size);
  const std::size_t full = count / block;
  const std::size_t last = (count % block) - (count % block) % 8;
  const std::size_t blocks = full + (last != 0 ? 1 : 0);
  const std::size_t rest_bytes = (count % 8) * element_size;
  const std::size_t block_bytes = block * element_size;
  const int bound = LZ4_compressBound(static_cast<int>(block_bytes));
  const std::size_t slot = 4 + static_cast<std::size_t>(bound);

  // Every block is encoded into a slot of its own, then the slots are closed up.
  const std::size_t room = 12 + blocks * slot + rest_bytes;
  if (out->size() < room) out->resize(room);
  unsigned char* base = out->data();
  put_be64(base, static_cast<std::uint64_t>(count) * element_size);
  put_be32(base + 8, static_cast<std::uint32_t>(block_bytes));
  std::vector<std::uint32_t> sizes(blocks);
  std::atomic<bool> failed{false};
  workers_for_chunks(
      static_cast<std::int64_t>(blocks), kBlocksPerTask, [&](std::int64_t begin, std::int64_t end) {
        std::vector<unsigned char> shuffled(block_bytes);
        std::vector<unsigned char> planes(block_bytes);
        for (std::int64_t b = begin; b < end; ++b) {
          const auto i = static_cast<std::size_t>(b);
          const std::size_t size = i < full ? block : last;
          bitshuffle_block(in + i * block_bytes, shuffled.data(), planes.data(), size,
                           element_size);
          unsigned char* to = base + 12 + i * slot;
          const int n = LZ4_compress_default(reinterpret_cast<const char*>(shuffled.data()),
                                             reinterpret_cast<char*>(to + 4),
                                             static_cast<int>(size * element_size), bound);
          if (n <= 0) {
            failed = true;
            return;
          }
          put_be32(to, static_cast<std::uint32_t>(n));
          sizes[i] = static_cast<std::uint32_t>(n) + 4;
        }
      });
  if (failed) return false;
  std::size_t at = 12;
  for (std::size_t i = 0; i < blocks; ++i) {
    // Slots move down only: a block never overtakes its own slot.
    if (at != 12 + i * slot) std::memmove(base + at, base + 12 + i * slot, sizes[i]);
    at += sizes[i];
  }
  std::memcpy(base + at, in + (count - count % 8) * element_size, rest_bytes);
  *length = at + rest_bytes;
  return true;
}

}  // namespace qmrpack::detail
