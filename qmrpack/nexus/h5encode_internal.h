#pragma once
// The stored bytes of one chunk of an HDF5 dataset as its filters would write them, made on
// the worker threads so that the NeXus writer can hand finished chunks to the library.

#include <cstddef>
#include <vector>

namespace qmrpack::detail {

/// Elements of one bitshuffle block: 8192 bytes of elements, a multiple of 8.
std::size_t bitshuffle_block_elements(std::size_t element_size);

/// Encodes `count` (I) elements of `element_size` (I) bytes at `values` (I) as the bitshuffle
/// filter (32008) with LZ4 stores a chunk: the uncompressed size (8 bytes) and the block size
/// in bytes (4 bytes), both big-endian; then per block of bitshuffle_block_elements the
/// compressed size (4 bytes, big-endian) and the LZ4 block of the bit-transposed elements; the
/// last elements that do not fill a group of 8 are stored as they are. Into the first
/// `*length` (O) bytes of `out` (O), which keeps its larger size from call to call (so that it
/// is not cleared again for every chunk). Returns false when LZ4 fails.
bool bitshuffle_lz4_chunk(const void* values, std::size_t count, std::size_t element_size,
                          std::vector<unsigned char>* out, std::size_t* length);

}  // namespace qmrpack::detail
