/*
 * Tests the dialogue that fills a program's arguments from command line words, typed answers and
 * defaults. The fixture builds a CmdBlk over its own words, argument counter and input pipe; the
 * argv_ functions then take one argument per call, in order. A word at the question's position is
 * the value, or becomes the default offered when prompting is on. Tests compare value, set flag,
 * status, standard output and the history line read back from a file. History and error record
 * outlive a test, so SetUp and TearDown reset both.
 */
#include "vornpack/command/VornInput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"

namespace {

using vorn_test::TempDir;

// Deleter that lets a unique_ptr own a C stream; fclose also closes the pipe descriptor that
// fdopen attached to it.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A pipe that already holds `text` and whose writing end is closed, so that reading it ends
// exactly where the text ends, as a terminal session piped into the program would.
FilePtr answers_on_pipe(const std::string& text) {
  int fd[2];
  if (pipe(fd) != 0) return nullptr;
  std::size_t done = 0;
  // write may take only a part, so the loop goes on from done. The whole text is written before
  // anything reads it and must fit into the pipe's buffer, or the call would block; the longest
  // text here has 5000 characters.
  while (done < text.size()) {
    const ssize_t n = write(fd[1], text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // While a writing end is open, a reader would wait for more instead of seeing the end of the
  // input.
  close(fd[1]);
  return FilePtr(fdopen(fd[0], "r"));
}

// Selects the text dialogue under test: argv_line, argv_flexp or argv_lvexp.
enum class Kind { Line, Flexp, Lvexp };

// Owns all that cb points to: words, pointer array, counter, stream and image blocks. These have
// to live as long as the argv_ calls use cb, which is why start keeps them in members instead of
// local variables.
class VornInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmrpack::detail::qmrio_reset_state();
    vornpack::detail::vorn_error_reset_state();
    ASSERT_EQ(qmr_history_new(VornHistoryKey), 1);
    // The program name is the first word of the history, so each expected line begins with prog.
    ASSERT_EQ(qmr_history_argv(VornHistoryKey, "prog"), 1);
  }
  void TearDown() override {
    qmrpack::detail::qmrio_reset_state();
    vornpack::detail::vorn_error_reset_state();
  }

  // A command line "prog <words...>" whose options are consumed, answers on a pipe, and
  // prompting as given.
  void start(const std::vector<std::string>& words, int prompt, const std::string& answers) {
    words_ = {"prog"};
    words_.insert(words_.end(), words.begin(), words.end());
    argv_.clear();
    // The pointers lead into the strings of words_, so words_ must be complete before this loop; a
    // later insertion could move the strings and leave argv_ dangling.
    for (std::string& w : words_) argv_.push_back(w.data());
    // The array ends with a null pointer like the one passed to main, and argc does not count it.
    argv_.push_back(nullptr);
    // The counter is the index of the last word taken. Index 0 is the program name, so the first
    // question looks at argv[1].
    arg_no_ = 0;
    in_ = answers_on_pipe(answers);
    ASSERT_NE(in_, nullptr);
    // Clears values and set flags, so that nothing from an earlier start appears as a given value.
    cb = CmdBlk{};
    for (ImgBlk& b : ib) b = ImgBlk{};
    cb.MainName = "prog";
    cb.MainHelp = "<input> <output>";
    cb.argc = static_cast<int>(words_.size());
    cb.argv = argv_.data();
    cb.parg_no = &arg_no_;
    cb.infile = in_.get();
    // Only the value is set. Prompt.I stays 0, which leaves argv_start free to change the
    // prompting.
    cb.Prompt.V = prompt;
    cb.ib = ib;
    cb.ImgBlkLen = 3;
    for (int i = 0; i < 3; ++i) ib[i].blkno = i;
  }

  // The same with at most one word; null: none.
  void start_word(const char* word, int prompt, const std::string& answers) {
    start(word != nullptr ? std::vector<std::string>{word} : std::vector<std::string>{}, prompt,
          answers);
  }

  // The history line as a program would write it into its output header, read back from the
  // file.
  std::string written_history() {
    // The running number gives each call its own file, so one test can write its history several
    // times.
    const std::string path = dir_.file("h" + std::to_string(++files_) + ".qmr");
    int err = 0;
    int status = 0;
    int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    EXPECT_EQ(qmr_write_header_history(stream, 1, 1, VornHistoryKey, &err, &status), 1);
    EXPECT_EQ(status, status_success);
    // Closed before it is opened again for reading, so that the header is complete in the file.
    qmr_close_data_file(stream, &err, &status);
    stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    EXPECT_GE(stream, 0);
    // The line can be longer than IO_len: read it whole.
    const char* value = nullptr;
    qmr_read_header_string(stream, 1, 1, "History-1", &value, &err, &status);
    EXPECT_EQ(status, status_success);
    // Copied before the file is closed, because value points to memory that this function does not
    // own.
    const std::string line = value != nullptr ? value : "<none>";
    qmr_close_data_file(stream, &err, &status);
    return line;
  }

  // Runs the text dialogue of `kind` on the first program-defined value of that kind.
  void run_text(Kind kind, const char* prompt, const char* defval, int* status) {
    switch (kind) {
      case Kind::Line:
        argv_line(&cb, prompt, &cb.Lin[0], defval, status);
        break;
      case Kind::Flexp:
        argv_flexp(&cb, prompt, &cb.Flexp[0], defval, status);
        break;
      case Kind::Lvexp:
        argv_lvexp(&cb, prompt, &cb.Lvexp[0], defval, status);
        break;
    }
  }
  // Value and set flag of the record that run_text works on.
  std::pair<char*, int*> text(Kind kind) {
    // The pointers lead into cb itself, so they stay usable across calls of start, but start
    // clears what they point to.
    switch (kind) {
      case Kind::Line:
        return {cb.Lin[0].V, &cb.Lin[0].I};
      case Kind::Flexp:
        return {cb.Flexp[0].V, &cb.Flexp[0].I};
      case Kind::Lvexp:
        break;
    }
    return {cb.Lvexp[0].V, &cb.Lvexp[0].I};
  }

  CmdBlk cb{};
  ImgBlk ib[3]{};
  int arg_no_ = 0;

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  FilePtr in_;
  TempDir dir_;
  int files_ = 0;
};

// ---- text dialogues -----------------------------------------------------------------------

// One question and its answer. `word` stands on the command line at the question's position
// (null: the command line has ended); `initial` and `initial_I` are the value before the call.
struct TextCase {
  const char* name;
  Kind kind;
  const char* word;
  // With 1 the question is printed and an answer read; with 0 only the word and the default count.
  int prompt;
  const char* answers;
  const char* initial;
  // -1 stands for a value set by an option; it is then offered as the default in place of defval.
  int initial_I;
  const char* defval;
  int status;
  const char* value;
  // 1 when the argument got a value, be it a default, and 0 when it was skipped or aborted.
  int value_I;
  const char* out;      // standard output, byte for byte
  // A text that is empty or contains a blank or an asterisk appears in quotes. A skipped argument
  // leaves three dots, and an aborted one leaves nothing.
  const char* history;  // the written history line
};

// The default stands in brackets. No line end follows, because the answer comes from the pipe and
// is not echoed.
const char* const P = "Input file [input.qmr] : ";
// An expression question without a default shows no brackets; an empty answer then counts as a
// skip.
const char* const F = "Factor : ... skipped\n";
constexpr Kind L = Kind::Line;

const TextCase kTextCases[] = {
    // Answers to a file name prompt.
    {"empty answer", L, nullptr, 1, "\n", "", 0, "input.qmr", 0, "input.qmr", 1, P,
     "prog input.qmr"},
    {"end of input", L, nullptr, 1, "", "", 0, "input.qmr", 0, "input.qmr", 1, P, "prog input.qmr"},
    {"answer", L, nullptr, 1, "data.qmr\n", "", 0, "input.qmr", 0, "data.qmr", 1, P,
     "prog data.qmr"},
    {"answer without line end", L, nullptr, 1, "data.qmr", "", 0, "input.qmr", 0, "data.qmr", 1, P,
     "prog data.qmr"},
    {"skip", L, nullptr, 1, "...\n", "", 0, "input.qmr", 0, "input.qmr", 0,
     "Input file [input.qmr] : ... skipped\n", "prog ..."},
    {"skip without line end", L, nullptr, 1, "...", "", 0, "input.qmr", 0, "input.qmr", 0,
     "Input file [input.qmr] : ... skipped\n", "prog ..."},
    {"exit", L, nullptr, 1, "$exi\n", "", 0, "input.qmr", Abort, "input.qmr", 0, P, "prog"},
    {"exit in capitals", L, nullptr, 1, "$EXIT\n", "", 0, "input.qmr", Abort, "input.qmr", 0, P,
     "prog"},
    {"end of data in mixed case", L, nullptr, 1, "$eOd now\n", "", 0, "input.qmr", Abort,
     "input.qmr", 0, P, "prog"},
    {"two backslashes first", L, nullptr, 1, "\\\\\n", "", 0, "input.qmr", Abort, "input.qmr", 0, P,
     "prog"},
    {"two backslashes third and fourth", L, nullptr, 1, "ab\\\\cd\n", "", 0, "input.qmr", Abort,
     "input.qmr", 0, P, "prog"},
    {"end-of-data character in a comment", L, nullptr, 1, "data.qmr # x\x04y\n", "", 0, "input.qmr",
     Abort, "input.qmr", 0, P, "prog"},
    {"backslashes after the fourth character", L, nullptr, 1, "abc\\\\\n", "", 0, "input.qmr", 0,
     "abc\\\\", 1, P, "prog abc\\\\"},
    {"exit token not at the start", L, nullptr, 1, " $exi\n", "", 0, "input.qmr", 0, "$exi", 1, P,
     "prog $exi"},
    {"null token", L, nullptr, 1, "$nul\n", "", 0, "input.qmr", 0, "", 1, P, "prog \"\""},
    {"null token in capitals", L, nullptr, 1, "$NIX whatever\n", "", 0, "input.qmr", 0, "", 1, P,
     "prog \"\""},
    {"comment", L, nullptr, 1, "  data.qmr   # a comment\n", "", 0, "input.qmr", 0, "data.qmr", 1,
     P, "prog data.qmr"},
    {"white space", L, nullptr, 1, "\tmy  \t file\t \n", "", 0, "input.qmr", 0, "my file", 1, P,
     "prog \"my file\""},
    {"only a comment", L, nullptr, 1, "# nothing\n", "", 0, "input.qmr", 0, "input.qmr", 1, P,
     "prog input.qmr"},
    {"a default of ... skips", L, nullptr, 1, "\n", "", 0, "...", 0, "...", 0,
     "Input file [...] : ... skipped\n", "prog ..."},
    {"option value is the default", L, nullptr, 1, "\n", "opt.qmr", -1, "input.qmr", 0, "opt.qmr",
     1, "Input file [opt.qmr] : ", "prog opt.qmr"},
    // Words on the command line.
    {"word =", L, "=", 0, "", "", 0, "input.qmr", 0, "input.qmr", 1, "", "prog input.qmr"},
    {"word ...", L, "...", 0, "", "", 0, "input.qmr", 0, "input.qmr", 0, "... skipped\n",
     "prog ..."},
    {"word", L, "given.qmr", 0, "", "", 0, "input.qmr", 0, "given.qmr", 1, "", "prog given.qmr"},
    {"no word, no prompt", L, nullptr, 0, "", "", 0, "input.qmr", 0, "input.qmr", 1, "", "prog"},
    {"word is the prompt's default", L, "given.qmr", 1, "\n", "", 0, "input.qmr", 0, "given.qmr", 1,
     "Input file [given.qmr] : ", "prog given.qmr"},
    {"word ... then prompt", L, "...", 1, "\n", "", 0, "input.qmr", 0, "input.qmr", 1, P,
     "prog input.qmr"},
    // Expression texts: an empty current value has no default.
    {"flexp empty default", Kind::Flexp, nullptr, 1, "\n", "", 0, "", 0, "", 0, F, "prog ..."},
    {"flexp empty default at end of input", Kind::Flexp, nullptr, 1, "", "", 0, "", 0, "", 0, F,
     "prog ..."},
    {"flexp default", Kind::Flexp, nullptr, 1, "\n", "", 0, "1.0", 0, "1.0", 1,
     "Factor [1.0] : ", "prog 1.0"},
    {"flexp answer", Kind::Flexp, nullptr, 1, "2  * 3 # six\n", "", 0, "1.0", 0, "2 * 3", 1,
     "Factor [1.0] : ", "prog \"2 * 3\""},
    {"flexp null keeps the text on entry", Kind::Flexp, nullptr, 1, "$nul\n", "0.5", 0, "1.0", 0,
     "0.5", 0, "Factor [1.0] : ... skipped\n", "prog ..."},
    {"flexp skip", Kind::Flexp, nullptr, 1, "...\n", "", 0, "", 0, "", 0, F, "prog ..."},
    {"flexp word ...", Kind::Flexp, "...", 0, "", "", 0, "1.0", 0, "1.0", 0, "... skipped\n",
     "prog ..."},
    {"flexp word", Kind::Flexp, "3*pi", 0, "", "", 0, "1.0", 0, "3*pi", 1, "", "prog \"3*pi\""},
    {"flexp abort", Kind::Flexp, nullptr, 1, "$EOD\n", "", 0, "", Abort, "", 0,
     "Factor : ", "prog"},
    {"lvexp empty default", Kind::Lvexp, nullptr, 1, "\n", "", 0, "", 0, "", 0, F, "prog ..."},
    {"lvexp answer", Kind::Lvexp, nullptr, 1, "4\n", "", 0, "2", 0, "4", 1,
     "Factor [2] : ", "prog 4"},
};

TEST_F(VornInputTest, TextDialogue) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp once per test, but each case needs an empty history and error
    // record.
    SetUp();
    start_word(c.word, c.prompt, c.answers);
    const auto [V, I] = text(c.kind);
    // The starting value goes in after start, which would otherwise clear it again.
    CopyLine(c.initial, V, IO_len, 0);
    *I = c.initial_I;
    // No case expects -99, so this shows that the status is also written on success.
    int status = -99;
    const char* prompt = c.kind == Kind::Line ? "Input file" : "Factor";
    testing::internal::CaptureStdout();
    run_text(c.kind, prompt, c.defval, &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(V, c.value);
    EXPECT_EQ(*I, c.value_I);
    // A question moves the counter by one whatever its outcome, even when it is skipped or the
    // command line has already ended.
    EXPECT_EQ(arg_no_, 1);
    EXPECT_EQ(written_history(), c.history);
    // The module is recorded in successful cases as well, not only when something fails.
    EXPECT_STREQ(vornpack::detail::vorn_error_module(), "VornOption");
  }
}

