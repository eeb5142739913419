#include "observer/TObserver.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "observer/TErrorKovLogMsg.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/QelLog.h"
#include "utils/enumprocdir.h"

namespace qel {

namespace {

std::atomic<TObserver::StatvfsFunction> statvfsFunction(&::statvfs);

// Reads the whole file into `raw` in blocks; /proc files report a size of
// 0, so the size is never asked.
enum class ReadResult { kOk, kOpenFailed, kReadFailed };

ReadResult readRaw(const std::string& path, std::string& raw) {
    raw.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return ReadResult::kOpenFailed;
    }
    char block[4096];
    ReadResult result = ReadResult::kOk;
    for (;;) {
        const ssize_t got = read(fd, block, sizeof(block));
        if (got > 0) {
            raw.append(block, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            result = ReadResult::kReadFailed;
            break;
        }
    }
    close(fd);
    return result;
}

// The mount table writes blanks, tabs, line feeds and backslashes of a mount
// point as three-digit octal escapes ("\040"); system calls need the bytes.
std::string decodeMountPath(const std::string& text) {
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
            text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
            text[i + 3] >= '0' && text[i + 3] <= '7') {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// File systems whose statvfs asks a server, which may be gone for good.
bool isRemoteType(const std::string& type) {
    static const std::set<std::string> kRemote = {"nfs",  "nfs4", "cifs",      "smb3", "smbfs",
                                                  "ceph", "9p",   "glusterfs", "afs",  "fuse"};
    return kRemote.count(type) != 0 || type.compare(0, 5, "fuse.") == 0;
}

// One statvfs call on a helper thread.  The worker waits for it a bounded
// time; a call that never returns keeps its probe (and its thread) alive,
// and later cycles find it still pending instead of starting another.
struct StatProbe {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rc = -1;
    int error = 0;
    struct statvfs figures;
    std::string path;
    TObserver::StatvfsFunction function = nullptr;
};

typedef std::shared_ptr<StatProbe> StatProbePtr;

// Probes that did not finish in time, by path.  Used on the worker only;
// never destroyed, since probe threads may outlive everything else.
std::map<std::string, StatProbePtr>& pendingProbes() {
    static auto* pending = new std::map<std::string, StatProbePtr>();
    return *pending;
}

void* runProbe(void* argument) {
    std::unique_ptr<StatProbePtr> holder(static_cast<StatProbePtr*>(argument));
    StatProbe& probe = **holder;
    struct statvfs figures;
    const int rc = probe.function(probe.path.c_str(), &figures);
    const int error = errno;
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.rc = rc;
    probe.error = error;
    probe.figures = figures;
    probe.done = true;
    probe.finished.notify_all();
    return nullptr;
}

// statvfs bounded by `timeoutMs`.  Sets errno to ETIMEDOUT when the call did
// not finish in time or an earlier call on `path` is still pending.
int boundedStatvfs(TObserver::StatvfsFunction function, const std::string& path,
                   struct statvfs* figures, int timeoutMs) {
    std::map<std::string, StatProbePtr>& pending = pendingProbes();
    auto found = pending.find(path);
    if (found != pending.end()) {
        std::lock_guard<std::mutex> lock(found->second->mutex);
        if (!found->second->done) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    if (found != pending.end()) {
        pending.erase(found);
    }
    StatProbePtr probe = std::make_shared<StatProbe>();
    probe->path = path;
    probe->function = function;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        errno = EAGAIN;
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 65536);
    auto* argument = new StatProbePtr(probe);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, &runProbe, argument);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        delete argument;
        errno = created;
        return -1;
    }
    std::unique_lock<std::mutex> lock(probe->mutex);
    if (!probe->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&probe] { return probe->done; })) {
        lock.unlock();
        pending[path] = probe;
        errno = ETIMEDOUT;
        return -1;
    }
    *figures = probe->figures;
    errno = probe->error;
    return probe->rc;
}

}  // namespace

TObserver::TObserver() : procRoot("/proc") {}

TObserver::~TObserver() {}

bool TObserver::scanFiles(const std::list<std::string>&, std::list<std::string>&,
                          std::list<uint32_t>&, int32_t, TErrorList&) {
    return false;
}

bool TObserver::isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool TObserver::isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool TObserver::hasWildcard(const std::string& path) {
    return path.find_first_of("*?\\[]") != std::string::npos;
}

bool TObserver::isAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

std::string TObserver::procPath() const {
    if (!isDirectory(procRoot)) {
        throw std::runtime_error(procRoot + " is not a directory");
    }
    return procRoot;
}

void TObserver::setStatvfsFunction(StatvfsFunction function) {
    statvfsFunction = function != nullptr ? function : &::statvfs;
}

bool TObserver::readProcfsFile(const std::string& path, std::string& text) {
    if (readRaw(path, text) == ReadResult::kReadFailed) {
        text.clear();
        QEL_WARN("Cannot read " << path);
        return false;
    }
    if (text.empty()) {
        QEL_DEBUG("No bytes read from " << path);
        return true;
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    const size_t last = text.find_last_not_of(' ');
    if (last != std::string::npos) {
        text.erase(last + 1);
    }
    return true;
}

bool TObserver::readLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::ifstream in(path.c_str());
    if (!in.is_open()) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return true;
}

bool TObserver::readMounts(bool ofProcess1, std::vector<std::string>& lines) {
    const std::string path = procPath() + (ofProcess1 ? "/1/mounts" : "/mounts");
    if (!isRegularFile(path)) {
        return false;
    }
    return readLines(path, lines);
}

