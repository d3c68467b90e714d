// TIFF files through libtiff, and the read-only qmr stream made from their pages.

#include "qmrpack/formats/tiffio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/dynload/dynload.h"
#include "qmrpack/formats/frames_internal.h"
#include "qmrpack/formats/pilatus_internal.h"
#include "qmrpack/formats/tiffio_internal.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

constexpr const char* kOpenPrefix = "ERROR: open_as_tiff_file:";
constexpr const char* kReadPrefix = "ERROR: get_binary_array:";
// libtiff allocates no single buffer larger than this (a strip whose declared size lies is
// refused instead of allocated): a whole frame of the largest detectors fits.
constexpr tmsize_t kMaxAllocation = tmsize_t{1} << 30;

// The functions of libtiff, loaded with dlopen: its shared libraries (image codecs and the C++
// runtime among them) would otherwise be loaded at every start of every program.
#define VORN_TIFF_FUNCTIONS(X)           \
  X(TIFFFdOpenExt)                       \
  X(TIFFOpenOptionsAlloc)                \
  X(TIFFOpenOptionsFree)                 \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
  X(TIFFClose)                           \
  X(TIFFGetField)                        \
  X(TIFFGetFieldDefaulted)               \
  X(TIFFReadDirectory)                   \
  X(TIFFIsTiled)                         \
  X(TIFFNumberOfStrips)                  \
  X(TIFFReadEncodedStrip)                \
  X(TIFFSetErrorHandler)                 \
  X(TIFFSetWarningHandler)               \
  X(TIFFCurrentDirOffset)                \
  X(TIFFSetSubDirectory)

struct TiffLibrary {
#define VORN_TIFF_MEMBER(name) decltype(&::name) name = nullptr;
  VORN_TIFF_FUNCTIONS(VORN_TIFF_MEMBER)
#undef VORN_TIFF_MEMBER
};

TiffLibrary& tiff() {
  static TiffLibrary library;
  return library;
}

// The last error that libtiff reported, for the one line of a failure.
std::string& tiff_error() {
  static std::string text;
  return text;
}

// The format attribute lets the compiler check the call of vsnprintf against the handler's
// own format argument instead of warning about a format that is not a literal.
__attribute__((format(printf, 2, 0))) void record_error(const char* module, const char* format,
                                                        va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_error() = module != nullptr && module[0] != '\0' ? std::string(module) + ": " + text : text;
}

void ignore_warning(const char*, const char*, va_list) {}

const std::string& load_tiff() {
  static const std::string failure = []() -> std::string {
    TiffLibrary& l = tiff();
#define VORN_TIFF_SYMBOL(name) {#name, dyn_slot(l.name), false},
    const DynSymbol symbols[] = {VORN_TIFF_FUNCTIONS(VORN_TIFF_SYMBOL)};
#undef VORN_TIFF_SYMBOL
    std::string why = dyn_load(VORN_TIFF_LIBRARY, symbols, std::size(symbols));
    if (!why.empty()) return why;
    // libtiff prints its errors and warnings itself unless handlers take them.
    l.TIFFSetErrorHandler(record_error);
    l.TIFFSetWarningHandler(ignore_warning);
    return "";
  }();
  return failure;
}

