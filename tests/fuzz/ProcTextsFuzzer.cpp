// Fuzz target of the parsers of proc file texts; every input is the text of
// a stat, status or cmdline file.
//  - TObjectProcesses::parseStat: the name is what lies between the first
//    "(" and the last ")"; the fields read come back the same from a stat
//    text written anew from them; reading the thread count never turns a
//    refused text into an accepted one, nor changes the other fields.
//  - TObjectProcesses::parseStatusUid: the number after "Uid:" at the start
//    of the first line that starts with it, as a stream would read it.
//  - TProcFileReader::toProcText: NUL bytes become blanks and the trailing
//    blanks go, unless there is nothing else.
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "object/TObjectProcesses.h"
#include "utils/TProcFileReader.h"

namespace {

void checkStat(const std::string& text) {
    std::string name;
    int32_t pid = 0;
    int32_t ppid = 0;
    int64_t threads = -1;
    const bool head = qel::TObjectProcesses::parseStat(text, name, pid, ppid, threads, false);
    std::string nameWithThreads;
    int32_t pidWithThreads = 0;
    int32_t ppidWithThreads = 0;
    int64_t threadCount = 0;
    const bool full = qel::TObjectProcesses::parseStat(text, nameWithThreads, pidWithThreads,
                                                       ppidWithThreads, threadCount, true);
    if (full && (!head || nameWithThreads != name || pidWithThreads != pid ||
                 ppidWithThreads != ppid)) {
        fuzz::fail("reading the thread count changes the stat fields of " +
                   fuzz::printable(text));
    }
    if (!head) {
        return;
    }
    if (threads != 0) {
        fuzz::fail("the thread count is not 0 when it is not read");
    }
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        name != text.substr(open + 1, close - open - 1)) {
        fuzz::fail("the stat name " + fuzz::printable(name) + " is not what the parentheses of " +
                   fuzz::printable(text) + " hold");
    }
    // Written anew as the kernel writes it, the fields read the same.
    std::string canonical = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid);
    for (int i = 0; i < 15; ++i) {
        canonical += " " + std::to_string(i * 1000003 - 7);
    }
    canonical += " " + std::to_string(full ? threadCount : 1) + " 0 12345\n";
    std::string name2;
    int32_t pid2 = 0;
    int32_t ppid2 = 0;
    int64_t threads2 = 0;
    if (!qel::TObjectProcesses::parseStat(canonical, name2, pid2, ppid2, threads2, true) ||
        name2 != name || pid2 != pid || ppid2 != ppid || threads2 != (full ? threadCount : 1)) {
        fuzz::fail("a stat text written from the fields of " + fuzz::printable(text) +
                   " reads differently: " + fuzz::printable(canonical));
    }
}

void checkStatus(const std::string& text) {
    uint32_t uid = 0;
    const bool found = qel::TObjectProcesses::parseStatusUid(text, uid);
    // The first line whose first word is "Uid:" decides.
    bool expected = false;
    unsigned long long value = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "Uid:") {
            continue;
        }
        std::string number;
        words >> number;
        expected = !number.empty();
        for (char c : number) {
            if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > UINT32_MAX) {
                expected = false;
                break;
            }
        }
        break;
    }
    if (found != expected || (found && uid != value)) {
        fuzz::fail("the user id of " + fuzz::printable(text) + " is read as " +
                   (found ? std::to_string(uid) : std::string("none")));
    }
}

void checkProcText(const std::string& raw) {
    std::string text = raw;
    qel::TProcFileReader::toProcText(text);
    std::string blanks = raw;
    for (char& c : blanks) {
        if (c == '\0') {
            c = ' ';
        }
    }
    const size_t last = blanks.find_last_not_of(' ');
    const std::string expected = last == std::string::npos ? blanks : blanks.substr(0, last + 1);
    if (text != expected) {
        fuzz::fail("the proc text of " + fuzz::printable(raw) + " is " + fuzz::printable(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkStat(text);
    checkStatus(text);
    checkProcText(text);
    return 0;
}
