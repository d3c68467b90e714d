// The stream of a file of frames, read only.

#include <string>
#include <utility>

#include "qmrpack/formats/frames_internal.h"

namespace qmrpack::detail {

// Reserves the stream first, then fills its entry with one empty block per frame and hands over
// the source and the open file last. After the reservation, each failure releases the stream
// again.
int open_frame_stream(const char* fname, std::unique_ptr<BlockSource> source, FilePtr channel,
                      QmrLong frames, int* pErrorValue) {
  const int stream = reserve_stream(fname, pErrorValue);
  if (stream < 0) return -1;
  auto fail = [&](int error) {
    release_stream(stream);
    if (pErrorValue != nullptr) *pErrorValue = error;
    return -1;
  };
  try {
    DataFile& df = *file_entry(stream);
    std::string chain_key;
    if (!find_chainkey(df, 1, chain_key)) return fail(ErrorCreatingGeneralBlock);
    DataChain* chain = insert_data_chain(df, chain_key);
    for (QmrLong f = 1; f <= frames; ++f) {
      DataBlock* block = insert_data_block(*chain, std::to_string(f));
      // Counts from 1, like the block's key: with three frames, block "3" has SourceFrame 3, which
      // frame_of maps to frames[2].
      block->SourceFrame = f;
      block->Flags.HeaderExternal = true;
      block->Flags.DataExternal = true;
      df.LastBlockInFile = block;
    }
    df.Source = std::move(source);
    if (!attach_read_only_channel(df, std::move(channel))) return fail(CouldNotSetBuffer);
  } catch (...) {
    // The caller has no stream number yet when an exception passes through, so the entry must be
    // released here.
    release_stream(stream);
    throw;
  }
  if (pErrorValue != nullptr) *pErrorValue = RoutineSucceeded;
  return stream;
}

void insert_frame_symbols(DataBlock& block, QmrLong dim1, QmrLong dim2, int data_type) {
  insert_symbol(block, "Dim_1", std::to_string(dim1));
  insert_symbol(block, "Dim_2", std::to_string(dim2));
  insert_symbol(block, "DataType", qmr_datatype2string(data_type));
  // The source's read_array must therefore deliver uncompressed values in native byte order,
  // whatever the file stores.
  insert_symbol(block, "ByteOrder", qmr_byteorder2string(qmr_byteorder()));
  insert_symbol(block, "Compression", "None");
}

}  // namespace qmrpack::detail
