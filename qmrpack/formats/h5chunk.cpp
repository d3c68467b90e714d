#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "qmrpack/formats/h5chunk_internal.h"
#include "qmrpack/parallel/workers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmrpack::detail {

namespace {

std::uint64_t be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// ---- zlib ------------------------------------------------------------------------------------

// Inflates into exactly `out_len` bytes: a stream that ends before or would go on after is
// refused, so a small chunk that inflates to gigabytes costs no more than the frame.
const char* inflate_exact(const unsigned char* in, std::size_t in_len, unsigned char* out,
                          std::size_t out_len) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "the zlib stream cannot be started";
  z.next_in = const_cast<Bytef*>(in);
  z.next_out = out;
  std::size_t in_left = in_len;
  std::size_t out_left = out_len;
  int rc = Z_OK;
  // uInt counts are 32 bits: feed and drain in pieces below 4 GiB.
  while (rc == Z_OK) {
    if (z.avail_in == 0 && in_left > 0) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      in_left -= z.avail_in;
    }
    if (z.avail_out == 0 && out_left > 0) {
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, UINT_MAX));
      out_left -= z.avail_out;
    }
    if (z.avail_out == 0) {
      // The frame is full: only the end of the stream may follow.
      unsigned char probe = 0;
      z.next_out = &probe;
      z.avail_out = 1;
      rc = inflate(&z, Z_FINISH);
      const bool more = z.avail_out == 0;
      inflateEnd(&z);
      if (rc == Z_STREAM_END && !more) return nullptr;
      if (more) return "the chunk inflates to more than its frame";
      return "the chunk's zlib stream is damaged or cut";
    }
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) break;
  }
  const bool full = z.avail_out == 0 && out_left == 0;
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return full ? nullptr : "the chunk inflates to less than its frame";
  return "the chunk's zlib stream is damaged or cut";
}

// The byte shuffle: byte j of item i is stored at j * items + i.
void unshuffle_bytes(const unsigned char* in, unsigned char* out, std::size_t len,
                     std::size_t item) {
  const std::size_t items = len / item;
  for (std::size_t j = 0; j < item; ++j) {
    const unsigned char* plane = in + j * items;
    for (std::size_t i = 0; i < items; ++i) out[i * item + j] = plane[i];
  }
  std::memcpy(out + items * item, in + items * item, len - items * item);
}

// ---- LZ4 -------------------------------------------------------------------------------------

// The LZ4 filter: the size of the chunk (64 bits) and of its blocks (32 bits), then per block
// its stored size and the block, LZ4 or, where it did not shrink, as it is. The blocks are
// located in batches (so that a chunk of countless tiny blocks costs no list of them), and
// each batch is decoded on the worker pool, every block into its own part of the chunk.
const char* decode_lz4(const unsigned char* in, std::size_t in_len, unsigned char* out,
                       std::size_t out_len) {
  if (in_len < 12) return "the LZ4 chunk is cut";
  const std::uint64_t total = be64(in);
  const std::uint32_t block = be32(in + 8);
  if (total != out_len) return "the LZ4 chunk claims another size than its frame";
  if (block == 0 && total != 0) return "the LZ4 chunk has blocks of no size";
  struct Block {
    std::size_t in_at;
    std::size_t stored;
    std::size_t out_at;
    std::size_t want;
  };
  constexpr std::size_t kBatch = 1024;
  std::vector<Block> blocks;
  blocks.reserve(kBatch);
  std::size_t at = 12;
  std::size_t done = 0;
  while (done < out_len) {
    blocks.clear();
    while (done < out_len && blocks.size() < kBatch) {
      const std::size_t want = std::min<std::size_t>(block, out_len - done);
      if (in_len - at < 4) return "the LZ4 chunk is cut";
      const std::uint32_t stored = be32(in + at);
      at += 4;
      if (stored > in_len - at) return "the LZ4 chunk is cut";
      if (stored != want && (stored > INT_MAX || want > INT_MAX)) {
        return "the LZ4 chunk has blocks beyond 2 GiB";
      }
      blocks.push_back(Block{at, stored, done, want});
      at += stored;
      done += want;
    }
    std::atomic<bool> damaged{false};
    const auto decode = [&](std::int64_t b0, std::int64_t b1) {
      for (std::int64_t b = b0; b < b1; ++b) {
        const Block& k = blocks[static_cast<std::size_t>(b)];
        if (k.stored == k.want) {
          std::memcpy(out + k.out_at, in + k.in_at, k.want);
          continue;
        }
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in + k.in_at),
                                            reinterpret_cast<char*>(out + k.out_at),
                                            static_cast<int>(k.stored), static_cast<int>(k.want));
        if (got != static_cast<int>(k.want)) damaged.store(true, std::memory_order_relaxed);
      }
    };
    // A single block (the filter's default for chunks up to 1 GiB) is decoded right here.
    if (blocks.size() == 1) {
      decode(0, 1);
    } else {
      workers_for_chunks(static_cast<std::int64_t>(blocks.size()), 1, decode);
    }
    if (damaged.load()) return "an LZ4 block of the chunk is damaged";
  }
  return nullptr;
}