TEST_F(VornInputTest, RoutineNamesInTheErrorRecord) {
  struct Case {
    Kind kind;
    const char* routine;
  } cases[] = {{Kind::Line, "argv_line"}, {Kind::Flexp, "argv_flexp"}, {Kind::Lvexp, "argv_lvexp"}};
  // The error record is not reset between the cases, so each dialogue has to replace the routine
  // name of the one before.
  for (const Case& c : cases) {
    start({}, 1, "$exi\n");
    int status = 0;
    testing::internal::CaptureStdout();
    run_text(c.kind, "Q", "x", &status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, Abort);
    EXPECT_STREQ(vornpack::detail::vorn_error_routine(), c.routine);
  }
}

// An argument that was not asked for and not given is recorded, but left out of the written
// line unless a later argument follows it.
TEST_F(VornInputTest, UnaskedArgumentIsKeptOnlyBeforeALaterOne) {
  start({}, 0, "");
  int status = 0;
  argv_line(&cb, "In", &cb.Lin[0], "in.qmr", &status);
  argv_line(&cb, "Out", &cb.Lin[1], "out.qmr", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written_history(), "prog");

  SetUp();
  start({}, 0, "");
  argv_line(&cb, "In", &cb.Lin[0], "in.qmr", &status);
  // This word comes after the unasked argument. Without in.qmr in the line, it would seem to be
  // the first argument.
  qmr_history_argv(VornHistoryKey, "-later");
  EXPECT_EQ(written_history(), "prog in.qmr -later");
}

