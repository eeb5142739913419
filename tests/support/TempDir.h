// A fresh folder under /tmp for a test's files, removed with everything in
// it on destruction.  Not for sharing between threads while it goes away.
#ifndef QEL_TESTS_TEMPDIR_H_
#define QEL_TESTS_TEMPDIR_H_

#include <string>

namespace qeltest {

class TempDir {
public:
    // A test failure when no folder can be made; the folder is "" then.
    TempDir();
    ~TempDir();

    const std::string& folder() const { return dir; }
    std::string path(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace qeltest

#endif  // QEL_TESTS_TEMPDIR_H_
