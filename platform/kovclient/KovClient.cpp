// Development client: KovClient as a client of kov-sim, the simulated
// remote service (tools/kov-sim), over the protocol of KovWire.h.
//
// Environment, read by registerClient:
//   KOV_SIM_SOCKET      the service's Unix socket (default /tmp/kov-sim.sock)
//   KOV_SIM_TIMEOUT_MS  time limit of each call in milliseconds, connecting
//                       included (default 2000, 1 to 600000)
//   KOV_SIM_VERBOSE     when "1", each failure is described on stderr
//
// Each call either gets its answer within the time limit or fails the way an
// unreachable service does; the failure value of each call is given below.
// A call that fails on the connection (service gone, time-out, garbled
// reply) drops it, since a late answer would be taken for the next one; the
// next call connects and registers again under the same client number.  A
// call is never repeated, so a report is not sent twice.
//
// Files are read here, never by the service: checkFile and checkFiles send
// each file's path and SHA-256.  A file that cannot be read (missing, no
// permission, not a regular file) is sent with the reason instead, and the
// service answers KOV_HS_NOT_FOUND, detail 0 and an empty text for it.
//
// Instances are independent: different threads may use different
// instances at once, registered under one client number or several, one
// thread at a time per instance; one may be destroyed while another works.
#include "KovClient.h"

#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "KovChannel.h"
#include "KovSha256.h"
#include "KovWire.h"

namespace {

const char kDefaultSocket[] = "/tmp/kov-sim.sock";
const long kDefaultTimeoutMs = 2000;
const long kMaxTimeoutMs = 600000;

std::string socketFromEnvironment() {
    const char* value = std::getenv("KOV_SIM_SOCKET");
    return value != nullptr && *value != '\0' ? value : kDefaultSocket;
}

long timeoutFromEnvironment() {
    const char* value = std::getenv("KOV_SIM_TIMEOUT_MS");
    if (value == nullptr || *value == '\0') {
        return kDefaultTimeoutMs;
    }
    char* end = nullptr;
    long ms = std::strtol(value, &end, 10);
    if (*end != '\0' || ms < 1 || ms > kMaxTimeoutMs) {
        return kDefaultTimeoutMs;
    }
    return ms;
}

bool verboseFromEnvironment() {
    const char* value = std::getenv("KOV_SIM_VERBOSE");
    return value != nullptr && value[0] == '1' && value[1] == '\0';
}

// The file member of a checkFile or checkFiles request (see KovWire.h).
Json::Value describeFile(const std::string& path) {
    Json::Value file(Json::objectValue);
    file["path"] = path;
    std::string hex;
    std::string error;
    if (kov::sha256File(path, hex, error)) {
        file["sha256"] = hex;
    } else {
        file["error"] = error;
    }
    return file;
}

// One checked file of a reply: false when a member is missing.
bool readFileResult(const Json::Value& result, int& status, int& detail, std::string& text) {
    return kov::getInt(result, "status", status) && kov::getInt(result, "detail", detail) &&
           kov::getString(result, "text", text);
}

}  // namespace

struct KovClient::Impl {
    std::string socketPath = kDefaultSocket;
    long timeoutMs = kDefaultTimeoutMs;
    bool verbose = false;
    bool registered = false;
    int clientId = 0;
    kov::Channel channel;

    // Runs one public call: an exception (say, bad_alloc) must not cross
    // into the caller, which expects plain failure values.  The connection
    // may be out of step after one, so it is dropped.
    template <typename Body>
    int guarded(int failure, const Body& body) {
        try {
            return body();
        } catch (const std::exception&) {
            channel.close();
            return failure;
        }
    }

    void complain(const char* call, const std::string& reason) const {
        if (verbose) {
            std::fprintf(stderr, "KovClient: %s: %s\n", call, reason.c_str());
        }
    }

    // Sends `request` and reads the answer into `reply`.  Returns false,
    // dropping the connection, when no well-formed answer arrived in time;
    // true when one did, whether it is an ok or an error reply.
    // With `bigKey`, the request also holds the text `*bigValue` under that
    // name, written into the frame without another copy.
    bool roundTrip(const Json::Value& request, Json::Value& reply, kov::Deadline deadline,
                   std::string& error, const char* bigKey = nullptr,
                   const std::string* bigValue = nullptr) {
        std::string body;
        if (bigKey != nullptr ? !kov::writeMessageWith(request, bigKey, *bigValue, body)
                              : !kov::writeMessage(request, body)) {
            // Nothing was sent: the connection is still in step.
            error = "request too large for one frame";
            return false;
        }
        if (channel.sendFrame(body, deadline, error) != kov::Channel::kOk ||
            channel.receiveFrame(body, deadline, error) != kov::Channel::kOk ||
            !kov::parseMessage(body, reply, error)) {
            channel.close();
            return false;
        }
        return true;
    }

