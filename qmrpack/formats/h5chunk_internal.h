#pragma once
// Decoders of the compressed chunks of HDF5 image stacks, as the detectors' filters store them,
// for chunks that the reader takes from the file as they are stored (direct chunk reads). Every
// size a chunk claims is checked against the size the frame must have before anything is
// allocated or written: a chunk that claims more, or that decodes to more or less, is refused.

#include <cstddef>
#include <cstdint>

namespace qmrpack::detail {

/// HDF5 filter identifiers of the pipelines decoded here.
inline constexpr int kH5FilterDeflate = 1;
inline constexpr int kH5FilterShuffle = 2;
inline constexpr int kH5FilterLz4 = 32004;
inline constexpr int kH5FilterBitshuffle = 32008;

/// A chunk's filter pipeline as far as it is decoded here.
enum class ChunkCodec {
  kNone,            // stored as it is
  kDeflate,         // zlib stream
  kShuffleDeflate,  // byte shuffle, then zlib stream
  kLz4,             // the LZ4 filter's blocks
  kBitshuffleLz4,   // bitshuffle with LZ4 blocks
};

/// Decodes the stored chunk `in` (I, `in_len` bytes) of codec `codec` into `out` (O), which
/// must become exactly `out_len` bytes of items of `item` bytes. The bitshuffle blocks are
/// decoded on the worker pool. Returns nullptr on success, else why the chunk is refused (a
/// static text).
const char* decode_chunk(ChunkCodec codec, const unsigned char* in, std::size_t in_len,
                         unsigned char* out, std::size_t out_len, std::size_t item);

}  // namespace qmrpack::detail
