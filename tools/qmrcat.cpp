// qmrcat: writes the image blocks of several qmr files into one new file, in the order of their
// image numbers, each image with all its blocks (variances and other chains). Blocks are copied
// without decoding their arrays; the merged file is written under a temporary name next to the
// output and renamed when it is complete, so that a failed merge leaves no partial file.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "tools/tool_options.h"

namespace {

using vorn_tools::option_word;
using vorn_tools::parse_long;

constexpr const char* kUsage = "usage: qmrcat [-r] [-f FIRST] -o OUTPUT INPUT...\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Writes the image blocks of the qmr files INPUT... into the new qmr file OUTPUT, in the\n"
      "order of their image numbers, every image with all its blocks (its variances and other\n"
      "chains) in the order of its input. Arrays are copied byte for byte, not decoded. OUTPUT\n"
      "is replaced when the merge has succeeded and is never one of the inputs nor a file that\n"
      "one reads (linked data files, frame files, external binary files); a name ending\n"
      "in .gz or .Z is compressed, and so are inputs read.\n"
      "  -o, --output=OUTPUT  the merged file\n"
      "  -r, --renumber       number the images anew, consecutively from 1, in the order of the\n"
      "                       inputs (each input in the order of its image numbers); without\n"
      "                       it, an image number in two inputs is an error\n"
      "  -f, --first=FIRST    the same, from FIRST\n"
      "  -h, --help           this text\n"
      "Exit status: 0 on success, 1 when the merge failed (OUTPUT is then unchanged), 2 for a\n"
      "usage error.\n",
      stdout);
}

int usage_error(const char* problem, const char* what) {
  std::fprintf(stderr, "qmrcat: %s%s\n", problem, what);
  std::fputs(kUsage, stderr);
  return 2;
}