TEST_F(VornInputTest, LongDefaultIsCut) {
  const std::string def(1500, 'd');
  start({}, 0, "");
  int status = 0;
  argv_line(&cb, "In", &cb.Lin[0], def.c_str(), &status);
  // 1023 characters and the terminating null make 1024 bytes.
  EXPECT_EQ(std::string(cb.Lin[0].V), def.substr(0, 1023));
  // A long word is cut the same way.
  const std::string word(3000, 'w');
  start({word}, 0, "");
  argv_flexp(&cb, "In", &cb.Flexp[0], "", &status);
  EXPECT_EQ(std::string(cb.Flexp[0].V), word.substr(0, 1023));
}

// ---- long lines ---------------------------------------------------------------------------

TEST_F(VornInputTest, LongLinesAreReadInPiecesOf1023Characters) {
  struct Case {
    const char* name;
    std::string answers;
    std::vector<std::string> values;  // one per question, "!" for an abort
  };
  const std::string a1023(1023, 'a');
  const std::string b(1023, 'b');
  // The rest of a long line answers the next question. 1500 characters give 1023 and 477, and 5000
  // give four full pieces and 908. After exactly 1023 characters the line end goes with the piece,
  // so no empty answer comes between. In the comment case, "x #" and 1020 letters fill the first
  // piece; the other 80 letters have lost their # and count as an answer.
  const Case cases[] = {
      {"1500", std::string(1500, 'a') + "\n", {a1023, std::string(477, 'a'), "input.qmr"}},
      {"exactly 1023 then next", a1023 + "\nnext\n", {a1023, "next", "input.qmr"}},
      {"1024", a1023 + "z\nnext\n", {a1023, "z", "next"}},
      {"5000 without line end",
       std::string(5000, 'b'),
       {b, b, b, b, std::string(908, 'b'), "input.qmr"}},
      {"exit token in the rest", a1023 + "$exit\n", {a1023, "!"}},
      {"comment in the first piece",
       "x #" + std::string(1100, 'c') + "\n",
       {"x", std::string(80, 'c')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start({}, 1, c.answers);
    std::string expected_history = "prog";
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // A new record for each question, so that the text of the piece before cannot become a
      // default.
      IO_line value{};
      int status = 0;
      argv_line(&cb, "Q", &value, "input.qmr", &status);
      // An aborted question adds no word to the history and ends the dialogue.
      if (c.values[i] == "!") {
        EXPECT_EQ(status, Abort);
        break;
      }
      EXPECT_EQ(status, 0);
      EXPECT_EQ(std::string(value.V), c.values[i]) << i;
      expected_history += " " + c.values[i];
    }
    testing::internal::GetCapturedStdout();
    // The written line is cut at 2048 characters, which only the case with 5000 characters
    // exceeds.
    EXPECT_EQ(written_history(), expected_history.substr(0, 2048));
  }
}

// ---- end of input -------------------------------------------------------------------------

TEST_F(VornInputTest, EndOfInputTakesEveryDefault) {
  // One answer serves five questions, so the other four meet the end of the input. Out and Number
  // take their defaults and count as set, while the two expression texts have an empty default and
  // are skipped.
  start({}, 1, "data.qmr\n");
  int status = 0;
  IO_line in{}, out{};
  IO_flexp factor{};
  IO_lvexp bin{};
  IO_long number{};
  testing::internal::CaptureStdout();
  argv_line(&cb, "In", &in, "in.qmr", &status);
  argv_line(&cb, "Out", &out, "out.qmr", &status);
  argv_flexp(&cb, "Factor", &factor, "", &status);
  argv_lvexp(&cb, "Bin", &bin, "", &status);
  argv_long(&cb, "Number", &number, 3, &status);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "In [in.qmr] : Out [out.qmr] : Factor : ... skipped\n"
            "Bin : ... skipped\nNumber [3] : ");
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(in.V, "data.qmr");
  EXPECT_STREQ(out.V, "out.qmr");
  EXPECT_EQ(out.I, 1);
  EXPECT_STREQ(factor.V, "");
  EXPECT_EQ(factor.I, 0);
  EXPECT_STREQ(bin.V, "");
  EXPECT_EQ(bin.I, 0);
  EXPECT_EQ(number.V, 3);
  EXPECT_EQ(number.I, 1);
  EXPECT_EQ(arg_no_, 5);
  // The skipped arguments keep their places as three dots, so that 3 is still the fifth argument
  // when the line is read.
  EXPECT_EQ(written_history(), "prog data.qmr out.qmr ... ... 3");
}

