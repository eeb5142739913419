// Fuzz target of the process list over a proc tree built from the input: a
// scratch folder with up to five entries of numeric (or other) names, each
// a process folder with stat, status, cmdline, environ, comm, statm and an
// exe link made from the input (as the kernel would write them, or as raw
// bytes), a plain file, or a link to another entry.  A TObjectProcesses
// with a filter, root flag and sort order from the input reads it through
// an observer whose proc root is that folder, and the observer reads the
// memory lines.  It stops when
//  - the process list text is not a strict JSON object, or differs from the
//    records foretold from the files with the library's own stat and status
//    parsers (which proc_texts_fuzzer checks): which processes are listed,
//    their members, ancestors and environments, the order and the records
//    of what could not be read;
//  - the memory lines differ from those foretold, or one holds a line feed
//    of a process name.
#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzSupport.h"
#include "object/TObjectProcesses.h"
#include "observer/TObserver.h"
#include "utils/TProcFileReader.h"

namespace {

typedef qel::TObjectProcesses Processes;

std::string g_root;
qel::TObserverPtr g_observer;

// The files of one process folder; an absent file is not made.
struct ProcessFiles {
    bool hasStat = false, hasStatus = false, hasCmdline = false, hasEnviron = false;
    bool hasComm = false, hasStatm = false, hasExe = false;
    std::string stat, status, cmdline, environ, comm, statm, exe;
};

// An entry of the proc root as the enumeration sees it.
struct Entry {
    std::string name;
    bool listed;  // a folder, or a link to one, with a numeric name
    bool folder;  // a process folder made here (not a file or link)
    size_t files; // index into the process folders made
};

std::string statText(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return input.ConsumeRandomLengthString(200);
    }
    std::string text = std::to_string(input.ConsumeIntegralInRange<int32_t>(-2, 40));
    text += " (" + input.ConsumeRandomLengthString(40) + ") ";
    text += static_cast<char>(input.ConsumeIntegralInRange<int>('A', 'Z'));
    text += " " + std::to_string(input.ConsumeIntegralInRange<int32_t>(0, 40));
    for (int i = 0; i < 15; ++i) {
        text += " " + std::to_string(input.ConsumeIntegralInRange<int64_t>(-5, 100000));
    }
    text += " " + std::to_string(input.ConsumeIntegralInRange<int64_t>(0, 1000));
    text += " 0 123456 4096\n";
    return text;
}

std::string statusText(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return input.ConsumeRandomLengthString(200);
    }
    const std::string uid = std::to_string(input.ConsumeIntegralInRange<uint32_t>(0, 2));
    return "Name:\t" + input.ConsumeRandomLengthString(20) + "\nUmask:\t0022\nState:\tS\nUid:\t" +
           uid + "\t" + uid + "\t" + uid + "\t" + uid + "\nGid:\t0\t0\t0\t0\n";
}

// Link targets hold no NUL and are not empty.
std::string linkTarget(FuzzedDataProvider& input) {
    std::string target = input.ConsumeRandomLengthString(300);
    target.erase(std::remove(target.begin(), target.end(), '\0'), target.end());
    return target.empty() ? std::string("/bin/true") : target;
}

ProcessFiles processFiles(FuzzedDataProvider& input) {
    ProcessFiles files;
    const uint8_t present = input.ConsumeIntegral<uint8_t>();
    // Mostly all there, as in a live proc tree.
    const bool all = (present & 0x80) == 0;
    if ((files.hasStat = all || (present & 1))) files.stat = statText(input);
    if ((files.hasStatus = all || (present & 2))) files.status = statusText(input);
    if ((files.hasCmdline = all || (present & 4))) files.cmdline = input.ConsumeRandomLengthString(100);
    if ((files.hasEnviron = all || (present & 8))) files.environ = input.ConsumeRandomLengthString(100);
    if ((files.hasComm = all || (present & 16))) files.comm = input.ConsumeRandomLengthString(20);
    if ((files.hasStatm = all || (present & 32))) files.statm = input.ConsumeRandomLengthString(40);
    if ((files.hasExe = (present & 64) == 0)) files.exe = linkTarget(input);
    return files;
}

void writeProcess(const std::string& dir, const ProcessFiles& files) {
    fuzz::makeDir(dir);
    if (files.hasStat) fuzz::writeFile(dir + "/stat", files.stat);
    if (files.hasStatus) fuzz::writeFile(dir + "/status", files.status);
    if (files.hasCmdline) fuzz::writeFile(dir + "/cmdline", files.cmdline);
    if (files.hasEnviron) fuzz::writeFile(dir + "/environ", files.environ);
    if (files.hasComm) fuzz::writeFile(dir + "/comm", files.comm);
    if (files.hasStatm) fuzz::writeFile(dir + "/statm", files.statm);
    if (files.hasExe) fuzz::makeLink(files.exe, dir + "/exe");
}

std::string procText(const std::string& raw) {
    std::string text = raw;
    qel::TProcFileReader::toProcText(text);
    return text;
}

