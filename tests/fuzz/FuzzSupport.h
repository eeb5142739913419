// Helpers shared by the fuzz targets.
#ifndef QEL_TESTS_FUZZ_FUZZSUPPORT_H_
#define QEL_TESTS_FUZZ_FUZZSUPPORT_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace fuzz {

// Drops the library's log lines: writing them would cost more than the
// code under test.
void quietLog();

// Runs `body(argument)` on a thread with the worker's 128 KiB stack and
// waits for it.
void onWorkerStack(void (*body)(void*), void* argument);

// Ends the run as a finding: prints `what` and aborts, so that libFuzzer
// keeps the input.
[[noreturn]] void fail(const std::string& what);

// `text` with the bytes below 0x20 and above 0x7E written as \xHH, for the
// messages of fail().
std::string printable(std::string_view text);

// A new, empty folder under $TMPDIR (or /tmp) named after `name`, removed
// when the process exits normally.
std::string scratchDir(const char* name);

// Removes `path` and everything below it; links are removed, not followed.
void removeTree(const std::string& path);
// Removes everything inside the folder `path`, keeping the folder.
void emptyDir(const std::string& path);

// Creates the file `path` holding `bytes` (replacing one that exists).
void writeFile(const std::string& path, std::string_view bytes);
void makeDir(const std::string& path);
void makeLink(const std::string& target, const std::string& path);

// lstat of `path`; fails the run when it cannot be read.
struct stat linkStatus(const std::string& path);

}  // namespace fuzz

#endif  // QEL_TESTS_FUZZ_FUZZSUPPORT_H_