// ---- argv_long ----------------------------------------------------------------------------

struct LongCase {
  const char* name;
  std::vector<std::string> words;
  int prompt;
  std::string answers;
  int status;
  VornLong value;
  int value_I;
  const char* out;
  const char* history;
};

// The default is 5 throughout. The history and the prompt show the evaluated number and not the
// text: 2 * 3 is recorded as 6, and the word 3+4 is offered as 7. A failing answer leaves the
// value at 5 with flag 0 and records nothing. The null token yields an empty text, which is no
// number.
const LongCase kLongCases[] = {
    {"empty answer", {}, 1, "\n", 0, 5, 1, "Number [5] : ", "prog 5"},
    {"end of input", {}, 1, "", 0, 5, 1, "Number [5] : ", "prog 5"},
    {"expression", {}, 1, " 2 * 3  # six\n", 0, 6, 1, "Number [5] : ", "prog 6"},
    {"negative", {}, 1, "-7\n", 0, -7, 1, "Number [5] : ", "prog -7"},
    {"skip", {}, 1, "...\n", 0, 5, 0, "Number [5] : ... skipped\n", "prog ..."},
    {"exit", {}, 1, "$Exi\n", Abort, 5, 0, "Number [5] : ", "prog"},
    {"backslashes", {}, 1, "\\\\\n", Abort, 5, 0, "Number [5] : ", "prog"},
    {"not a number", {}, 1, "abc\n", ScanError, 5, 0, "Number [5] : ", "prog"},
    {"trailing text", {}, 1, "12;\n", Failed, 5, 0, "Number [5] : ", "prog"},
    {"null token is no number", {}, 1, "$nul\n", NoFloatNumber, 5, 0, "Number [5] : ", "prog"},
    {"word", {"12"}, 0, "", 0, 12, 1, "", "prog 12"},
    {"word =", {"="}, 0, "", 0, 5, 1, "", "prog 5"},
    {"word ...", {"..."}, 0, "", 0, 5, 0, "... skipped\n", "prog ..."},
    {"no word, no prompt", {}, 0, "", 0, 5, 1, "", "prog"},
    {"word is the prompt's default", {"3+4"}, 1, "\n", 0, 7, 1, "Number [7] : ", "prog 7"},
};