// ---- bitshuffle ------------------------------------------------------------------------------

// Undoes the bit transposition of one bitshuffle block of `n` items (a multiple of 8) of
// `item` bytes: bit k of byte j of item i is stored in bit i % 8 of byte
// (8 j + k) n / 8 + i / 8 of the block.
void untranspose_scalar(const unsigned char* in, unsigned char* out, std::size_t n,
                        std::size_t item, std::size_t g_begin) {
  const std::size_t row = n / 8;
  for (std::size_t g = g_begin; g < row; ++g) {
    for (std::size_t j = 0; j < item; ++j) {
      // The 8 x 8 bits of items 8g ... 8g+7 in byte j, transposed.
      std::uint64_t x = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        x |= std::uint64_t{in[(8 * j + k) * row + g]} << (8 * k);
      }
      std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
      x = x ^ t ^ (t << 7);
      t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
      x = x ^ t ^ (t << 14);
      t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
      x = x ^ t ^ (t << 28);
      for (std::size_t m = 0; m < 8; ++m) {
        out[(8 * g + m) * item + j] = static_cast<unsigned char>(x >> (8 * m));
      }
    }
  }
}

void untranspose(const unsigned char* in, unsigned char* out, std::size_t n, std::size_t item) {
  std::size_t g_done = 0;
#if defined(__SSE2__)
  // Sixteen groups of eight items at a time: the eight bit rows of byte j are loaded for the
  // sixteen groups, regrouped so that each register holds the eight rows of two groups, and
  // every bit position m of them gathered by one movemask.
  const std::size_t row = n / 8;
  for (; g_done + 16 <= row; g_done += 16) {
    for (std::size_t j = 0; j < item; ++j) {
      const unsigned char* base = in + 8 * j * row + g_done;
      __m128i a[8];
      for (int k = 0; k < 8; ++k) {
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + k * row));
      }
      const __m128i t01l = _mm_unpacklo_epi8(a[0], a[1]);
      const __m128i t01h = _mm_unpackhi_epi8(a[0], a[1]);
      const __m128i t23l = _mm_unpacklo_epi8(a[2], a[3]);
      const __m128i t23h = _mm_unpackhi_epi8(a[2], a[3]);
      const __m128i t45l = _mm_unpacklo_epi8(a[4], a[5]);
      const __m128i t45h = _mm_unpackhi_epi8(a[4], a[5]);
      const __m128i t67l = _mm_unpacklo_epi8(a[6], a[7]);
      const __m128i t67h = _mm_unpackhi_epi8(a[6], a[7]);
      const __m128i u0 = _mm_unpacklo_epi16(t01l, t23l);
      const __m128i u1 = _mm_unpackhi_epi16(t01l, t23l);
      const __m128i u2 = _mm_unpacklo_epi16(t01h, t23h);
      const __m128i u3 = _mm_unpackhi_epi16(t01h, t23h);
      const __m128i w0 = _mm_unpacklo_epi16(t45l, t67l);
      const __m128i w1 = _mm_unpackhi_epi16(t45l, t67l);
      const __m128i w2 = _mm_unpacklo_epi16(t45h, t67h);
      const __m128i w3 = _mm_unpackhi_epi16(t45h, t67h);
      const __m128i v[8] = {
          _mm_unpacklo_epi32(u0, w0), _mm_unpackhi_epi32(u0, w0), _mm_unpacklo_epi32(u1, w1),
          _mm_unpackhi_epi32(u1, w1), _mm_unpacklo_epi32(u2, w2), _mm_unpackhi_epi32(u2, w2),
          _mm_unpacklo_epi32(u3, w3), _mm_unpackhi_epi32(u3, w3),
      };
      // v[q] holds rows 0..7 of group 2q in its low and of group 2q+1 in its high half.
      for (int q = 0; q < 8; ++q) {
        unsigned char* lo = out + (8 * (g_done + 2 * q)) * item + j;
        unsigned char* hi = lo + 8 * item;
        __m128i x = v[q];
        // Bit 7 first: movemask takes the top bit of every byte.
        for (int m = 7; m >= 0; --m) {
          const int bits = _mm_movemask_epi8(x);
          lo[m * item] = static_cast<unsigned char>(bits);
          hi[m * item] = static_cast<unsigned char>(bits >> 8);
          x = _mm_add_epi8(x, x);
        }
      }
    }
  }