    // Opens a connection and registers on it.  False, closed, on failure.
    bool connectAndRegister(int id, kov::Deadline deadline, std::string& error) {
        if (channel.connect(socketPath, deadline, error) != kov::Channel::kOk) {
            error = "cannot connect to " + socketPath + ": " + error;
            return false;
        }
        Json::Value request = kov::makeRequest("registerClient");
        request["client"] = id;
        request["protocol"] = kov::kProtocolVersion;
        Json::Value reply;
        if (!roundTrip(request, reply, deadline, error)) {
            return false;
        }
        if (!kov::isOkReply(reply, error)) {
            channel.close();
            return false;
        }
        return true;
    }

    // One call of a registered client.  Returns true with an ok reply in
    // `reply`; false (described when verbose) otherwise.
    bool call(const Json::Value& request, Json::Value& reply, const char* bigKey = nullptr,
              const std::string* bigValue = nullptr) {
        const char* name = request["call"].asCString();
        if (!registered) {
            complain(name, "not registered");
            return false;
        }
        kov::Deadline deadline = kov::deadlineAfter(timeoutMs);
        std::string error;
        if (!channel.isOpen() && !connectAndRegister(clientId, deadline, error)) {
            complain(name, error);
            return false;
        }
        if (!roundTrip(request, reply, deadline, error, bigKey, bigValue) ||
            !kov::isOkReply(reply, error)) {
            complain(name, error);
            return false;
        }
        return true;
    }
};

KovClient::KovClient() : impl(new Impl) {}

KovClient::~KovClient() {
    delete impl;
}

// Returns 1 when the service accepted the registration, 0 when it refused,
// is not running or did not answer in time.
int KovClient::registerClient(int clientId) {
    return impl->guarded(0, [&]() -> int {
        impl->channel.close();
        impl->registered = false;
        impl->socketPath = socketFromEnvironment();
        impl->timeoutMs = timeoutFromEnvironment();
        impl->verbose = verboseFromEnvironment();
        std::string error;
        if (!impl->connectAndRegister(clientId, kov::deadlineAfter(impl->timeoutMs), error)) {
            impl->complain("registerClient", error);
            return 0;
        }
        impl->registered = true;
        impl->clientId = clientId;
        return 1;
    });
}

// Tells the service when still connected; afterwards every call fails until
// the next registerClient.
void KovClient::unregisterClient() {
    try {
        if (impl->registered && impl->channel.isOpen()) {
            Json::Value reply;
            std::string error;
            impl->roundTrip(kov::makeRequest("unregisterClient"), reply,
                            kov::deadlineAfter(impl->timeoutMs), error);
        }
    } catch (const std::exception&) {
    }
    impl->channel.close();
    impl->registered = false;
}

// The service's level; -1 on failure (the caller ignores negative levels).
int KovClient::getSecurityLevel() {
    return impl->guarded(-1, [&]() -> int {
        Json::Value reply;
        int level = -1;
        if (!impl->call(kov::makeRequest("getSecurityLevel"), reply) ||
            !kov::getInt(reply, "level", level)) {
            return -1;
        }
        return level;
    });
}

// 0 with `version` and `update` filled when the service has an update above
// `version`; 1 when it has none; -1 on failure.  The outputs change only on 0.
int KovClient::getUpdate(int kind, unsigned int& version, std::string& update) {
    return impl->guarded(-1, [&]() -> int {
        Json::Value request = kov::makeRequest("getUpdate");
        request["kind"] = kind;
        request["version"] = version;
        Json::Value reply;
        bool delivered = false;
        if (!impl->call(request, reply) || !kov::getBool(reply, "update", delivered)) {
            return -1;
        }
        if (!delivered) {
            return 1;
        }
        std::int64_t newVersion = 0;
        std::string text;
        if (!kov::getInt(reply, "version", 0, UINT32_MAX, newVersion) ||
            !kov::getString(reply, "text", text)) {
            return -1;
        }
        version = static_cast<unsigned int>(newVersion);
        update.swap(text);
        return 0;
    });
}

// 0 when the service acknowledged the feedback, -1 otherwise.
int KovClient::updateFeedback(int kind, int version, bool accepted) {
    return impl->guarded(-1, [&]() -> int {
        Json::Value request = kov::makeRequest("updateFeedback");
        request["kind"] = kind;
        request["version"] = version;
        request["accepted"] = accepted;
        Json::Value reply;
        return impl->call(request, reply) ? 0 : -1;
    });
}