// The name of a library error value, without the line ends of qmr_report_data_error.
std::string error_name(int err) {
  std::string text = qmr_report_data_error(err);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

bool same_key(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

using Values = std::vector<std::pair<std::string, std::string>>;

struct Input {
  std::string name;
  bool general_on_disk = false;
  // What the general block gives every block: its values besides those of the format.
  Values general;
  bool inherit = false;
};

struct Image {
  std::size_t input = 0;
  QmrLong number = 0;
  QmrLong out_number = 0;
  std::vector<QmrLong> chains;  // in the order of the input file
};

// The file that the merge replaces, when it exists: no input may read it.
struct OutputFile {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};
OutputFile g_output;

// Whether the open input `stream` (named `name`) reads the output: the input itself, or a file
// that it takes images from (linked data files, frame files, external binary files), under any
// name. Says so when it does.
bool reads_output(int stream, const std::string& name) {
  if (!g_output.exists) return false;
  std::vector<std::string> files;
  int err = RoutineSucceeded;
  int status = status_success;
  qmr_files_read(stream, &files, &err, &status);
  for (const std::string& file : files) {
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && st.st_dev == g_output.device &&
        st.st_ino == g_output.inode) {
      std::fprintf(stderr, "qmrcat: %s: the output is read by this input (%s)\n", name.c_str(),
                   file.c_str());
      return true;
    }
  }
  return false;
}

// Open input streams, at most a few at once (the library has 20 streams, one of them for the
// output): the least recently used is closed to make room.
class Streams {
 public:
  explicit Streams(const std::vector<Input>& inputs) : inputs_(inputs) {}
  ~Streams() {
    for (const auto& [input, entry] : open_) close(entry.stream);
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The stream of input `i`, or -1 after a message.
  int get(std::size_t i) {
    ++clock_;
    auto it = open_.find(i);
    if (it != open_.end()) {
      it->second.used = clock_;
      return it->second.stream;
    }
    if (open_.size() >= kMaxOpen) {
      auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      close(oldest->second.stream);
      open_.erase(oldest);
    }
    int err = RoutineSucceeded;
    int status = status_success;
    const int stream = qmr_open_data_file(inputs_[i].name.c_str(), "read", &err, &status);
    if (status != status_success || stream < 0) {
      std::fprintf(stderr, "qmrcat: %s: cannot be read (%s)\n", inputs_[i].name.c_str(),
                   error_name(err).c_str());
      return -1;
    }
    if (reads_output(stream, inputs_[i].name)) {
      close(stream);
      return -1;
    }
    open_[i] = {stream, clock_};
    return stream;
  }

 private:
  static constexpr std::size_t kMaxOpen = 16;
  struct Entry {
    int stream;
    std::uint64_t used;
  };
  static void close(int stream) {
    int err = RoutineSucceeded;
    int status = status_success;
    qmr_close_data_file(stream, &err, &status);
  }
  const std::vector<Input>& inputs_;
  std::map<std::size_t, Entry> open_;
  std::uint64_t clock_ = 0;
};

// The temporary file of the merge, removed on every exit that does not rename it to the
// output: a failure, the library ending the process, or a signal (SLURM cancelling the job).
char g_temporary[4096];

void remove_temporary() {
  if (g_temporary[0] != '\0') unlink(g_temporary);
}

void on_signal(int sig) {
  if (g_temporary[0] != '\0') unlink(g_temporary);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Reads the blocks of input `i` into `images` and its general values into `input`; false after
// a message.
bool scan_input(Streams& streams, std::size_t i, Input& input, std::vector<Image>& images) {
  const int stream = streams.get(i);
  if (stream < 0) return false;
  const char* name = input.name.c_str();
  std::vector<QmrBlockInfo> blocks;
  int err = RoutineSucceeded;
  int status = status_success;
  qmr_list_blocks(stream, &blocks, &err, &status);
  if (status != status_success) {
    if (err == ErrorLocatingBlocks) {
      std::fprintf(stderr, "qmrcat: %s: damaged or cut after its last whole block\n", name);
    } else {
      std::fprintf(stderr, "qmrcat: %s: its blocks cannot be read (%s)\n", name,
                   error_name(err).c_str());
    }
    return false;
  }
  const int count = qmr_count_blocks(stream, &err, &status);
  const auto listed = std::count_if(blocks.begin(), blocks.end(),
                                    [](const QmrBlockInfo& b) { return b.DataChain != 0; });
  if (status != status_success || count != listed) {
    std::fprintf(stderr, "qmrcat: %s: %ld block(s) that no chain and image number address\n", name,
                 static_cast<long>(count) - static_cast<long>(listed));
    return false;
  }
  std::map<QmrLong, std::size_t> by_number;
  for (const QmrBlockInfo& block : blocks) {
    if (block.DataChain == 0) {
      input.general_on_disk = block.HeaderSize > 0;
      for (const std::string& key : block.Keys) {
        if (key.size() >= 4 && strncasecmp(key.c_str(), "QMR_", 4) == 0) continue;
        if (same_key(key, "HeaderID") || same_key(key, "Size")) continue;
        const char* value = nullptr;
        qmr_read_header_string(stream, 0, 0, key.c_str(), &value, &err, &status);
        if (status != status_success || value == nullptr) {
          std::fprintf(stderr, "qmrcat: %s: general block value %s cannot be read (%s)\n", name,
                       key.c_str(), error_name(err).c_str());
          return false;
        }
        input.general.emplace_back(key, value);
      }
      continue;
    }
    auto [at, fresh] = by_number.emplace(block.DataNumber, images.size());
    if (fresh) images.push_back({i, block.DataNumber, block.DataNumber, {}});
    images[at->second].chains.push_back(block.DataChain);
  }
  return true;
}

struct Options {
  std::string output;
  bool renumber = false;
  QmrLong first = 1;
  std::vector<std::string> inputs;
};

enum class Outcome { Done, Failed, NotInOrder };

// The merge into the temporary file. Parts given in the order of their images, as a split run
// leaves them, are merged in one pass that opens every input once; otherwise all inputs are
// read first and the images then copied in the order of their numbers.
class Merge {
 public:
  Merge(const Options& o, const char* path) : o_(o), path_(path) { reset(); }
  ~Merge() {
    if (out_ >= 0) close_output();
  }
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // One pass, as long as every input continues the images of the ones before it and gives the
  // same values through its general block as the first: NotInOrder when one does not.
  Outcome in_order() {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      const std::size_t before = images_.size();
      if (!scan(i)) return Outcome::Failed;
      const Input& first = inputs_.front();
      if (i == 0) {
        if (!open_output(first.general_on_disk || !first.general.empty(), first.general)) {
          return Outcome::Failed;
        }
      } else if (inputs_[i].general != first.general ||
                 (inputs_[i].general_on_disk && !general_block_)) {
        return Outcome::NotInOrder;
      }
      for (std::size_t k = before; k < images_.size(); ++k) {
        Image& image = images_[k];
        if (o_.renumber) {
          const std::int64_t number =
              static_cast<std::int64_t>(o_.first) + static_cast<std::int64_t>(k);
          if (number > INT32_MAX) return Outcome::NotInOrder;
          image.out_number = static_cast<QmrLong>(number);
        } else if (k > 0 && image.number <= images_[k - 1].number) {
          return Outcome::NotInOrder;
        }
        if (!copy(image)) return Outcome::Failed;
      }
    }
    return Outcome::Done;
  }

  // All inputs read, then the images in the order of their numbers.
  Outcome sorted() {
    close_output();
    reset();
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      if (!scan(i)) return Outcome::Failed;
    }
    if (o_.renumber) {
      if (!images_.empty() &&
          static_cast<std::int64_t>(o_.first) + static_cast<std::int64_t>(images_.size()) - 1 >
              INT32_MAX) {
        std::fprintf(stderr, "qmrcat: %zu images numbered from %ld go beyond %ld\n", images_.size(),
                     static_cast<long>(o_.first), static_cast<long>(INT32_MAX));
        return Outcome::Failed;
      }
      for (std::size_t k = 0; k < images_.size(); ++k) {
        images_[k].out_number = static_cast<QmrLong>(o_.first + static_cast<std::int64_t>(k));
      }
    } else {
      std::stable_sort(images_.begin(), images_.end(),
                       [](const Image& a, const Image& b) { return a.number < b.number; });
      for (std::size_t k = 1; k < images_.size(); ++k) {
        if (images_[k].number == images_[k - 1].number) {
          std::fprintf(
              stderr, "qmrcat: image %ld is in %s and in %s (-r numbers the images anew)\n",
              static_cast<long>(images_[k].number), inputs_[images_[k - 1].input].name.c_str(),
              inputs_[images_[k].input].name.c_str());
          return Outcome::Failed;
        }
      }
    }
    // Values that every input's general block gives go into the general block of the output;
    // when the inputs differ, each block takes its own input's values into its header.
    bool same_general = true;
    bool general_block = false;
    for (const Input& input : inputs_) {
      same_general = same_general && input.general == inputs_.front().general;
      general_block = general_block || input.general_on_disk;
    }
    const Values shared = same_general ? inputs_.front().general : Values();
    for (Input& input : inputs_) input.inherit = !same_general && !input.general.empty();
    if (!open_output(general_block || !shared.empty(), shared)) return Outcome::Failed;
    for (const Image& image : images_) {
      if (!copy(image)) return Outcome::Failed;
    }
    return Outcome::Done;
  }

  // The stream of the merged file, which the caller closes; -1 when none is open.
  int release_output() {
    const int out = out_;
    out_ = -1;
    return out;
  }

 private:
  void reset() {
    inputs_.assign(o_.inputs.size(), Input());
    for (std::size_t i = 0; i < inputs_.size(); ++i) inputs_[i].name = o_.inputs[i];
    images_.clear();
  }

  // Reads the blocks of input `i`; its images in the order of their numbers.
  bool scan(std::size_t i) {
    const std::size_t before = images_.size();
    if (!scan_input(streams_, i, inputs_[i], images_)) return false;
    std::sort(images_.begin() + static_cast<std::ptrdiff_t>(before), images_.end(),
              [](const Image& a, const Image& b) { return a.number < b.number; });
    return true;
  }

  // Opens the merged file ("new": anew, also after a pass that was given up) with or without a
  // general block, which then holds `shared`.
  bool open_output(bool general_block, const Values& shared) {
    int err = RoutineSucceeded;
    int status = status_success;
    qmr_general_block(general_block ? 1 : 0);
    general_block_ = general_block;
    out_ = qmr_open_data_file(path_, "new", &err, &status);
    if (status != status_success || out_ < 0) {
      out_ = -1;
      std::fprintf(stderr, "qmrcat: %s: cannot be written (%s)\n", o_.output.c_str(),
                   error_name(err).c_str());
      return false;
    }
    for (const auto& [key, value] : shared) {
      qmr_write_header_string(out_, 0, 0, key.c_str(), value.c_str(), &err, &status);
      if (status != status_success) {
        std::fprintf(stderr, "qmrcat: %s: general block value %s cannot be written (%s)\n",
                     o_.output.c_str(), key.c_str(), error_name(err).c_str());
        return false;
      }
    }
    return true;
  }

  void close_output() {
    if (out_ < 0) return;
    int err = RoutineSucceeded;
    int status = status_success;
    qmr_close_data_file(out_, &err, &status);
    out_ = -1;
  }

  // Copies every block of `image` into the merged file.
  bool copy(const Image& image) {
    const int in = streams_.get(image.input);
    if (in < 0) return false;
    int err = RoutineSucceeded;
    int status = status_success;
    for (const QmrLong chain : image.chains) {
      qmr_copy_block(in, image.number, chain, out_, image.out_number,
                     inputs_[image.input].inherit ? 1 : 0, &err, &status);
      if (status != status_success) {
        std::fprintf(stderr, "qmrcat: image %ld (chain %ld) of %s cannot be copied (%s)\n",
                     static_cast<long>(image.number), static_cast<long>(chain),
                     inputs_[image.input].name.c_str(), error_name(err).c_str());
        return false;
      }
    }
    return true;
  }

  const Options& o_;
  const char* path_;
  std::vector<Input> inputs_;
  Streams streams_{inputs_};
  std::vector<Image> images_;
  int out_ = -1;
  bool general_block_ = false;
};

bool is_null_device(const struct stat& st) {
  struct stat null_st {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev;
}

int run(const Options& o) {
  // Where the merge goes: a new file that replaces the output, or a symbolic link's target, when
  // it is complete; only the null device is written directly.
  struct stat out_st {};
  const bool output_exists = stat(o.output.c_str(), &out_st) == 0;
  std::string target = o.output;
  bool direct = false;
  if (!output_exists && lstat(o.output.c_str(), &out_st) == 0) {
    std::fprintf(stderr, "qmrcat: %s: a symbolic link to a missing file\n", o.output.c_str());
    return 1;
  }
  if (output_exists && S_ISREG(out_st.st_mode)) {
    if (char* real = realpath(o.output.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  } else if (output_exists && is_null_device(out_st)) {
    direct = true;
  } else if (output_exists) {
    std::fprintf(stderr, "qmrcat: %s: not a regular file\n", o.output.c_str());
    return 1;
  }
  // The output may not be one of the inputs, under any name.
  for (const std::string& name : o.inputs) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
      std::fprintf(stderr, "qmrcat: %s: %s\n", name.c_str(), std::strerror(errno));
      return 1;
    }
    if (output_exists && !direct && st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino) {
      return usage_error("the output is an input: ", name.c_str());
    }
  }

  if (output_exists && !direct) g_output = {true, out_st.st_dev, out_st.st_ino};

  // The merge goes into a new file next to the output, of the same kind of compression.
  char temporary[sizeof g_temporary];
  if (direct) {
    std::snprintf(temporary, sizeof temporary, "%s", o.output.c_str());
  } else {
    const std::size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const int kind = cmpr_checkfiletype(target.c_str());
    const char* suffix = kind == GzipCompression ? ".gz" : kind == ZCompression ? ".Z" : ".qmr";
    const std::string pattern = directory + ".qmrcat-XXXXXX" + suffix;
    if (pattern.size() >= sizeof g_temporary) {
      std::fprintf(stderr, "qmrcat: %s: name too long\n", o.output.c_str());
      return 1;
    }
    std::snprintf(temporary, sizeof temporary, "%s", pattern.c_str());
    const int fd = mkstemps(temporary, static_cast<int>(std::strlen(suffix)));
    if (fd < 0) {
      std::fprintf(stderr, "qmrcat: cannot create a file in %s: %s\n",
                   directory.empty() ? "." : directory.c_str(), std::strerror(errno));
      return 1;
    }
    std::snprintf(g_temporary, sizeof g_temporary, "%s", temporary);
    // The permissions of the file replaced, or those of a new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, output_exists ? out_st.st_mode & 07777 : 0666 & ~mask);
    close(fd);
  }

  Merge merge(o, temporary);
  Outcome outcome = merge.in_order();
  if (outcome == Outcome::NotInOrder) outcome = merge.sorted();
  bool ok = outcome == Outcome::Done;
  int err = RoutineSucceeded;
  int status = status_success;
  const int out = merge.release_output();
  if (out >= 0) qmr_close_data_file(out, &err, &status);
  if (ok && status != status_success) {
    std::fprintf(stderr, "qmrcat: %s: cannot be written (%s)\n", o.output.c_str(),
                 error_name(err).c_str());
    ok = false;
  }
  if (ok && direct) return 0;
  if (ok) {
    // On disk before it replaces the output: the parts of a merge may be removed next.
    const int sync_fd = open(temporary, O_RDONLY);
    ok = sync_fd >= 0 && fsync(sync_fd) == 0;
    if (sync_fd >= 0) close(sync_fd);
    if (ok && rename(temporary, target.c_str()) == 0) {
      g_temporary[0] = '\0';
      return 0;
    }
    std::fprintf(stderr, "qmrcat: %s: cannot be written (%s)\n", o.output.c_str(),
                 std::strerror(errno));
  }
  remove_temporary();
  g_temporary[0] = '\0';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool output_given = false;
  static const option long_options[] = {
      {"output", required_argument, nullptr, 'o'},
      {"renumber", no_argument, nullptr, 'r'},
      {"first", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c = 0;
  while ((c = getopt_long(argc, argv, ":o:rf:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 'o':
        o.output = optarg;
        output_given = true;
        break;
      case 'r':
        o.renumber = true;
        break;
      case 'f':
        if (!parse_long(optarg, &o.first)) return usage_error("bad first image number: ", optarg);
        o.renumber = true;
        break;
      case 'h':
        help();
        return 0;
      case ':':
        return usage_error("option needs a value: ", option_word(argv).c_str());
      default:
        return usage_error("unknown option: ", option_word(argv).c_str());
    }
  }
  if (!output_given || o.output.empty()) return usage_error("no output file (-o)", "");
  if (optind >= argc) return usage_error("no input files", "");
  for (int i = optind; i < argc; ++i) o.inputs.emplace_back(argv[i]);

  std::atexit(remove_temporary);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
  return run(o);
}