TEST_F(VornInputTest, LongDialogue) {
  for (const LongCase& c : kLongCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start(c.words, c.prompt, c.answers);
    int status = -99;
    testing::internal::CaptureStdout();
    argv_long(&cb, "Number", &cb.Num[0], 5, &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cb.Num[0].V, c.value);
    EXPECT_EQ(cb.Num[0].I, c.value_I);
    EXPECT_EQ(written_history(), c.history);
  }
}

TEST_F(VornInputTest, LongBadWordFailsWithTheWordAsMessage) {
  struct Case {
    const char* word;
    int status;
  } cases[] = {{"1+", NoFloatNumber},
               {"12abc", ScanError},
               {"12;", Failed},
               {"7/0", DivByZero},
               {"(1", BadParenthesis}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    SetUp();
    // Prompting is on and a good answer is waiting, so the test shows that a bad word is not
    // replaced by asking again.
    start({c.word}, 1, "9\n");
    int status = 0;
    testing::internal::CaptureStdout();
    argv_long(&cb, "Number", &cb.Num[0], 5, &status);
    // The word fails before any prompt is shown.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, c.status);
    // The value still falls back to the default, so only the status and the flag tell that the
    // word failed.
    EXPECT_EQ(cb.Num[0].V, 5);
    EXPECT_EQ(cb.Num[0].I, 0);
    EXPECT_STREQ(vornpack::detail::vorn_error_module(), "VornOption");
    EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "argv_long");
    EXPECT_STREQ(vornpack::detail::vorn_error_message(), c.word);
    EXPECT_EQ(written_history(), "prog");
  }
}