struct TiffCloser {
  void operator()(TIFF* t) const { tiff().TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// One page: its image and where its header values come from.
struct TiffPage {
  QmrLong Width = 0;
  QmrLong Height = 0;
  int DataType = 0;
  std::size_t Item = 0;
  // Where its directory starts: a page is found again without walking the pages before it.
  std::uint64_t Offset = 0;
  PilatusHeader Header;
  bool Counts = false;  // signed 32-bit counts with a Pilatus header
};

// The page that `t` is at; an empty text, or why it is refused.
std::string read_page(TIFF* t, std::uint64_t file_size, TiffPage& page) {
  TiffLibrary& l = tiff();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 0;
  std::uint16_t samples = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  if (l.TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      l.TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0) {
    return "has no image dimensions";
  }
  l.TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  l.TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  l.TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  l.TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  if (samples != 1) return "has " + std::to_string(samples) + " samples per pixel, not one";
  if (l.TIFFIsTiled(t) != 0) return "is stored in tiles, not strips";
  if (static_cast<std::uint64_t>(width) * height > (std::uint64_t{1} << 30)) {
    return "declares an image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than the library holds";
  }
  int type = 0;
  if (format == SAMPLEFORMAT_UINT) {
    type = bits == 8 ? UnsignedByte : bits == 16 ? UnsignedShort : bits == 32 ? UnsignedInteger : 0;
  } else if (format == SAMPLEFORMAT_INT) {
    type = bits == 8 ? SignedByte : bits == 16 ? SignedShort : bits == 32 ? SignedInteger : 0;
  } else if (format == SAMPLEFORMAT_IEEEFP) {
    type = bits == 32 ? FloatValue : 0;
  }
  if (type == 0) {
    return "holds samples of " + std::to_string(bits) + " bits in sample format " +
           std::to_string(format) + " (8, 16, 32-bit integers and 32-bit floats are read)";
  }
  // The image is allocated before its strips are read: it must fit what the file can hold.
  // Uncompressed rows are in the file; no compression of libtiff packs more than about a
  // thousand bytes into one.
  std::uint16_t compression = COMPRESSION_NONE;
  l.TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * (bits / 8u);
  const std::uint64_t room = compression == COMPRESSION_NONE ? file_size : file_size * 1100;
  if (bytes > room) {
    return "declares an image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than its file of " + std::to_string(file_size) + " bytes holds";
  }
  page.Width = static_cast<QmrLong>(width);
  page.Height = static_cast<QmrLong>(height);
  page.DataType = type;
  page.Item = bits / 8u;
  const char* description = nullptr;
  if (l.TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description != nullptr) {
    page.Header = parse_pilatus_header(description);
  }
  page.Counts = page.Header.Found && type == SignedInteger;
  page.Offset = l.TIFFCurrentDirOffset(t);
  return "";
}

// The frames are the pages of the file.
class TiffSource final : public FrameSource<TiffPage> {
 public:
  TiffPtr file;

  int read_header(DataBlock& block) override {
    const TiffPage* p = frame_of(block);
    if (p == nullptr) {
      std::fprintf(stderr, "ERROR: get_data_header: no frame %" PRId32 "\n", block.SourceFrame);
      return -1;
    }
    insert_frame_symbols(block, p->Width, p->Height, p->DataType);
    if (p->Counts) {
      insert_symbol(block, "Dummy", kCountDummyText);
      insert_symbol(block, "DDummy", kCountDDummyText);
    }
    for (const auto& [key, value] : p->Header.Keys) insert_string(block, key, value);
    return 0;
  }

  int read_array(const DataBlock& block, unsigned char* target, std::size_t len) override {
    const TiffPage* p = frame_of(block);
    if (p == nullptr) {
      std::fprintf(stderr, "%s no frame %" PRId32 "\n", kReadPrefix, block.SourceFrame);
      return -1;
    }
    const std::size_t row = static_cast<std::size_t>(p->Width) * p->Item;
    const std::size_t total = row * static_cast<std::size_t>(p->Height);
    if (total != len) {
      std::fprintf(stderr, "%s frame %" PRId32 " of %s does not match its header\n", kReadPrefix,
                   block.SourceFrame, name.c_str());
      return -1;
    }
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "%s page %" PRId32 " of %s: %s\n", kReadPrefix, block.SourceFrame,
                   name.c_str(), why.c_str());
      return -1;
    };
    TiffLibrary& l = tiff();
    tiff_error().clear();
    if (l.TIFFSetSubDirectory(file.get(), p->Offset) != 1) {
      return fail("cannot be found again (" + tiff_error() + ")");
    }
    std::uint32_t rows_per_strip = 0;
    l.TIFFGetFieldDefaulted(file.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    const std::uint64_t height = static_cast<std::uint64_t>(p->Height);
    if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = p->Height;
    const std::uint64_t strips = (height + rows_per_strip - 1) / rows_per_strip;
    if (l.TIFFNumberOfStrips(file.get()) < strips) {
      return fail("has " + std::to_string(l.TIFFNumberOfStrips(file.get())) + " strips, not the " +
                  std::to_string(strips) + " its rows need");
    }
    // Every strip must decode to exactly its rows: one that yields less lies about its size
    // (or is cut), and the rest of the image would be left undefined.
    std::size_t done = 0;
    for (std::uint64_t s = 0; s < strips; ++s) {
      const std::size_t want = row * static_cast<std::size_t>(std::min<std::uint64_t>(
                                         rows_per_strip, height - s * rows_per_strip));
      const tmsize_t got = l.TIFFReadEncodedStrip(file.get(), static_cast<std::uint32_t>(s),
                                                  target + done, static_cast<tmsize_t>(want));
      if (got < 0)
        return fail("strip " + std::to_string(s) + " cannot be read (" + tiff_error() + ")");
      if (static_cast<std::size_t>(got) != want) {
        return fail("strip " + std::to_string(s) + " holds " + std::to_string(got) +
                    " bytes, not " + std::to_string(want));
      }
      done += want;
    }
    if (p->Counts) {
      dummy_invalid_counts(reinterpret_cast<std::int32_t*>(target), total / 4, p->Header.HaveCutoff,
                           p->Header.Cutoff);
    }
    return 0;
  }
};

}  // namespace