bool TObserver::readDrives(std::vector<std::string>& mountPoints,
                           std::vector<std::string>& fsTypes, int32_t taskId,
                           TErrorList& errors) {
    std::vector<std::string> lines;
    if (!readMounts(true, lines)) {
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, 8, "Cannot read mounts"));
        return false;
    }
    std::set<std::string> devices;
    bool kept = false;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string device;
        std::string mountPoint;
        std::string type;
        if (!(words >> device >> mountPoint >> type)) {
            continue;
        }
        if (device == "none" || device == "tmpfs" || type == "sysfs" || type == "rootfs" ||
            type == "proc") {
            continue;
        }
        QEL_DEBUG(device << " " << mountPoint << " " << type);
        if (!devices.insert(device).second) {
            continue;
        }
        mountPoints.push_back(mountPoint);
        fsTypes.push_back(type);
        kept = true;
    }
    if (!kept) {
        errors.push_back(boost::make_shared<TErrorKovLogMsg>(taskId, 8, "No non-temporary fs"));
        return false;
    }
    return true;
}

std::string TObserver::statDrive(const std::string& mountPoint, const std::string& fsType) {
    const std::string path = decodeMountPath(mountPoint);
    const StatvfsFunction function = statvfsFunction;
    struct statvfs st;
    int rc;
    if (isRemoteType(fsType)) {
        rc = boundedStatvfs(function, path, &st, kNetworkStatTimeoutMs);
    } else {
        rc = function(path.c_str(), &st);
    }
    // Taken before anything else can touch errno (the log line may).
    const int error = errno;
    if (rc != 0) {
        QEL_WARN("error stat " << mountPoint);
        return "error:" + std::to_string(error);
    }
    std::ostringstream line;
    line << "sid:" << static_cast<uint32_t>(st.f_fsid) << " bs:" << static_cast<uint32_t>(st.f_bsize)
         << " fbs:" << static_cast<uint32_t>(st.f_frsize)
         << " b:" << static_cast<uint32_t>(st.f_blocks) << " bf:" << static_cast<uint32_t>(st.f_bfree)
         << " ba:" << static_cast<uint32_t>(st.f_bavail) << " fn:" << static_cast<uint32_t>(st.f_files)
         << " ff:" << static_cast<uint32_t>(st.f_ffree) << " fa:" << static_cast<uint32_t>(st.f_favail)
         << ((st.f_flag & 1) != 0 ? " ro" : " rw");
    QEL_WARN(line.str());
    return line.str();
}

bool TObserver::readUsage(std::string& text, int32_t taskId, TErrorList& errors) {
    std::vector<std::string> mountPoints;
    std::vector<std::string> fsTypes;
    if (!readDrives(mountPoints, fsTypes, taskId, errors)) {
        return false;
    }
    std::string usage = "disk usage:\n";
    for (size_t i = 0; i < mountPoints.size(); ++i) {
        usage += mountPoints[i];
        usage += ' ';
        usage += fsTypes[i];
        usage += ' ';
        usage += statDrive(mountPoints[i], fsTypes[i]);
        usage += '\n';
    }
    std::vector<std::string> memory;
    if (readProcessesMemory(memory, taskId, errors)) {
        usage += "\nmemory usage:\n";
        for (const std::string& line : memory) {
            usage += line;
            usage += '\n';
        }
    }
    text.swap(usage);
    return true;
}

bool TObserver::readProcessesMemory(std::vector<std::string>& lines, int32_t taskId,
                                    TErrorList& errors) {
    std::vector<std::string> dirs;
    listProcessDirs(dirs);
    if (dirs.empty()) {
        errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "No processes read"));
        return false;
    }
    std::string comm;
    std::string statm;
    for (const std::string& dir : dirs) {
        // A process that ended meanwhile leaves files that give no bytes; a
        // live one always gives at least the line feed of its comm.
        const std::string commPath = dir + "/comm";
        if (!readProcfsFile(commPath, comm) || comm.empty()) {
            errors.push_back(
                boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Cannot read " + commPath));
            continue;
        }
        const std::string statmPath = dir + "/statm";
        if (!readProcfsFile(statmPath, statm) || statm.empty()) {
            errors.push_back(
                boost::make_shared<TErrorSimpleConsoleMsg>(taskId, "Cannot read " + statmPath));
            continue;
        }
        if (comm.back() == '\n') {
            comm.pop_back();
        }
        if (statm.back() == '\n') {
            statm.pop_back();
        }
        std::string line = dir.substr(dir.find_last_of('/') + 1);
        line += ' ';
        // The name is raw bytes; a line feed in it must not start a line.
        for (char c : comm) {
            if (c == '\n') {
                line += "\\012";
            } else if (c == '\r') {
                line += "\\015";
            } else {
                line += c;
            }
        }
        line += ' ';
        line += statm;
        lines.push_back(line);
    }
    std::stable_sort(lines.begin(), lines.end(), &TObserver::lessByNumber);
    return true;
}

void TObserver::findMatchesForWildcard(const std::string&, std::vector<std::string>&,
                                       PathPredicate) {}

bool TObserver::listDir(const std::string&, int&, bool, bool, bool, std::string&, int32_t,
                        TErrorList&) {
    return false;
}

bool TObserver::listDirs(const std::list<std::string>&, int&, bool, bool, bool, std::string&,
                         int32_t, TErrorList&) {
    return false;
}

bool TObserver::checkFiles(const std::list<std::string>&, std::vector<std::string>&,
                           std::vector<std::string>&, std::vector<int>&, int32_t, TErrorList&) {
    return false;
}

void TObserver::listProcessDirs(std::vector<std::string>& dirs) {
    enumProcDir(procPath(), dirs);
}

bool TObserver::lessByNumber(const std::string& a, const std::string& b) {
    // strtoll reads what stream extraction reads, without building a stream
    // for every comparison of the sort.
    return strtoll(a.c_str(), nullptr, 10) < strtoll(b.c_str(), nullptr, 10);
}

}  // namespace qel