// The file's status from the service's verdicts, with `detail` and `text`
// (the file's SHA-256 text) filled; KOV_HS_ERROR, outputs unchanged, when
// the call fails.
int KovClient::checkFile(const std::string& path, int& detail, std::string& text) {
    return impl->guarded(KOV_HS_ERROR, [&]() -> int {
        Json::Value request = kov::makeRequest("checkFile");
        request["file"] = describeFile(path);
        Json::Value reply;
        int status = 0;
        int newDetail = 0;
        std::string newText;
        if (!impl->call(request, reply) || !readFileResult(reply, status, newDetail, newText)) {
            return KOV_HS_ERROR;
        }
        detail = newDetail;
        text.swap(newText);
        return status;
    });
}

// The service's batch size for checkFiles; 0 on failure.
int KovClient::getHeuristicPackSize() {
    return impl->guarded(0, [&]() -> int {
        Json::Value reply;
        int size = 0;
        if (!impl->call(kov::makeRequest("getHeuristicPackSize"), reply) ||
            !kov::getInt(reply, "size", size)) {
            return 0;
        }
        return size;
    });
}

// 1 with one status, detail and text appended per path, in order; 0 on
// failure, with nothing appended.
int KovClient::checkFiles(const std::vector<std::string>& paths, std::vector<int>& statuses,
                          std::vector<int>& details, std::vector<std::string>& texts) {
    return impl->guarded(0, [&]() -> int {
        Json::Value request = kov::makeRequest("checkFiles");
        Json::Value& files = request["files"];
        files = Json::Value(Json::arrayValue);
        for (const std::string& path : paths) {
            files.append(describeFile(path));
        }
        Json::Value reply;
        if (!impl->call(request, reply)) {
            return 0;
        }
        const Json::Value& results = reply["results"];
        if (!results.isArray() || results.size() != paths.size()) {
            impl->complain("checkFiles", "reply without one result per file");
            return 0;
        }
        std::vector<int> newStatuses(paths.size());
        std::vector<int> newDetails(paths.size());
        std::vector<std::string> newTexts(paths.size());
        for (Json::ArrayIndex i = 0; i < results.size(); ++i) {
            if (!readFileResult(results[i], newStatuses[i], newDetails[i], newTexts[i])) {
                impl->complain("checkFiles", "malformed result");
                return 0;
            }
        }
        statuses.insert(statuses.end(), newStatuses.begin(), newStatuses.end());
        details.insert(details.end(), newDetails.begin(), newDetails.end());
        for (std::string& text : newTexts) {
            texts.push_back(std::move(text));
        }
        return 1;
    });
}

// 0 with `hash` set to the service's SHA-256 text of `data` and `status`
// to its status (0); -1, outputs unchanged, on failure.
int KovClient::checkContent(const std::string& data, const std::string& type,
                            const std::string& description, const std::string& extra,
                            int flags, int& status, std::string& hash) {
    return impl->guarded(-1, [&]() -> int {
        Json::Value request = kov::makeRequest("checkContent");
        request["type"] = type;
        request["description"] = description;
        request["extra"] = extra;
        request["flags"] = flags;
        Json::Value reply;
        int newStatus = 0;
        std::string newHash;
        // The content, as large as a listing may be, goes into the frame
        // without a copy in a JSON value.
        if (!impl->call(request, reply, "data", &data) ||
            !kov::getInt(reply, "status", newStatus) ||
            !kov::getString(reply, "sha256", newHash)) {
            return -1;
        }
        status = newStatus;
        hash.swap(newHash);
        return 0;
    });
}

// 1 when the service accepted the report, 0 otherwise.
int KovClient::sendReportString(const std::string& report, int kind) {
    return impl->guarded(0, [&]() -> int {
        Json::Value request = kov::makeRequest("sendReportString");
        request["kind"] = kind;
        Json::Value reply;
        return impl->call(request, reply, "text", &report) ? 1 : 0;
    });
}

// 1 when the service logged the entry, 0 otherwise.
int KovClient::addToLog(int code, int taskId, const std::string& message) {
    return impl->guarded(0, [&]() -> int {
        Json::Value request = kov::makeRequest("addToLog");
        request["code"] = code;
        request["taskId"] = taskId;
        request["message"] = message;
        Json::Value reply;
        return impl->call(request, reply) ? 1 : 0;
    });
}