TEST_F(VornInputTest, DebugLines) {
  start({"x"}, 0, "");
  // Adds a line with argc and the counter to each dialogue, then the value.
  cb.TestBit = 1;
  int status = 0;
  testing::internal::CaptureStdout();
  argv_line(&cb, "In", &cb.Lin[0], "in.qmr", &status);
  argv_long(&cb, "Number", &cb.Num[0], -3, &status);
  cb.Prompt.V = 1;
  argv_flexp(&cb, "Factor", &cb.Flexp[0], "", &status);
  // The counter is printed after it has moved on, so it starts at 1 and reaches 3 although there
  // is only one word after the program name. The skipped factor has no Value line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " argv_line: argc = 2, arg_no = 1\nValue = x\n"
            " argv_long: argc = 2, arg_no = 2\nValue = -3\n"
            " argv_flexp: argc = 2, arg_no = 3\nFactor : ... skipped\n");
}

// ---- file names ---------------------------------------------------------------------------

TEST_F(VornInputTest, FileNameWithImageNumbers) {
  // The numbers behind the commas set First and Last of the block. The next two questions then
  // offer 2 and 8 instead of the default 1 passed to them, and the empty answers accept these.
  start({}, 1, "scan.qmr,2,8\n\n\n");
  int status = 0;
  testing::internal::CaptureStdout();
  argv_filename(&cb, "Input file", ib, 1, "input.qmr", &status);
  ASSERT_EQ(status, 0);
  argv_long(&cb, "First image", &ib[1].First, 1, &status);
  argv_long(&cb, "Last image", &ib[1].Last, 1, &status);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Input file [input.qmr] : First image [2] : Last image [8] : ");
  EXPECT_EQ(status, 0);
  // The name keeps its parameters; they are evaluated but not cut off.
  EXPECT_STREQ(ib[1].Name.V, "scan.qmr,2,8");
  EXPECT_EQ(ib[1].Name.I, 1);
  EXPECT_EQ(ib[1].First.V, 2);
  EXPECT_EQ(ib[1].First.I, 1);
  EXPECT_EQ(ib[1].Last.V, 8);
  EXPECT_EQ(ib[1].Last.I, 1);
  EXPECT_EQ(written_history(), "prog scan.qmr,2,8 2 8");
}

// A parameter after the name that does not evaluate: the report names the routine and the text.
TEST_F(VornInputTest, FileNameParameterThatFailsIsNamed) {
  start({"q.qmr,1,abc"}, 0, "");
  int status = -99;
  argv_filename(&cb, "Input file", ib, 1, "input.qmr", &status);
  EXPECT_EQ(status, Failed);
  EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "argv_filename");
  EXPECT_STREQ(vornpack::detail::vorn_error_message(), "abc");
  // The parameters are taken from left to right, so the 1 before the failing text is already
  // stored and marked as set.
  EXPECT_EQ(ib[1].First.V, 1);
  EXPECT_EQ(ib[1].First.I, 1);
}

TEST_F(VornInputTest, FileNameAnswers) {
  struct Case {
    std::vector<std::string> words;
    int prompt;
    const char* answers;
    int status;
    const char* name;
    int name_I;
    // 1 only when a number after the name was evaluated; a plain, skipped or aborted name leaves
    // it 0.
    int first_I;
  } cases[] = {
      {{}, 1, "$nul\n", 0, "", 1, 0},
      {{}, 1, "  scan.qmr   # the scan\n", 0, "scan.qmr", 1, 0},
      {{}, 1, "$EXI\n", Abort, "in.qmr,4,5", 0, 0},
      // A skipped name takes no numbers from its default.
      {{"..."}, 0, "", 0, "in.qmr,4,5", 0, 0},
      {{"run.qmr,3"}, 0, "", 0, "run.qmr,3", 1, 1},
      // The comma of a key's block item is no parameter separator.
      {{"o_[INUM,1].qmr"}, 0, "", 0, "o_[INUM,1].qmr", 1, 0},
      {{"o_[INUM,1].qmr,[x,2]"}, 0, "", NoFloatNumber, "o_[INUM,1].qmr,[x,2]", 1, 0},
  };
  // In the last case the comma in the first pair of brackets belongs to the name, and the one
  // after .qmr starts a parameter. Its text, [x,2], gives no number, but the name before it stays
  // set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    SetUp();
    start(c.words, c.prompt, c.answers);
    int status = -99;
    testing::internal::CaptureStdout();
    argv_filename(&cb, "Input file", ib, 2, "in.qmr,4,5", &status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(ib[2].Name.V, c.name);
    EXPECT_EQ(ib[2].Name.I, c.name_I);
    EXPECT_EQ(ib[2].First.I, c.first_I);
    // The dialogue was run for block 2, so a set flag in block 1 would mean that the wrong block
    // was filled.
    EXPECT_EQ(ib[1].Name.I, 0);
  }
}

// ---- start and end ------------------------------------------------------------------------

