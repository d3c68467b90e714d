/*
 * Tests the file name functions: splitting off comma parameters, filling '%' runs with a number,
 * substituting variables, braces and '~', taking names apart, and resolving, finding and comparing
 * full names. Most cases are tables run through small wrappers that supply a buffer and turn the
 * returned pointer into an optional string, so that a null result and an empty text stay distinct.
 * Environment variables and the current directory belong to the whole process, so scope objects
 * change them and put them back. The fixtures build on this: one sets the variables, the other
 * adds a temporary directory and enters it.
 */
#include "qmrpack/names/filename.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Result = std::optional<std::string>;

// Sets an environment variable (or removes it for a null value) and restores the previous
// state at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before anything is set, because setenv may invalidate the pointer
    // from getenv. An unset variable leaves old_ empty, which the destructor tells apart from a
    // variable set to an empty text.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  Result old_;
};

// Changes the current directory and changes back at the end of the scope.
class ScopedCwd {
 public:
  // old_ is initialised before the body runs, so it holds the directory from before the change.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

using BufferFn = char* (*)(char*, std::size_t, const char*);

// Calls a buffer function with a buffer of `buflen` bytes followed by guard bytes that must
// stay untouched; the result, or nothing for null.
Result call(BufferFn fn, const char* pattern, std::size_t buflen = FILENAME_BUFLEN) {
  constexpr std::size_t kGuard = 16;
  std::vector<char> buffer(buflen + kGuard, '#');
  char* result = fn(buffer.data(), buflen, pattern);
  // The guard lies behind the length the function is told about, so a write of up to 16 bytes too
  // far stays inside the vector and is reported instead of damaging other memory.
  for (std::size_t i = buflen; i < buffer.size(); ++i) {
    if (buffer[i] != '#') ADD_FAILURE() << "written past buflen at " << i;
  }
  if (!result) return std::nullopt;
  // On success the functions return the buffer they were given, not storage of their own.
  EXPECT_EQ(result, buffer.data());
  return std::string(result);
}

Result parameter(const char* pattern, std::int32_t parno, std::size_t buflen = FILENAME_BUFLEN) {
  std::vector<char> buffer(buflen);
  const char* result = filename_parameter(buffer.data(), buflen, pattern, parno);
  return result ? Result(result) : std::nullopt;
}

Result pattern(const char* text, std::int32_t number, std::size_t buflen = FILENAME_BUFLEN) {
  std::vector<char> buffer(buflen);
  const char* result = filename_pattern(buffer.data(), buflen, text, number);
  return result ? Result(result) : std::nullopt;
}

// Copies the directory at once, since getpwuid and getpwnam may reuse the same static entry for
// the next call.
Result home_of(const passwd* entry) {
  return entry && entry->pw_dir ? Result(entry->pw_dir) : std::nullopt;
}

// The variables the substitution tests use; the undefined one is removed for the test.
class FilenameEnv : public ::testing::Test {
 protected:
  ScopedEnv a_{"VORN_FN_A", "alpha"};
  ScopedEnv empty_{"VORN_FN_EMPTY", ""};
  ScopedEnv comma_{"VORN_FN_COMMA", "x,y"};
  ScopedEnv undef_{"VORN_FN_UNDEF", nullptr};
};

TEST(FilenameParameter, SplitsAtCommas) {
  struct Case {
    const char* pattern;
    std::int32_t parno;
    Result expected;
  };
  // Parameter 0 is the text before the first comma, and it exists even in an empty pattern. A
  // comma opens a further parameter that may be empty, so "name,1," has a parameter 2, whereas
  // "name" has no parameter 1 and gives null.
  const Case cases[] = {
      {"img%%%.qmr,1,10,2", 0, "img%%%.qmr"},
      {"img%%%.qmr,1,10,2", 1, "1"},
      {"img%%%.qmr,1,10,2", 3, "2"},
      {"img%%%.qmr,1,10,2", 4, std::nullopt},
      {"name,1,", 2, ""},
      {"name,,3", 1, ""},
      {",", 0, ""},
      {"", 0, ""},
      {"name", 1, std::nullopt},
      {"name,1", -1, std::nullopt},
      {"name,1", INT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " #" + std::to_string(c.parno));
    EXPECT_EQ(parameter(c.pattern, c.parno), c.expected);
  }
  EXPECT_EQ(parameter(nullptr, 0), std::nullopt);
  // Four bytes hold three characters and the terminator.
  EXPECT_EQ(parameter("abcdef,1", 0, 4), "abc");
}

TEST(FilenameParameter, ResultMayOverwriteThePattern) {
  char text[] = "first,second,third";
  // Input and output are the same array here, so the function must not destroy text it has yet to
  // read.
  EXPECT_STREQ(filename_parameter(text, sizeof text, text, 1), "second");
  char name[] = "dir\\f.qmr,1";
  EXPECT_STREQ(filename_unix(name, sizeof name, name), "dir/f.qmr");
}

TEST(FilenamePattern, FillsPercentRunsFromTheRight) {
  struct Case {
    const char* pattern;
    std::int32_t number;
    const char* expected;
  };
  // Digits are dealt out from the last '%' to the first, across separate runs: for 123 in
  // "a%%b%%c" the right run takes 23 and the left one 1 with a leading zero. Digits that find no
  // place are dropped. A negative number gives its leftmost '%' to the sign, so ten places for
  // INT32_MIN keep only nine of its ten digits, and a single '%' shows just "-".
  const Case cases[] = {
      {"img%%%.qmr", 7, "img007.qmr"},
      {"img%%%.qmr", 1234, "img234.qmr"},
      {"img%%%.qmr", -5, "img-05.qmr"},
      {"img%%%.qmr", 0, "img000.qmr"},
      {"%", -5, "-"},
      {"a%%b%%c", 123, "a01b23c"},
      {"a%%b%%c", -123, "a-1b23c"},
      {"d%/f%%", 456, "d4/f56"},
      {"%%%%%%%%%%", INT32_MIN, "-147483648"},
      {"%%%%%%%%%%%", INT32_MIN, "-2147483648"},
      {"%%%%%%%%%%%", INT32_MAX, "02147483647"},
      {"plain.qmr", 42, "plain.qmr"},
      {"", 42, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.number));
    EXPECT_EQ(pattern(c.pattern, c.number), c.expected);
  }
  EXPECT_EQ(pattern(nullptr, 1), std::nullopt);
  // The pattern is cut to the buffer first: the last '%' that fits gets the last digit.
  EXPECT_EQ(pattern("ab%%%", 7, 4), "ab7");
}

