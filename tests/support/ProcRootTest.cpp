/*
 * Lays out a fake proc tree in the test's temporary folder and points a new observer at it before
 * each test.
 */
#include "ProcRootTest.h"

#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include "../unit/DbTestSupport.h"
#include "ErrorRecords.h"

namespace qeltest {

void ProcRootTest::SetUp() {
    root = dir.path("proc");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    observer = boost::make_shared<qel::TObserver>();
    observer->setProcPath(root);
}

void ProcRootTest::file(const std::string& name, const std::string& bytes) {
    std::string path = root;
    size_t start = 0;
    // For "12/net/tcp" this makes <root>/12, then <root>/12/net; the result of mkdir is ignored,
    // since an earlier file may have made the folder.
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        path = root + "/" + name.substr(0, slash);
        mkdir(path.c_str(), 0755);
    }
    writeFile(root + "/" + name, bytes);
}

std::vector<std::string> ProcRootTest::records() const {
    return recordTexts(errors, 5);
}

}  // namespace qeltest