TEST_F(VornInputTest, StartSwitchesPromptingOnWhenWordsAreMissing) {
  // The words left are argc - 1 - arg_no, and prompting goes on when they are fewer than narg. For
  // argc 5 and arg_no 2 that is 2 of 3, so it goes on; for argc 6 it is 3 of 3, so it stays off. A
  // prompt_V of 1 is also switched off when there are enough words, unless prompt_I is not 0.
  struct Case {
    int argc;
    int arg_no;
    int narg;
    int prompt_I;
    int prompt_V;
    int expected;
  } cases[] = {
      {1, 0, 3, 0, 0, 1},                       // no words at all
      {3, 0, 3, 0, 0, 1},                       // two words for three positions
      {4, 0, 3, 0, 1, 0},                       // exactly enough
      {9, 0, 3, 0, 1, 0},                       // more than enough
      {5, 2, 3, 0, 0, 1},                       // options took words 1 and 2
      {6, 2, 3, 0, 0, 0},  {1, 0, 0, 0, 1, 0},  // nothing to ask
      {1, 0, 3, 1, 0, 0},                       // set by an option: left alone
      {9, 0, 3, -1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.argc << " " << c.arg_no << " " << c.narg);
    CmdBlk pcb{};
    int arg_no = c.arg_no;
    pcb.argc = c.argc;
    pcb.parg_no = &arg_no;
    // The record holds the value first and the flag second, the reverse of their order in Case.
    pcb.Prompt = {c.prompt_V, c.prompt_I};
    argv_start(&pcb, c.narg);
    EXPECT_EQ(pcb.Prompt.V, c.expected);
    EXPECT_EQ(pcb.Prompt.I, c.prompt_I);
    // The words are only counted here, and none is taken.
    EXPECT_EQ(arg_no, c.arg_no);
  }
}

