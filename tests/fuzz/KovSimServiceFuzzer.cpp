// Fuzz target of kov-sim's request handling: every input is a sequence of
// up to eight request bodies that one connection sends, answered by a fresh
// Service (records in an in-memory database) through Service::handle, the
// entry point that the server calls with each frame it receives.  It stops
// when an answer
//  - is no reply of the wire format (an object with "ok", and an "error"
//    text when "ok" is false), or cannot be written as one frame and read
//    back into the same text;
//  - holds a delay outside the service's limit;
// or when the connection's registration does not follow the registerClient
// and unregisterClient calls that were answered with "ok", a registerClient
// without a client number or with another protocol is answered with "ok",
// or a client call is answered with "ok" on a connection not registered.
#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <json/value.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KovWire.h"
#include "Service.h"

namespace {

const int kMaxDelayMs = 600000;

void checkAnswer(const kovsim::Answer& answer, const std::string& body) {
    const Json::Value& reply = answer.reply;
    std::string error;
    bool ok = false;
    if (!reply.isObject() || !kov::getBool(reply, "ok", ok) ||
        (!ok && !kov::getString(reply, "error", error))) {
        fuzz::fail("no reply of the wire format to " + fuzz::printable(body));
    }
    // Compared as text: the wire has no unsigned numbers, so a count the
    // service holds unsigned comes back signed.
    std::string written;
    Json::Value again;
    std::string rewritten;
    if (!kov::writeMessage(reply, written) || !kov::parseMessage(written, again, error) ||
        !kov::writeMessage(again, rewritten) || rewritten != written) {
        fuzz::fail("the reply to " + fuzz::printable(body) + " does not go through the wire");
    }
    if (answer.delayMs < 0 || answer.delayMs > kMaxDelayMs) {
        fuzz::fail("a delay of " + std::to_string(answer.delayMs) + " ms");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    kovsim::Service service;
    std::string error;
    if (!service.open(":memory:", error)) {
        fuzz::fail("cannot open the records: " + error);
    }
    kovsim::Session session;
    session.connection = service.newConnection();
    for (int i = 0; i < 8 && input.remaining_bytes() > 0; ++i) {
        const std::string body = input.ConsumeRandomLengthString(4096);
        const bool wasRegistered = session.registered;
        const kovsim::Answer answer = service.handle(session, body);
        checkAnswer(answer, body);

        Json::Value request;
        std::string call;
        bool ok = false;
        kov::getBool(answer.reply, "ok", ok);
        const bool isCall = kov::parseMessage(body, request, error) &&
                            kov::getString(request, "call", call);
        bool expected = wasRegistered;
        if (isCall && ok && call == "registerClient") {
            // Only a client number and the protocol this service speaks
            // register a connection.
            int client = 0;
            std::int64_t protocol = 0;
            if (!kov::getInt(request, "client", client) ||
                !kov::getInt(request, "protocol", INT64_MIN, INT64_MAX, protocol) ||
                protocol != kov::kProtocolVersion) {
                fuzz::fail("registered with " + fuzz::printable(body));
            }
            expected = true;
        } else if (isCall && ok && call == "unregisterClient") {
            expected = false;
        }
        // Every client call but registerClient needs a registered connection.
        if (isCall && ok && call != "registerClient" && call.compare(0, 4, "ctl.") != 0 &&
            !wasRegistered) {
            fuzz::fail("answered ok without registration: " + fuzz::printable(body));
        }
        if (session.registered != expected) {
            fuzz::fail("the connection is " + std::string(session.registered ? "" : "not ") +
                       "registered after " + fuzz::printable(body));
        }
    }
    return 0;
}