#endif
  untranspose_scalar(in, out, n, item, g_done);
}

// Bitshuffle with LZ4: the size of the chunk (64 bits) and of its blocks in bytes (32 bits),
// then per block its LZ4 size and the LZ4 stream of the transposed block; the last items that
// make no multiple of 8 follow as they are. Blocks are independent: they are decoded on the
// worker pool, each thread with a buffer of its own.
const char* decode_bitshuffle(const unsigned char* in, std::size_t in_len, unsigned char* out,
                              std::size_t out_len, std::size_t item) {
  if (in_len < 12) return "the bitshuffle chunk is cut";
  const std::uint64_t total = be64(in);
  const std::uint32_t block_bytes = be32(in + 8);
  if (total != out_len) return "the bitshuffle chunk claims another size than its frame";
  if (item == 0 || out_len % item != 0) return "the bitshuffle chunk does not hold whole items";
  const std::size_t items = out_len / item;
  if (block_bytes == 0 || block_bytes % (8 * item) != 0) {
    return "the bitshuffle chunk has blocks of no usable size";
  }
  const std::size_t block_items = block_bytes / item;
  // The blocks: whole ones, then one of the rest rounded down to a multiple of 8.
  struct Block {
    std::size_t in_at;
    std::size_t stored;
    std::size_t first;
    std::size_t n;
  };
  std::vector<Block> blocks;
  blocks.reserve(items / block_items + 2);
  std::size_t at = 12;
  std::size_t first = 0;
  while (items - first >= 8) {
    const std::size_t n = std::min(block_items, (items - first) / 8 * 8);
    if (in_len - at < 4) return "the bitshuffle chunk is cut";
    const std::uint32_t stored = be32(in + at);
    at += 4;
    if (stored > in_len - at) return "the bitshuffle chunk is cut";
    if (stored > INT_MAX || n * item > INT_MAX)
      return "the bitshuffle chunk has blocks beyond 2 GiB";
    blocks.push_back(Block{at, stored, first, n});
    at += stored;
    first += n;
  }
  const std::size_t rest = (items - first) * item;
  if (in_len - at < rest) return "the bitshuffle chunk is cut";
  std::memcpy(out + first * item, in + at, rest);

  std::atomic<bool> damaged{false};
  const auto chunk = std::max<std::int64_t>(1, static_cast<std::int64_t>(blocks.size()) / 256);
  workers_for_each_thread(static_cast<std::int64_t>(blocks.size()), chunk,
                          [&](const std::function<bool(std::int64_t*, std::int64_t*)>& next) {
                            std::vector<unsigned char> transposed(block_items * item);
                            std::int64_t b0 = 0;
                            std::int64_t b1 = 0;
                            while (next(&b0, &b1)) {
                              for (std::int64_t b = b0; b < b1; ++b) {
                                const Block& k = blocks[static_cast<std::size_t>(b)];
                                const int want = static_cast<int>(k.n * item);
                                const int got =
                                    LZ4_decompress_safe(reinterpret_cast<const char*>(in + k.in_at),
                                                        reinterpret_cast<char*>(transposed.data()),
                                                        static_cast<int>(k.stored), want);
                                if (got != want) {
                                  damaged.store(true, std::memory_order_relaxed);
                                  return;
                                }
                                untranspose(transposed.data(), out + k.first * item, k.n, item);
                              }
                            }
                          });
  return damaged.load() ? "a bitshuffle block of the chunk is damaged" : nullptr;
}

}  // namespace

const char* decode_chunk(ChunkCodec codec, const unsigned char* in, std::size_t in_len,
                         unsigned char* out, std::size_t out_len, std::size_t item) {
  switch (codec) {
    case ChunkCodec::kNone:
      if (in_len != out_len) return "the chunk is stored with another size than its frame";
      std::memcpy(out, in, out_len);
      return nullptr;
    case ChunkCodec::kDeflate:
      return inflate_exact(in, in_len, out, out_len);
    case ChunkCodec::kShuffleDeflate: {
      std::vector<unsigned char> shuffled(out_len);
      if (const char* why = inflate_exact(in, in_len, shuffled.data(), out_len)) return why;
      unshuffle_bytes(shuffled.data(), out, out_len, item);
      return nullptr;
    }
    case ChunkCodec::kLz4:
      return decode_lz4(in, in_len, out, out_len);
    case ChunkCodec::kBitshuffleLz4:
      return decode_bitshuffle(in, in_len, out, out_len, item);
  }
  return "the chunk's filters are not decoded here";
}

}  // namespace qmrpack::detail
