/*
 * Runs the openssl program as a child process on files in a temporary folder and returns what it
 * wrote there as strings. The signing, digest and key methods all go through run, which gives
 * runOpenssl one log file shared by the object's runs. They write input under fixed names such as
 * "body" and "data", start the tool and read its output file back, so later calls overwrite
 * earlier files and calls on one object must not overlap. A failed run is a non-fatal test failure
 * carrying the log, and the caller still gets a value.
 */
#include "OpensslTool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "../unit/DbTestSupport.h"

namespace qeltest {

namespace {

// Runs the openssl tool with `args`, its output appended to `logPath`.
// Returns true when it exited with status 0.
bool runOpenssl(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    std::string program = QEL_TEST_OPENSSL;
    argv.push_back(&program[0]);
    // execv wants writable pointers, so the arguments are copied; argv only points into these
    // strings, which must not change or go away before the exec.
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(argv[0], argv.data());
        // _exit keeps a child whose exec failed from running the test program's exit handlers or
        // flushing its copied buffers; the parent sees 127 as a failed run.
        _exit(127);
    }
    int status = 0;
    pid_t done;
    // A signal may interrupt the wait, which is then simply repeated.
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string toHex(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        // The byte 0x4F gives digits 4 and 15, so "4F"; the unsigned type keeps bytes above 0x7F
        // from giving a negative index.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

OpensslTool::OpensslTool() : dir_(new TempDir()) {}

OpensslTool::~OpensslTool() {}

std::string OpensslTool::developmentKey() {
    return QEL_TEST_DEVELOPMENT_KEY;
}

std::string OpensslTool::sign(const std::string& key, const std::string& body) {
    writeFile(dir_->path("body"), body);
    EXPECT_TRUE(
        run({"dgst", "-sha256", "-sign", key, "-out", dir_->path("sig"), dir_->path("body")}))
        << log();
    return readFile(dir_->path("sig"));
}

std::string OpensslTool::signedUpdate(const std::string& body) {
    return body + "\n" + toHex(sign(developmentKey(), body)) + "\n";
}

std::string OpensslTool::sha256Hex(const std::string& data) {
    writeFile(dir_->path("data"), data);
    EXPECT_TRUE(run({"dgst", "-sha256", "-r", "-out", dir_->path("digest"), dir_->path("data")}))
        << log();
    // With -r the digest comes first on the line and the file name after it; 32 bytes make 64
    // digits.
    std::string digest = readFile(dir_->path("digest")).substr(0, 64);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return digest;
}

std::string OpensslTool::publicPem(const std::string& key) {
    const std::string out = dir_->path("public.pem");
    EXPECT_TRUE(run({"pkey", "-in", key, "-pubout", "-out", out})) << log();
    return readFile(out);
}

std::string OpensslTool::makeKey(const std::string& name,
                                 const std::vector<std::string>& genpkeyArgs,
                                 std::string& publicPem) {
    std::string key = dir_->path(name + ".key.pem");
    std::vector<std::string> args = {"genpkey", "-out", key};
    args.insert(args.end(), genpkeyArgs.begin(), genpkeyArgs.end());
    EXPECT_TRUE(run(args)) << log();
    EXPECT_TRUE(run({"pkey", "-in", key, "-pubout", "-out", key + ".pub"})) << log();
    publicPem = readFile(key + ".pub");
    return key;
}

std::string OpensslTool::makeRsaKey(const std::string& name, std::string& publicPem) {
    return makeKey(name, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, publicPem);
}

bool OpensslTool::run(const std::vector<std::string>& args) {
    return runOpenssl(args, dir_->path("log"));
}

std::string OpensslTool::log() const {
    return "openssl: " + readFile(dir_->path("log"));
}

}  // namespace qeltest
