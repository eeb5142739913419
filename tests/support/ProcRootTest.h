// A test of the proc readers: a temporary proc root laid out file by file,
// and an observer that reads it instead of /proc.
#ifndef QEL_TESTS_PROCROOTTEST_H_
#define QEL_TESTS_PROCROOTTEST_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "observer/TError.h"
#include "observer/TObserver.h"

namespace qeltest {

class ProcRootTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Writes `bytes` to <root>/<name>, making the folders on the way.
    void file(const std::string& name, const std::string& bytes);
    // The records as recordTexts gives them; each must carry task id 5,
    // the id the tests read with.
    std::vector<std::string> records() const;

    TempDir dir;
    std::string root;
    qel::TObserverPtr observer;
    qel::TErrorList errors;
};

}  // namespace qeltest

#endif  // QEL_TESTS_PROCROOTTEST_H_
