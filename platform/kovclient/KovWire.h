// Wire format between the development client (libKovClient.so.0) and the
// simulated service (kov-sim).  Both sides compile this file, so the framing,
// the JSON handling and the call names exist once.
//
// Transport: a Unix stream socket.  Each KovClient instance holds one
// connection from registerClient to unregisterClient; kov-sim ctl opens one
// per command.  On a connection the client sends one request frame and waits
// for one reply frame; there is never more than one request outstanding.
//
// Frame: a 4-byte unsigned big-endian body length N, then N bytes of body,
// 1 <= N <= kMaxFrameBytes.  A header outside that range cannot be skipped
// safely, so the receiver drops the connection.
//
// Body: one JSON object (at most kMaxDepth levels of nesting, no duplicate
// keys, nothing after it).  Strings are byte strings: they are written with
// jsoncpp's "emitUTF8" setting, which passes every byte from 0x20 up
// unchanged and escapes the control bytes, so any byte sequence (process
// names, file paths, binary content) arrives unchanged even when it is not
// UTF-8.  Integers are JSON integers.
//
// Request: {"call": NAME, ...arguments}.  Reply: {"ok": true, ...results}
// or {"ok": false, "error": TEXT}.  Client calls, named as KovClient's
// methods (arguments -> results of an ok reply):
//
//   registerClient    client, protocol (kProtocolVersion)   -> -
//   unregisterClient  -                                     -> -
//   getSecurityLevel  -                                     -> level
//   getUpdate         kind, version                         -> update (bool);
//                                                              when true also
//                                                              version, text
//   updateFeedback    kind, version, accepted (bool)        -> -
//   checkFile         file                                  -> status, detail, text
//   getHeuristicPackSize -                                  -> size
//   checkFiles        files (array of file)                 -> results (array of
//                                                              {status, detail, text},
//                                                              one per file, in order)
//   checkContent      data, type, description, extra, flags -> status, sha256
//   sendReportString  kind, text                            -> -
//   addToLog          code, taskId, message                 -> -
//
// where a file is {"path": PATH, "sha256": 64 upper-case hex digits} for a
// file the client could read, or {"path": PATH, "error": TEXT} for one it
// could not.  Every call but registerClient needs a registered connection.
//
// Control calls (kov-sim ctl), which need no registration and are not
// recorded as device calls: "ctl.status", "ctl.level" {level},
// "ctl.publish" {version, text}, "ctl.verdict" {sha256, status, detail},
// "ctl.packSize" {size}, "ctl.fail" {name, count},
// "ctl.refuseRegistration" {on}, "ctl.wrongHash" {on}, "ctl.delay" {ms},
// "ctl.records" {table, after} -> {rows, more}, "ctl.reset".
#ifndef PLATFORM_KOVCLIENT_KOVWIRE_H_
#define PLATFORM_KOVCLIENT_KOVWIRE_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kov {

const std::uint32_t kMaxFrameBytes = 32u << 20;
const std::size_t kFrameHeaderBytes = 4;
const int kMaxDepth = 8;
const int kProtocolVersion = 1;

// The names of the client calls, as sent in "call".
extern const char* const kClientCalls[];
extern const std::size_t kClientCallCount;
bool isClientCall(const std::string& name);

// Writes the header of a body of `size` bytes (size must be in range).
void putFrameHeader(std::uint32_t size, unsigned char header[kFrameHeaderBytes]);

// Reads a header.  Returns false when the length is 0 or above
// kMaxFrameBytes, leaving `size` unspecified.
bool parseFrameHeader(const unsigned char header[kFrameHeaderBytes], std::uint32_t& size);

// Compact JSON text of `message`.  Returns false when the text would not fit
// in one frame (or jsoncpp fails); `body` is then unspecified.
bool writeMessage(const Json::Value& message, std::string& body);

// writeMessage of `message` with one more string member, `key` (not in
// `message`) = `value`, written straight from `value` into `body`: a large
// text then costs one copy, the body, instead of the several that a JSON
// value and its writer make.  The members other than `key` come in
// writeMessage's order, `key` last.  False as writeMessage.
bool writeMessageWith(const Json::Value& message, const char* key, const std::string& value,
                      std::string& body);

// Parses a body into a JSON object.  Returns false with a one-line reason in
// `error` when it is not one strict JSON object within the limits.  Never
// throws.
bool parseMessage(const std::string& body, Json::Value& message, std::string& error);

// Typed members of a parsed object.  Each returns false, leaving `value`
// untouched, when the member is missing, of another type or out of range.
bool getInt(const Json::Value& object, const char* key, std::int64_t min, std::int64_t max,
            std::int64_t& value);
bool getInt(const Json::Value& object, const char* key, int& value);
bool getString(const Json::Value& object, const char* key, std::string& value);
bool getBool(const Json::Value& object, const char* key, bool& value);

// A request naming `call`, to which the caller adds the arguments.
Json::Value makeRequest(const char* call);
Json::Value makeOkReply();
Json::Value makeErrorReply(const std::string& error);

// Whether `reply` is a well-formed ok reply.  On false, `error` holds the
// service's error text, or says what is wrong with the reply.
bool isOkReply(const Json::Value& reply, std::string& error);

}  // namespace kov

#endif  // PLATFORM_KOVCLIENT_KOVWIRE_H_
