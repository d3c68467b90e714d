#pragma once
// File names as users write them: parameters after commas, runs of '%' for file numbers,
// environment variables and home directories, full paths and comparison.
//
// Every function that fills a buffer writes at most buflen-1 characters and a terminator
// into `buffer` (O) and returns it, or returns null when the name cannot be resolved, when
// a pointer is null or when buflen is 0; on null the buffer is left as it was. The pattern
// (I) may be the buffer itself. None of them reports a status: callers turn a null into one.

#include <cstddef>
#include <cstdint>

/// Size of the working buffers: the longest path handled, terminator included. Longer
/// patterns and results are cut to FILENAME_BUFLEN-1 characters.
inline constexpr std::size_t FILENAME_BUFLEN = 4096;

/// Parameter `parno` of `pattern` (I): 0 is the text before the first ',', n the text between
/// the n-th and the (n+1)-th ',' (or the end). Null for a null pattern, a negative `parno`, or
/// fewer than `parno` commas.
char* filename_parameter(char* buffer, std::size_t buflen, const char* pattern, std::int32_t parno);

/// `filepattern` (I) with environment variables ($NAME, ${NAME}) and a leading ~ or ~user
/// replaced, and braces removed. A name ends before '/', before '$' or at a closing brace;
/// braces nest; '$' without a name stays. Null for an undefined variable, an unknown user, a
/// missing home directory or unbalanced braces. Once the output is full, the rest of the
/// pattern is not looked at.
char* env_subst(char* buffer, std::size_t buflen, const char* filepattern);

/// env_subst of `pattern` (I), then parameter 0, then every backslash replaced by '/'.
char* filename_unix(char* buffer, std::size_t buflen, const char* pattern);

/// The directory part of filename_unix, up to and including its last '/'; "./" without '/'.
char* filename_path(char* buffer, std::size_t buflen, const char* pattern);

/// The part of filename_unix after its last '/' (all of it without '/').
char* filename_name(char* buffer, std::size_t buflen, const char* pattern);

/// Parameter 0 of `pattern` up to its last '.' (all of it without '.'). No substitution.
char* filename_body(char* buffer, std::size_t buflen, const char* pattern);

/// Parameter 0 of `pattern` after its last '.' (empty without '.'). No substitution.
char* filename_extension(char* buffer, std::size_t buflen, const char* pattern);

/// The full path of filename_unix of `pattern` (I), its directory resolved as the current
/// directory names it after changing into it (symbolic links followed); "/dev/null"
/// unchanged. Null when the directory cannot be entered or the current directory cannot be
/// read. The process's current directory is the same afterwards.
char* filename_full(char* buffer, std::size_t buflen, const char* pattern);

/// 1 when `filename` (I) contains '%', else 0.
int filename_has_pattern(const char* filename);

/// 1 when `filename` (I) contains '/', else 0.
int filename_has_path(const char* filename);

/// `pattern` (I) with its '%' characters replaced by the digits of `number`, filled from the
/// last '%' backwards with leading zeros; a negative number puts '-' at the first '%'.
char* filename_pattern(char* buffer, std::size_t buflen, const char* pattern, std::int32_t number);

/// 1 when the file named by filename_unix of `filename` (I) is listed in its directory.
int filename_exists(const char* filename);

/// 0 when the full paths of `filename1` (I) and `filename2` (I) are equal, otherwise their
/// order as strcmp gives it (a null name or one without full path counts as empty).
int filename_compare(const char* filename1, const char* filename2);