bool is_tiff_file(FILE* file) {
  unsigned char start[4];
  if (file == nullptr || std::fread(start, 1, sizeof start, file) != sizeof start) return false;
  const bool little =
      start[0] == 'I' && start[1] == 'I' && (start[2] == 42 || start[2] == 43) && start[3] == 0;
  const bool big =
      start[0] == 'M' && start[1] == 'M' && start[2] == 0 && (start[3] == 42 || start[3] == 43);
  return little || big;
}

int open_as_tiff_stream(const char* fname, const char* mode, int* pErrorValue) {
  auto set_error = [&](int value) {
    if (pErrorValue != nullptr) *pErrorValue = value;
  };
  if (fname == nullptr || mode == nullptr ||
      (std::strcmp(mode, "old") != 0 && std::strcmp(mode, "read") != 0)) {
    set_error(CouldNotOpenFile);
    return -1;
  }
  if (const std::string& failure = load_tiff(); !failure.empty()) {
    std::fprintf(stderr, "%s %s: libtiff cannot be loaded: %s\n", kOpenPrefix, fname,
                 failure.c_str());
    set_error(CouldNotOpenFile);
    return -1;
  }
  int stream = -1;
  auto fail = [&](int error) {
    if (stream >= 0) release_stream(stream);
    set_error(error);
    return -1;
  };
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s %s: %s\n", kOpenPrefix, fname, why.c_str());
    return fail(CouldNotOpenFile);
  };
  try {
    TiffLibrary& l = tiff();
    auto source = std::make_unique<TiffSource>();
    source->name = fname;
    std::string why;
    OwnedFd fd(open_regular(fname, O_RDONLY, &why));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return refuse(why.empty() ? "cannot be opened" : why);
    TIFFOpenOptions* options = l.TIFFOpenOptionsAlloc();
    if (options == nullptr) return fail(CouldNotMallocMemory);
    l.TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxAllocation);
    tiff_error().clear();
    // "m": read with pread, not through a map of the file (a file cut while it is mapped would
    // end the process).
    source->file.reset(l.TIFFFdOpenExt(fd.get(), fname, "rm", options));
    l.TIFFOpenOptionsFree(options);
    if (!source->file) return refuse("cannot be read as a TIFF file (" + tiff_error() + ")");
    fd.release();  // closed by TIFFClose
    for (;;) {
      if (source->frames.size() >= static_cast<std::size_t>(TiffMaxPages)) {
        return refuse("has more than " + std::to_string(TiffMaxPages) + " pages");
      }
      TiffPage page;
      why = read_page(source->file.get(), static_cast<std::uint64_t>(st.st_size), page);
      if (!why.empty()) {
        return refuse("page " + std::to_string(source->frames.size() + 1) + " " + why);
      }
      source->frames.push_back(std::move(page));
      tiff_error().clear();
      if (l.TIFFReadDirectory(source->file.get()) != 1) {
        // The end of the pages, or a damaged directory (then libtiff said why).
        if (!tiff_error().empty()) {
          return refuse("page " + std::to_string(source->frames.size() + 1) + " cannot be read (" +
                        tiff_error() + ")");
        }
        break;
      }
    }
    FilePtr channel = open_regular_stream(fname);
    if (!channel) return refuse("cannot be opened");
    const auto count = static_cast<QmrLong>(source->frames.size());
    const int opened =
        open_frame_stream(fname, std::move(source), std::move(channel), count, pErrorValue);
    if (opened < 0) return -1;
    stream = opened;
  } catch (const std::bad_alloc&) {
    return fail(CouldNotMallocMemory);
  }
  set_error(RoutineSucceeded);
  return stream;
}

}  // namespace qmrpack::detail

int open_as_tiff_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus) {
  const int stream = qmrpack::detail::open_as_tiff_stream(fname, mode, pErrorValue);
  if (pstatus != nullptr) *pstatus = stream >= 0 ? status_success : status_error;
  return stream;
}