TEST(FilenamePattern, Predicates) {
  EXPECT_EQ(filename_has_pattern("img%%.qmr"), 1);
  EXPECT_EQ(filename_has_pattern("img.qmr"), 0);
  EXPECT_EQ(filename_has_pattern(nullptr), 0);
  EXPECT_EQ(filename_has_path("dir/img.qmr"), 1);
  // A backslash does not count as a separator here, although filename_unix turns it into a slash.
  EXPECT_EQ(filename_has_path("dir\\img.qmr"), 0);
  EXPECT_EQ(filename_has_path(nullptr), 0);
}

TEST_F(FilenameEnv, SubstitutesVariablesAndBraces) {
  struct Case {
    const char* pattern;
    Result expected;
  };
  // Braces mark where a name ends and disappear from the result. An inner pair contributes its
  // content to the outer name, so "${VORN_FN_{A}}" reads VORN_FN_A. A '$' without a name stays as
  // it is. A variable set to an empty text is defined and yields nothing, while an undefined one
  // makes the whole result null.
  const Case cases[] = {
      {"$VORN_FN_A/f.qmr", "alpha/f.qmr"},
      {"${VORN_FN_A}beta", "alphabeta"},
      {"x$VORN_FN_A$VORN_FN_A", "xalphaalpha"},
      {"${VORN_FN_{A}}/f", "alpha/f"},
      {"$VORN_FN_EMPTY/f", "/f"},
      {"{abc}def", "abcdef"},
      {"a{b{c}d}e", "abcde"},
      {"a~b", "a~b"},
      {"$/f", "$/f"},
      {"f$", "f$"},
      {"${}f", "$f"},
      {"$$VORN_FN_A", "$alpha"},
      {"$VORN_FN_COMMA", "x,y"},
      // Unresolvable: undefined variables and braces that do not balance.
      {"$VORN_FN_UNDEF", std::nullopt},
      {"dir/${VORN_FN_UNDEF}/f", std::nullopt},
      {"${VORN_FN_A", std::nullopt},
      {"${VORN_FN_A/f}", std::nullopt},
      {"$VORN_FN_A}", std::nullopt},
      {"{abc", std::nullopt},
      {"{a/b}", std::nullopt},
      {"{a$VORN_FN_A}", std::nullopt},
      {"abc}", std::nullopt},
      {"}", std::nullopt},
      {"a{b}}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(call(env_subst, c.pattern), c.expected);
  }
  EXPECT_EQ(call(env_subst, nullptr), std::nullopt);
}

TEST_F(FilenameEnv, TildeFirstGivesHomeDirectories) {
  const Result own = home_of(getpwuid(getuid()));
  const Result root = home_of(getpwnam("root"));
  // Has to stop the test, because the table below dereferences root.
  ASSERT_TRUE(root) << "no user root in the user database";
  struct Case {
    const char* pattern;
    Result expected;
  };
  // '~' is special only as the first character. The user name after it ends at a slash, a '$' or
  // the closing brace, and an unknown user makes the whole result null, like an undefined
  // variable.
  const Case cases[] = {
      {"~", own},
      {"~/data/f.qmr", own ? Result(*own + "/data/f.qmr") : std::nullopt},
      {"~root/f", *root + "/f"},
      {"~{root}f", *root + "f"},
      {"~root$VORN_FN_A", *root + "alpha"},
      {"a/~/b", "a/~/b"},
      {"~vorn_no_such_user/f", std::nullopt},
      {"~{root", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(call(env_subst, c.pattern), c.expected);
  }
}

TEST_F(FilenameEnv, LongInputIsCut) {
  const std::string long_value(10000, 'v');
  const ScopedEnv long_var("VORN_FN_LONG", long_value.c_str());
  const std::string long_pattern(10000, 'p');
  // The longest text that fits a buffer of FILENAME_BUFLEN bytes with its terminator.
  const std::string kept(FILENAME_BUFLEN - 1, 'p');

  EXPECT_EQ(call(env_subst, long_pattern.c_str()), kept);
  EXPECT_EQ(call(filename_unix, long_pattern.c_str()), kept);
  EXPECT_EQ(call(filename_body, long_pattern.c_str()), kept);
  EXPECT_EQ(call(env_subst, long_pattern.c_str(), 100), std::string(99, 'p'));
  EXPECT_EQ(call(env_subst, "$VORN_FN_LONG"), std::string(FILENAME_BUFLEN - 1, 'v'));
  // Ten bytes leave nine characters: "ab" and seven of the value.
  EXPECT_EQ(call(env_subst, "ab$VORN_FN_LONG", 10), "abvvvvvvv");
  // The first value alone fills the buffer, so neither the "x" nor the second value appears.
  EXPECT_EQ(call(env_subst, "${VORN_FN_LONG}x$VORN_FN_LONG", 10), "vvvvvvvvv");
  // A buffer larger than the working buffers still gets at most FILENAME_BUFLEN-1.
  EXPECT_EQ(call(env_subst, "$VORN_FN_LONG", 20000), std::string(FILENAME_BUFLEN - 1, 'v'));

  // What lies beyond the cut is never looked at, even an undefined variable or a stray '}'.
  EXPECT_EQ(call(env_subst, (long_pattern + "$VORN_FN_UNDEF}").c_str()), kept);
  // The comma lies beyond the cut, so parameter 1 does not exist.
  EXPECT_EQ(parameter((long_pattern + ",1").c_str(), 1), std::nullopt);
  // The whole result is cut, not only the pattern: here the current directory comes first.
  const std::string cwd = fs::current_path().string() + "/";
  // The directory uses up part of the space, so correspondingly fewer characters of the pattern
  // remain.
  EXPECT_EQ(call(filename_full, long_pattern.c_str()), (cwd + kept).substr(0, kept.size()));
}

TEST_F(FilenameEnv, UnusableBuffersGiveNull) {
  const BufferFn functions[] = {env_subst,     filename_unix,      filename_path, filename_name,
                                filename_body, filename_extension, filename_full};
  for (BufferFn fn : functions) {
    // The content shows that a refused call leaves the buffer alone. It must be checked before the
    // last call, which has room for the terminator only and overwrites it with an empty text.
    char buffer[8] = "keep";
    EXPECT_EQ(fn(nullptr, sizeof buffer, "f.qmr"), nullptr);
    EXPECT_EQ(fn(buffer, 0, "f.qmr"), nullptr);
    EXPECT_EQ(fn(buffer, sizeof buffer, nullptr), nullptr);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_STREQ(fn(buffer, 1, "f.qmr"), "");
  }
  char buffer[8];
  EXPECT_EQ(filename_parameter(nullptr, 8, "a,b", 0), nullptr);
  EXPECT_EQ(filename_parameter(buffer, 0, "a,b", 0), nullptr);
  EXPECT_EQ(filename_pattern(nullptr, 8, "a%", 1), nullptr);
  EXPECT_EQ(filename_pattern(buffer, 0, "a%", 1), nullptr);
}

TEST_F(FilenameEnv, SplitsNamesIntoParts) {
  struct Case {
    const char* pattern;
    Result unix_name, path, name, body, extension;
  };
  // Path and name divide at the last slash, and a name without one gets "./" as its path. Body and
  // extension divide at the last '.' of the pattern as written, so "a.tar.gz" gives "a.tar" and
  // "gz", and the body keeps directory and backslashes. That is also why these two still succeed
  // with an undefined variable, where the other parts are null.
  const Case cases[] = {
      {"dir/sub/f.qmr,1,3", "dir/sub/f.qmr", "dir/sub/", "f.qmr", "dir/sub/f", "qmr"},
      {"f.qmr", "f.qmr", "./", "f.qmr", "f", "qmr"},
      {"/f", "/f", "/", "f", "/f", ""},
      {"dir/", "dir/", "dir/", "", "dir/", ""},
      {"a.tar.gz", "a.tar.gz", "./", "a.tar.gz", "a.tar", "gz"},
      // The only '.' in a directory name: the extension runs on through the slash.
      {"dir.d/file", "dir.d/file", "dir.d/", "file", "dir", "d/file"},
      {"dir\\sub\\f.x", "dir/sub/f.x", "dir/sub/", "f.x", "dir\\sub\\f", "x"},
      // Body and extension leave variables alone; the other parts substitute them first.
      {"$VORN_FN_A/f.x", "alpha/f.x", "alpha/", "f.x", "$VORN_FN_A/f", "x"},
      {"$VORN_FN_UNDEF/f.x", std::nullopt, std::nullopt, std::nullopt, "$VORN_FN_UNDEF/f", "x"},
      // Parameters are split after substitution.
      {"$VORN_FN_COMMA", "x", "./", "x", "$VORN_FN_COMMA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(call(filename_unix, c.pattern), c.unix_name);
    EXPECT_EQ(call(filename_path, c.pattern), c.path);
    EXPECT_EQ(call(filename_name, c.pattern), c.name);
    EXPECT_EQ(call(filename_body, c.pattern), c.body);
    EXPECT_EQ(call(filename_extension, c.pattern), c.extension);
  }
}

// A temporary directory with a file, a subdirectory and links, entered for the test.
class FilenameDir : public FilenameEnv {
 protected:
  void SetUp() override {
    vorn_test::write_file(tmp_.file("a.qmr"), "a");
    fs::create_directory(tmp_.path() / "sub");
    vorn_test::write_file(tmp_.file("sub/b.qmr"), "b");
    // A relative link target is resolved from the directory that holds the link, so this leads to
    // the new subdirectory whatever the current directory is.
    fs::create_directory_symlink("sub", tmp_.path() / "link");
    // The target does not exist: the link itself is listed in the directory, but nothing can be
    // reached through it.
    fs::create_symlink("nowhere", tmp_.path() / "dangling");
    cwd_.emplace(tmp_.path());
    // The physical path, as the current directory reports it.
    root_ = fs::canonical(tmp_.path()).string();
  }
  // Leaves the directory before tmp_ is destroyed.
  void TearDown() override { cwd_.reset(); }

  vorn_test::TempDir tmp_;
  // Optional, because the directory can only be entered once SetUp has filled it.
  std::optional<ScopedCwd> cwd_;
  std::string root_;
};

TEST_F(FilenameDir, FullNamesResolveTheDirectory) {
  const ScopedEnv dir("VORN_FN_DIR", root_.c_str());
  struct Case {
    std::string pattern;
    Result expected;
  };
  // Only the directory part has to exist; the last component may be new, as with "new.qmr". Links,
  // "." and ".." in the directory are resolved, so "link/b.qmr" comes out under sub. If the
  // directory is missing, is a plain file or is a dangling link, the result is null.
  const Case cases[] = {
      {"a.qmr", root_ + "/a.qmr"},
      {"new.qmr,1,5", root_ + "/new.qmr"},
      {"sub/b.qmr", root_ + "/sub/b.qmr"},
      {"./sub/../sub//b.qmr", root_ + "/sub/b.qmr"},
      {"link/b.qmr", root_ + "/sub/b.qmr"},
      {"sub\\x", root_ + "/sub/x"},
      {"sub/", root_ + "/sub/"},
      {"$VORN_FN_DIR/sub/x", root_ + "/sub/x"},
      {"/dev/null", "/dev/null"},
      {"/f.qmr", "/f.qmr"},
      {"/./f.qmr", "/f.qmr"},
      {root_ + "/../" + tmp_.path().filename().string() + "/a.qmr", root_ + "/a.qmr"},
      {"missing/f.qmr", std::nullopt},
      {"a.qmr/f", std::nullopt},
      {"dangling/f", std::nullopt},
      {"$VORN_FN_UNDEF/f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(call(filename_full, c.pattern.c_str()), c.expected);
    // Must hold after failed calls too, since the cases that follow are relative to this
    // directory.
    EXPECT_EQ(fs::current_path(), fs::path(root_));
  }
}

TEST_F(FilenameDir, FullNameReturnsToARemovedCurrentDirectory) {
  fs::create_directory(tmp_.path() / "gone");
  // On leaving the test it returns to the temporary directory, which still exists, and not to the
  // removed one.
  const ScopedCwd inside(tmp_.path() / "gone");
  fs::remove(tmp_.path() / "gone");
  struct stat before {};
  // A removed directory that is still in use keeps its device and inode number. They identify it
  // here, where a path no longer can.
  ASSERT_EQ(stat(".", &before), 0);

  // The directory is given in full, so a current directory without a name does not matter.
  EXPECT_EQ(call(filename_full, (root_ + "/sub/x").c_str()), root_ + "/sub/x");
  // A name relative to a directory that no longer has a name has no full name.
  EXPECT_EQ(call(filename_full, "x"), std::nullopt);

  struct stat after {};
  ASSERT_EQ(stat(".", &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(FilenameDir, ExistsWhenListedInTheDirectory) {
  const ScopedEnv dir("VORN_FN_DIR", root_.c_str());
  struct Case {
    std::string name;
    int expected;
  };
  // The last component is looked up as an entry of its directory, in exact spelling and full
  // length. The dangling link therefore counts as existing although its target does not, and "a.q"
  // does not match "a.qmr". "sub/" has an empty last component and is not found.
  const Case cases[] = {
      {"a.qmr", 1},
      {"a.qmr,1,3", 1},
      {root_ + "/a.qmr", 1},
      {"$VORN_FN_DIR/sub/b.qmr", 1},
      {"sub\\b.qmr", 1},
      {"link/b.qmr", 1},
      {"sub", 1},
      {"dangling", 1},
      {"A.QMR", 0},
      {"a.q", 0},
      {"b.qmr", 0},
      {"missing/a.qmr", 0},
      {"sub/", 0},
      {"$VORN_FN_UNDEF/a.qmr", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filename_exists(c.name.c_str()), c.expected);
  }
  EXPECT_EQ(filename_exists(nullptr), 0);
}

TEST_F(FilenameDir, ComparesFullNames) {
  struct Case {
    std::string name1, name2;
    int sign;
  };
  // Different spellings of the same place are equal because the full names are compared, not the
  // texts passed in. The files need not exist: "b.qmr" is not in this directory but still has a
  // full name that sorts after "a.qmr".
  const Case cases[] = {
      {"a.qmr", root_ + "/a.qmr", 0},
      {"sub/../a.qmr,1,2", "./a.qmr", 0},
      {"link/b.qmr", "sub/b.qmr", 0},
      {"a.qmr", "b.qmr", -1},
      {"sub/b.qmr", "a.qmr", 1},
      // Names without a full name compare as empty texts.
      {"missing/a", "missing/b", 0},
      {"missing/a", "a.qmr", -1},
      {"a.qmr", "$VORN_FN_UNDEF", 1},
  };
  // Reduces the result to -1, 0 or 1, as only its sign is tested and not its size.
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name1 + " <> " + c.name2);
    EXPECT_EQ(sign(filename_compare(c.name1.c_str(), c.name2.c_str())), c.sign);
  }
  // Null counts as an empty text, just like a name that cannot be resolved, so the two are equal
  // here and sort before an existing full name below.
  EXPECT_EQ(filename_compare(nullptr, "missing/a"), 0);
  EXPECT_LT(filename_compare(nullptr, "a.qmr"), 0);
  EXPECT_EQ(fs::current_path(), fs::path(root_));
}

}  // namespace