// What the process list should make of one listed folder.
struct Expected {
    std::string dir;
    bool noUid = false;
    bool listed = false;
    bool statRead = false;
    int32_t dirPid = -1;  // -1: the name is no pid an ancestor walk can reach
    std::string name;
    int32_t pid = 0, ppid = 0;
    int64_t threads = 0;
    uint32_t uid = 0;
    std::string exe, cmd, env;
};

int32_t pidOfName(const std::string& name) {
    if (name.empty() || (name.size() > 1 && name[0] == '0') || name.size() > 10) {
        return -1;
    }
    const long long value = std::stoll(name);
    return value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

std::string jsonLine(const Json::Value& value) {
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(value);
}

void checkTree(const std::vector<Entry>& entries, const std::vector<ProcessFiles>& made,
               uint32_t filter, bool root, int32_t sort) {
    // The enumeration: numeric folders, in byte order of their paths.
    std::vector<std::pair<std::string, size_t>> dirs;
    for (const Entry& entry : entries) {
        if (entry.listed) {
            dirs.emplace_back(g_root + "/" + entry.name, entry.files);
        }
    }
    std::sort(dirs.begin(), dirs.end());

    std::vector<Expected> expected(dirs.size());
    for (size_t i = 0; i < dirs.size(); ++i) {
        Expected& e = expected[i];
        const ProcessFiles& files = made[dirs[i].second];
        e.dir = dirs[i].first;
        e.dirPid = pidOfName(e.dir.substr(g_root.size() + 1));
        int64_t ignored = 0;
        e.statRead = files.hasStat &&
                     Processes::parseStat(files.stat, e.name, e.pid, e.ppid, ignored, false);
        const bool threadsRead = (filter & Processes::kThreads) == 0 ||
                                 (e.statRead && Processes::parseStat(files.stat, e.name, e.pid,
                                                                     e.ppid, e.threads, true));
        e.noUid = !files.hasStatus || !Processes::parseStatusUid(files.status, e.uid);
        e.listed = !e.noUid && (!root || e.uid == 0) && e.statRead && threadsRead;
        e.exe = files.hasExe ? files.exe : "";
        e.cmd = files.hasCmdline ? procText(files.cmdline) : "";
        if (e.cmd.empty()) e.cmd = "?";
        e.env = files.hasEnviron ? procText(files.environ) : "";
        if (e.env.empty()) e.env = "<error>";
    }

    // The records, their environments and the records of what could not be read.
    std::vector<std::string> envTable;
    std::vector<std::pair<int32_t, std::string>> records;
    size_t noUid = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        noUid += e.noUid ? 1 : 0;
        if (!e.listed) {
            continue;
        }
        Json::Value record(Json::objectValue);
        if (filter & Processes::kName) record["name"] = e.name;
        if (filter & Processes::kExe) record["exe"] = e.exe;
        if (filter & Processes::kCmd) record["cmd"] = e.cmd;
        if (filter & Processes::kParent) {
            // Nearest first, through the folders whose stat was read, until
            // parent id 0, an unknown parent or a process met before.
            std::string names;
            std::set<size_t> seen = {i};
            int32_t pid = e.ppid;
            for (size_t steps = 0; pid != 0 && steps < expected.size(); ++steps) {
                size_t found = expected.size();
                for (size_t k = 0; k < expected.size(); ++k) {
                    if (expected[k].statRead && expected[k].dirPid == pid) {
                        found = k;
                        break;
                    }
                }
                if (found == expected.size() || !seen.insert(found).second) {
                    break;
                }
                names += (names.empty() ? "" : " ") + expected[found].name;
                pid = expected[found].ppid;
            }
            record["parent"] = names;
        }
        if (filter & Processes::kUid) record["uid"] = Json::UInt(e.uid);
        if (filter & Processes::kEnv) {
            size_t position = std::find(envTable.begin(), envTable.end(), e.env) - envTable.begin();
            if (position == envTable.size()) {
                envTable.push_back(e.env);
            }
            record["xenv"] = std::to_string(position);
        }
        if (filter & Processes::kPid) record["pid"] = Json::Int(e.pid);
        if (filter & Processes::kPpid) record["ppid"] = Json::Int(e.ppid);
        if (filter & Processes::kThreads) record["threads"] = Json::Int64(e.threads);
        records.emplace_back(e.pid, jsonLine(record));
    }
    if (sort == Processes::kSortByPid) {
        std::stable_sort(records.begin(), records.end(),
                         [](const std::pair<int32_t, std::string>& a,
                            const std::pair<int32_t, std::string>& b) { return a.first < b.first; });
    }
    std::vector<std::string> texts;
    for (auto& record : records) {
        texts.push_back(record.second);
    }
    if (sort == Processes::kSortAsText) {
        std::sort(texts.begin(), texts.end());
    }

    std::string listText = "{\"processes\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        listText += (i > 0 ? "," : "") + texts[i];
    }
    if (!envTable.empty()) {
        listText += "],\"xenv\":[";
        for (size_t i = 0; i < envTable.size(); ++i) {
            listText += (i > 0 ? ",{\"" : "{\"") + std::to_string(i) +
                        "\":" + Json::valueToQuotedString(envTable[i].c_str()) + "}";
        }
    }
    listText += "]}";

    Processes object(6, root, filter, sort);
    qel::TErrorList errors;
    const bool read = object.readIntoBuffer(g_observer, errors);
    const size_t records_expected = noUid + (texts.empty() ? 1 : 0);
    if (read == texts.empty() || errors.size() != records_expected) {
        fuzz::fail("the process list " + std::string(read ? "was" : "was not") + " read with " +
                   std::to_string(errors.size()) + " records; foretold: " +
                   std::to_string(texts.size()) + " processes and " +
                   std::to_string(records_expected) + " records");
    }
    if (!read) {
        return;
    }
    const std::string buffer = object.getData();
    if (buffer != listText) {
        fuzz::fail("the process list is\n  " + fuzz::printable(buffer) + "\nforetold:\n  " +
                   fuzz::printable(listText));
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string error;
    if (!reader->parse(buffer.data(), buffer.data() + buffer.size(), &parsed, &error) ||
        !parsed.isObject() || !parsed["processes"].isArray() ||
        parsed["processes"].size() != texts.size()) {
        fuzz::fail("the process list is no strict JSON (" + error + "): " +
                   fuzz::printable(buffer));
    }
}

