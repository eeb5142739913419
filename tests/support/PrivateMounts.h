// Runs a piece of a test in a child process with a mount namespace of its
// own, so that what it mounts never reaches the machine.
#ifndef QEL_TESTS_PRIVATEMOUNTS_H_
#define QEL_TESTS_PRIVATEMOUNTS_H_

#include <functional>
#include <string>

namespace qeltest {

// In a forked child with a private mount namespace, calls `mountIt` and,
// when it returns true, `scene`.  Returns the text of `scene`; "skip" when
// no such namespace can be had here or `mountIt` failed; "child failed: "
// + what was written when the child did not end well.  Only the child runs
// either function: nothing they change reaches this process.
std::string inPrivateMounts(const std::function<bool()>& mountIt,
                            const std::function<std::string()>& scene);

}  // namespace qeltest

#endif  // QEL_TESTS_PRIVATEMOUNTS_H_
