/*
 * Drives ArgvBlocks the way a program would: the command line goes through InitOptions and
 * ReadOptions first, then the dialogue takes its answers from the remaining words. Block 0 is the
 * output image, blocks 1 and 2 are the inputs, read from small files written to a temporary
 * directory. The fixture keeps words, argument counter, option blocks and header blocks as
 * members, so a test can inspect what a run left behind. The library modules hold state of their
 * own, which is reset before a run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qmrpack/expr/numio_internal.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"
#include "vornpack/image/VornRoutine.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using vorn_test::QmrBlockDesc;
using vorn_test::TempDir;

constexpr int kBlocks = 3;

class VornRoutineDialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::reset_state();
    qmrpack::detail::ipol_reset_state();
    vornpack::detail::vorn_error_reset_state();
    vornpack::detail::vorn_option_reset_state();
    vornpack::detail::vorn_image_reset_state();
    for (int k = 0; k < kBlocks; ++k) init_header_block(ihb, k);
  }

  void TearDown() override {
    for (int k = kBlocks - 1; k >= 0; --k) free_image_memory(&ihb[k]);
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::reset_state();
    vornpack::detail::vorn_option_reset_state();
    vornpack::detail::vorn_image_reset_state();
  }

  // A file of images 3 ... 5, each 3 x 2 pixels, with a beam center and a dummy.
  std::string make_file(const std::string& name) {
    std::vector<QmrBlockDesc> blocks;
    for (int n = 3; n <= 5; ++n) {
      QmrBlockDesc block;
      block.symbols = {{"QMR_DataBlockID", std::to_string(n) + ".Image.Psd"},
                       {"QMR_BinarySize", "512"},
                       {"ByteOrder", "LowByteFirst"},
                       {"DataType", "FloatValue"},
                       {"Dim_1", "3"},
                       {"Dim_2", "2"},
                       {"Dummy", "-7"},
                       {"Center_1", "1.25"}};
      block.header_size = 512;
      // Six floats take 24 bytes, while the header declares a binary section of 512.
      block.binary = vorn_test::float_bytes({1, 2, 3, 4, 5, 6});
      block.binary_size = 512;
      blocks.push_back(block);
    }
    const std::string path = dir.file(name);
    // The name may contain a directory, as "sub/scan.v2.qmr" does, and it must exist before the
    // file can be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    vorn_test::write_file(path, vorn_test::qmr_file_bytes(blocks));
    return path;
  }

  // Options parsed from nothing, then the dialogue on `words` without prompting.
  int dialogue(const std::vector<std::string>& words, const char* extension, int block_1st) {
    texts = {"dialoguetest"};
    // The strings must be complete before pointers to them are collected: growing the vector later
    // could move the characters and leave argv dangling.
    texts.insert(texts.end(), words.begin(), words.end());
    argv.clear();
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    InitOptions("usage", "version", nullptr, 1, &cb, ib, kBlocks);
    // A value different from Success, so the check below shows that ReadOptions really sets the
    // status.
    int status = -5;
    arg_no = 0;
    ReadOptions(argv.data(), &arg_no, &cb, ib, &status);
    EXPECT_EQ(status, Success);
    // Set after ReadOptions, which also receives cb, so that option parsing cannot replace it.
    // With prompting off, questions without a word take their defaults.
    cb.Prompt = IO_long{0, -1};
    // Capturing starts here, so out holds the dialogue's text and nothing printed during parsing.
    CaptureStdout();
    ArgvBlocks(&cb, ib, ihb, nullptr, extension, block_1st, kBlocks - 1, &status);
    out = GetCapturedStdout();
    return status;
  }

  TempDir dir;
  std::vector<std::string> texts;
  std::vector<char*> argv;
  int arg_no = 0;
  CmdBlk cb{};
  ImgBlk ib[kBlocks]{};
  ImgHeadBlk ihb[kBlocks]{};
  std::string out;
};

TEST_F(VornRoutineDialogue, ExtensionNamesTheOutputAfterInputOneWithoutDirectory) {
  const std::string in = make_file("sub/scan.v2.qmr");
  // One word answers the name of input 1. Input 2 then defaults to the same file, and the output
  // name drops "sub/" and swaps the last suffix, so "scan.v2.qmr" becomes "scan.v2.pinv".
  ASSERT_EQ(dialogue({in}, ".pinv", 0), Success);
  EXPECT_STREQ(ib[0].Name.V, "scan.v2.pinv");
  EXPECT_EQ(ib[0].Name.I, 1);
  EXPECT_STREQ(ib[2].Name.V, in.c_str());
}

TEST_F(VornRoutineDialogue, ResultsAreTheFirstHeaderAndTheProposedOutputWithFilesClosed) {
  const std::string in = make_file("scan.qmr");
  ASSERT_EQ(dialogue({in, in, "out.qmr", "4"}, nullptr, 0), Success);
  // Ranges from the file; the first image as last word is also the last one.
  EXPECT_EQ(ib[1].First.V, 4);
  EXPECT_EQ(ib[1].Last.V, 4);
  // No word is left for input 2, so it keeps the file's whole range, 3 to 5.
  EXPECT_EQ(ib[2].First.V, 3);
  EXPECT_EQ(ib[2].Last.V, 5);
  EXPECT_EQ(ib[2].Last.I, 0);
  EXPECT_EQ(ib[1].OpenMode.V, IO_Old | IO_FileProtect);
  EXPECT_EQ(ib[0].OpenMode.V, IO_ImageProtect);

  EXPECT_EQ(ihb[1].I, 1);
  EXPECT_EQ(ihb[1].ImNum, 4);
  EXPECT_FLOAT_EQ(ihb[1].Center[1].V, 1.25F);
  // The header values are kept, but no pixel data stays attached to the block.
  EXPECT_EQ(ihb[1].Data, nullptr);
  EXPECT_EQ(ihb[0].Dim[1], 3);
  EXPECT_EQ(ihb[0].Dim[2], 2);
  EXPECT_FLOAT_EQ(ihb[0].Dummy.V, -7.0F);
  // The proposals show in nothing but the prompts: the output values stay unset.
  EXPECT_EQ(ib[0].Dummy.I, 0);
  EXPECT_EQ(ib[0].Dim[1].I, 0);

  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_EQ(ib[2].Stream, -1);
  EXPECT_EQ(out, "... skipped\n... skipped\n... skipped\n");
}

TEST_F(VornRoutineDialogue, WithoutTheOutputBlockOnlyInputsAreAsked) {
  const std::string in = make_file("scan.qmr");
  // With the first block at 1 there is no question for an output name: the third word is already
  // an answer about input 1.
  ASSERT_EQ(dialogue({in, in, "5", "5", "1", "4"}, nullptr, 1), Success);
  EXPECT_EQ(arg_no, 6);
  EXPECT_EQ(ib[0].Name.I, 0);
  EXPECT_EQ(ib[0].OpenMode.I, 0);
  EXPECT_EQ(ihb[0].I, 0);
  EXPECT_EQ(ihb[1].ImNum, 5);
  // The sixth and last word, 4, becomes the first image of input 2.
  EXPECT_EQ(ib[2].First.V, 4);
  EXPECT_EQ(out, "");
}

TEST_F(VornRoutineDialogue, MissingInputFailsWithItsNameAndLeavesCleanHeaderBlocks) {
  const std::string missing = dir.file("missing.qmr");
  EXPECT_EQ(dialogue({missing}, nullptr, 0), FileNotFound);
  EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "OpenImageFile");
  EXPECT_STREQ(vornpack::detail::vorn_error_message(), missing.c_str());
  // Checks the output and input 2 as well, which the dialogue had not completed when input 1
  // failed.
  for (const ImgHeadBlk& h : ihb) {
    EXPECT_EQ(h.I, 0);
    EXPECT_EQ(h.Data, nullptr);
  }
}

}  // namespace
