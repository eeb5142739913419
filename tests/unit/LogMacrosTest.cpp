// The logging macros.  The header defines every macro under its include
// guard, so that including it again, anywhere, changes nothing; this file
// does not compile otherwise.
#include "utils/QelLog.h"

#undef QEL_WARN_JSON
#include "utils/QelLog.h"
#ifdef QEL_WARN_JSON
#error "utils/QelLog.h defines QEL_WARN_JSON outside its include guard"
#endif

#include <gtest/gtest.h>

#include "LogCapture.h"

namespace {

// Each line carries its priority, the base name of its source file, its
// function and the message built from the stream expression.
TEST(LogMacros, LineCarriesItsSourceAndTheStreamedMessage) {
    struct Case {
        int priority;
        std::string message;
    };
    qeltest::LogCapture log;
    QEL_DEBUG("Read version = " << 5);
    QEL_INFO("Reported " << 12u << " bytes");
    QEL_WARN("Cannot read '" << std::string("/x") << "'.");
    QEL_ERROR("KOV-connect-error");
    const Case expected[] = {{DLOG_DEBUG, "Read version = 5"},
                             {DLOG_INFO, "Reported 12 bytes"},
                             {DLOG_WARN, "Cannot read '/x'."},
                             {DLOG_ERROR, "KOV-connect-error"}};
    const std::vector<qeltest::LogLine> lines = log.lines();
    ASSERT_EQ(4u, lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(expected[i].priority, lines[i].priority) << i;
        EXPECT_EQ(expected[i].message, lines[i].message) << i;
        EXPECT_EQ("LogMacrosTest.cpp", lines[i].file) << i;
        EXPECT_EQ("TestBody", lines[i].function) << i;
    }
}

}  // namespace