void checkMemoryLines(const std::vector<Entry>& entries, const std::vector<ProcessFiles>& made) {
    std::vector<std::pair<std::string, size_t>> dirs;
    for (const Entry& entry : entries) {
        if (entry.listed) {
            dirs.emplace_back(entry.name, entry.files);
        }
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const std::pair<std::string, size_t>& a, const std::pair<std::string, size_t>& b) {
                  return g_root + "/" + a.first < g_root + "/" + b.first;
              });
    std::vector<std::string> expected;
    size_t unreadable = 0;
    for (const auto& dir : dirs) {
        const ProcessFiles& files = made[dir.second];
        std::string comm = files.hasComm ? procText(files.comm) : "";
        std::string statm = files.hasStatm ? procText(files.statm) : "";
        if (comm.empty() || statm.empty()) {
            ++unreadable;
            continue;
        }
        if (comm.back() == '\n') comm.pop_back();
        if (statm.back() == '\n') statm.pop_back();
        std::string line = dir.first + " ";
        for (char c : comm) {
            line += c == '\n'   ? "\\012"
                    : c == '\r' ? "\\015"
                    : c == '\\' ? "\\134"
                                 : std::string(1, c);
        }
        expected.push_back(line + " " + statm);
    }
    std::stable_sort(expected.begin(), expected.end(), &qel::TObserver::lessByNumber);

    std::vector<std::string> lines;
    qel::TErrorList errors;
    const bool read = g_observer->readProcessesMemory(lines, 6, errors);
    if (read == dirs.empty() || lines != expected ||
        errors.size() != (dirs.empty() ? 1 : unreadable)) {
        std::string got;
        for (const std::string& line : lines) got += "\n  " + fuzz::printable(line);
        std::string foretold;
        for (const std::string& line : expected) foretold += "\n  " + fuzz::printable(line);
        fuzz::fail("the memory lines are" + got + "\nforetold:" + foretold);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    g_root = fuzz::scratchDir("proc");
    g_observer = boost::make_shared<qel::TObserver>();
    g_observer->setProcPath(g_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    fuzz::emptyDir(g_root);
    const uint32_t filter = input.ConsumeIntegral<uint32_t>();
    const bool root = input.ConsumeBool();
    const int32_t sort = input.ConsumeIntegralInRange<int32_t>(-1, 3);
    const size_t count = input.ConsumeIntegralInRange<size_t>(1, 5);

    std::vector<Entry> entries;
    std::vector<ProcessFiles> made;
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        const int kind = input.ConsumeIntegralInRange<int>(0, 9);
        std::string name = std::to_string(input.ConsumeIntegralInRange<uint32_t>(1, 40));
        if (kind == 0) {
            name = "0" + name;  // digits, but no pid of a parent
        } else if (kind == 1) {
            name = "self";
        }
        if (!names.insert(name).second) {
            continue;
        }
        const std::string path = g_root + "/" + name;
        const bool numeric = name.find_first_not_of("0123456789") == std::string::npos;
        const Entry* folder = nullptr;
        for (const Entry& entry : entries) {
            if (entry.folder) {
                folder = &entry;
            }
        }
        if (kind == 2) {
            fuzz::writeFile(path, "1 (file) S 0\n");
            entries.push_back({name, false, false, 0});
        } else if (kind == 3 && folder != nullptr) {
            // A link to the last process folder made.
            fuzz::makeLink(folder->name, path);
            entries.push_back({name, numeric, false, folder->files});
        } else {
            made.push_back(processFiles(input));
            writeProcess(path, made.back());
            entries.push_back({name, numeric, true, made.size() - 1});
        }
    }
    checkTree(entries, made, filter, root, sort);
    checkMemoryLines(entries, made);
    return 0;
}