TEST_F(VornInputTest, EndWarnsAboutLeftoverWords) {
  // The last word has the index argc - 1, so a warning is due when arg_no is below it: with argc 4
  // and arg_no 2, word 3 is left over.
  struct Case {
    int argc;
    int arg_no;
    const char* out;
  } cases[] = {
      {3, 2, ""},
      {1, 4, ""},  // the dialogue asked for more than the command line held
      {4, 2, "WARNING : prog : Too many arguments\nUsage: prog <input> <output>\n"},
      {9, 0, "WARNING : prog : Too many arguments\nUsage: prog <input> <output>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.argc << " " << c.arg_no);
    CmdBlk pcb{};
    int arg_no = c.arg_no;
    pcb.MainName = "prog";
    pcb.MainHelp = "<input> <output>";
    pcb.argc = c.argc;
    pcb.parg_no = &arg_no;
    testing::internal::CaptureStdout();
    argv_end(&pcb);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    // The counter ends at argc from either side, whether words were left over or more was asked
    // than given.
    EXPECT_EQ(arg_no, c.argc);
  }
}

TEST_F(VornInputTest, WholeDialogueWithLeftoverWord) {
  // Two positions are asked for and three words are given, so prompting stays off. The = takes the
  // default for Out, and no question is left for the last word.
  start({"a.qmr", "=", "extra"}, 0, "");
  argv_start(&cb, 2);
  EXPECT_EQ(cb.Prompt.V, 0);
  int status = 0;
  testing::internal::CaptureStdout();
  argv_line(&cb, "In", &cb.Lin[0], "in.qmr", &status);
  argv_line(&cb, "Out", &cb.Lin[1], "out.qmr", &status);
  argv_end(&cb);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING : prog : Too many arguments\nUsage: prog <input> <output>\n");
  EXPECT_STREQ(cb.Lin[0].V, "a.qmr");
  EXPECT_STREQ(cb.Lin[1].V, "out.qmr");
  // The two questions bring the counter to 2, and argv_end then moves it to argc, which is 4.
  EXPECT_EQ(arg_no_, 4);
  // The leftover word caused a warning but was no argument, so it is not in the history.
  EXPECT_EQ(written_history(), "prog a.qmr out.qmr");
}

// ---- line input ---------------------------------------------------------------------------

TEST_F(VornInputTest, GetLineStatuses) {
  struct Case {
    // 1 offers defval in brackets. With 0 an empty answer or the end of the input gives NoDefault,
    // even if a defval is passed.
    int flag;
    const char* defval;
    const char* answers;
    int status;
    const char* value;  // Value starts as "old"
    const char* out;
  } cases[] = {
      {0, "", "\n", NoDefault, "old", "Q : "},
      {0, "d", "", NoDefault, "old", "Q : "},
      {1, "...", "\n", SkipInput, "old", "Q [...] : "},
      {1, "d", "...\n", SkipInput, "old", "Q [d] : "},
      {0, "", "...", SkipInput, "old", "Q : "},
      {0, "", " x \n", 0, "x", "Q : "},
      {0, "", "$nul\n", 0, "", "Q : "},
      {1, "d", "\x04\n", Abort, "old", "Q [d] : "},
      {1, "d", "a\tb   c\n", 0, "a b c", "Q [d] : "},
      {1, "d", "\n", 0, "d", "Q [d] : "},
  };
  // A skip is only returned as a status here. The text "... skipped" that the argv_ dialogues show
  // is not printed by this function.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    FilePtr in = answers_on_pipe(c.answers);
    char value[IO_len] = "old";
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetLine(in.get(), value, c.flag, "Q", c.defval), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    // The value changes only when the status is 0, so after an abort or a skip the caller still
    // has its old text.
    EXPECT_STREQ(value, c.value);
  }
  // Without a stream the input has ended.
  char value[IO_len] = "old";
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetLine(nullptr, value, 1, "Q", "d"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(value, "d");
}

TEST_F(VornInputTest, GetLongStatuses) {
  struct Case {
    int flag;
    const char* answers;
    int status;
    VornLong value;  // Value starts as 1
    const char* out;
  } cases[] = {
      {0, "\n", NoDefault, 1, "Q : "},
      {1, "\n", 0, -9, "Q [-9] : "},
      {1, "...\n", SkipInput, 1, "Q [-9] : "},
      {1, "$eod\n", Abort, 1, "Q [-9] : "},
      {0, "2+2\n", 0, 4, "Q : "},
      {0, "2+\n", NoFloatNumber, 1, "Q : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    FilePtr in = answers_on_pipe(c.answers);
    VornLong value = 1;
    testing::internal::CaptureStdout();
    // The default -9 counts only with the flag 1. After a failing expression the value stays 1 and
    // the default does not take its place, unlike in argv_long.
    EXPECT_EQ(GetLong(in.get(), &value, c.flag, "Q", -9), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(value, c.value);
  }
}

// ---- text helpers -------------------------------------------------------------------------

TEST(VornInputText, CopyLine) {
  struct Case {
    const char* in;
    // Counts the terminating null: abcdef with 4 gives abc, and a length of 1 leaves only the
    // null.
    int len;
    // Negative converts to lower case, positive to upper case, and 0 copies the letters as they
    // are.
    int conversion;
    const char* out;
  } cases[] = {
      {"abc", 10, 0, "abc"}, {"abcdef", 4, 0, "abc"}, {"AbC", 10, -1, "abc"},
      {"AbC", 10, 1, "ABC"}, {nullptr, 10, 0, ""},    {"abc", 1, 0, ""},
  };
  for (const Case& c : cases) {
    char out[16];
    // The filler makes a write beyond the limit visible. The array is longer than the largest len,
    // 10, so out[len] exists in each case.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(CopyLine(c.in, out, c.len, c.conversion), out);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(out[c.len], 'x');  // nothing written past len characters
  }
}

TEST(VornInputText, EditLine) {
  struct Case {
    // Trim drops white space at both ends and turns an inner run into one blank, while Collapse
    // removes it all. UnCompressedLine keeps the leading blanks and shortens later runs to one, so
    // a blank may remain at the end. LowerCase wins when both conversions are given. A comment is
    // cut only with UnComment, so UpperCase alone turns ab#c into AB#C.
    int flag;
    const char* in;
    const char* out;
  } cases[] = {
      {UnComment | Trim, "  a \t b  # c ", "a b"},
      {UnComment | Collapse, " a b # c", "ab"},
      {UnCompressedLine, "a\tb", "a b"},
      {UnCompressedLine, "  a   b  ", "  a b "},
      {Collapse, " a \t b ", "ab"},
      {Trim | LowerCase, " AB  C ", "ab c"},
      {UpperCase, "ab#c", "AB#C"},
      {LowerCase | UpperCase, "Ab", "ab"},
      {UnComment, "#", ""},
      {Trim, "   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The line is edited in place, so a literal cannot be passed. The string object keeps its old
    // length, hence the comparison through c_str(), which ends at the null.
    std::string s = c.in;
    EXPECT_EQ(EditLine(c.flag, s.data()), s.data());
    EXPECT_STREQ(s.c_str(), c.out);
  }
}

TEST(VornInputText, RightFR) {
  struct Case {
    const char* s1;
    const char* s2;
    int len;
    const char* out;
    // The offset of the last occurrence of s2 itself, while out gets the text behind it: in
    // a::b::c the last :: is at 4 and out is c. If s2 is empty or not found, out gets the whole
    // text and the result is null.
    int pos;  // -1: no occurrence
  } cases[] = {
      {"dir/sub/file.qmr", "/", 100, "file.qmr", 7},
      {"a//b", "/", 100, "b", 2},
      {"a::b::c", "::", 100, "c", 4},
      {"file", "/", 100, "file", -1},
      {"abc", "", 100, "abc", -1},
      {"dir/file", "/", 3, "fi", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s1);
    char out[100];
    const char* p = RightFR(c.s1, c.s2, out, c.len);
    EXPECT_STREQ(out, c.out);
    if (c.pos < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_EQ(p, c.s1 + c.pos);
    }
  }
}

}  // namespace
