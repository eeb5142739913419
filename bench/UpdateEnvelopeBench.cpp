// Cost of a rule-set update of 1 MiB: the library's signature check beside
// its floor, one SHA-256 of the body and one RSA-2048 verification made
// directly with OpenSSL's EVP calls (the key already loaded), and then the
// parsing of the update into tasks, per record.  After the runs it prints
// the ratio check / floor; the goal is at most 1.2.
//
//   qel_bench_update [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "BenchRatio.h"
#include "dlog.h"
#include "tasks/TUpdateEnvelope.h"
#include "utils/sha256.h"

namespace {

const size_t kUpdateSize = 1 << 20;

const char kRecord[] =
    "{\"taskType\":\"update\",\"id\":0,\"enabled\":1,\"securityLevel\":0,"
    "\"maxRunCount\":-1,\"settings\":{}}";

// A signed update of kUpdateSize bytes, signed with the development key,
// which is the built-in key unless the build was given another.  The bench
// signs for itself: it measures cost, the tests check correctness.
struct SignedUpdate {
    EVP_PKEY* key = nullptr;  // owned
    std::string publicKeyPem;
    std::string body;
    std::string text;
    std::vector<unsigned char> signature;
    size_t records = 0;
    bool ok = false;

    SignedUpdate() {
        body = "{\"tasks\":[";
        const std::string record = kRecord;
        // Leaves room for "]}", the separator, 512 digits and a line feed.
        while (body.size() + record.size() + 1 + 2 + 1 + 512 + 1 <= kUpdateSize) {
            body += records == 0 ? record : "," + record;
            ++records;
        }
        body += "]}";
        ok = readKey() && sign() && exportPublicKey();
        text = body + "\n" + qel::bytesToHex(signature) + "\n";
        body.resize(body.size() + kUpdateSize - text.size(), ' ');  // pads to exactly 1 MiB
        ok = ok && sign();
        text = body + "\n" + qel::bytesToHex(signature) + "\n";
        ok = ok && text.size() == kUpdateSize;
    }
    ~SignedUpdate() { EVP_PKEY_free(key); }

    bool sign() {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t length = 0;
        bool done = context != nullptr &&
                    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(context, nullptr, &length,
                                   reinterpret_cast<const unsigned char*>(body.data()),
                                   body.size()) == 1;
        if (done) {
            signature.resize(length);
            done = EVP_DigestSign(context, signature.data(), &length,
                                  reinterpret_cast<const unsigned char*>(body.data()),
                                  body.size()) == 1;
            signature.resize(length);
        }
        EVP_MD_CTX_free(context);
        return done;
    }

    bool readKey() {
        BIO* bio = BIO_new_file(QEL_BENCH_SIGNING_KEY, "r");
        key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free_all(bio);
        return key != nullptr;
    }

    bool exportPublicKey() {
        BIO* bio = BIO_new(BIO_s_mem());
        char* data = nullptr;
        bool done = bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1;
        long length = done ? BIO_get_mem_data(bio, &data) : 0;
        if (length > 0) {
            publicKeyPem.assign(data, static_cast<size_t>(length));
        }
        BIO_free_all(bio);
        return done && length > 0;
    }
};

const SignedUpdate& update() {
    static const SignedUpdate* const instance = new SignedUpdate;
    return *instance;
}

// The check as the update task makes it, with the built-in key.
void BM_CheckSignedUpdate(benchmark::State& state) {
    const SignedUpdate& u = update();
    if (!u.ok || !qel::TUpdateEnvelope::verifySignature(u.text)) {
        state.SkipWithError("the update does not verify with the built-in key (not the development key?)");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel::TUpdateEnvelope::verifySignature(u.text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.text.size()));
}

// The same with the key given as PEM text, read on every call.
void BM_CheckWithKeyText(benchmark::State& state) {
    const SignedUpdate& u = update();
    if (!u.ok || !qel::TUpdateEnvelope::verifySignatureWithKey(u.text, u.publicKeyPem)) {
        state.SkipWithError("the update does not verify");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel::TUpdateEnvelope::verifySignatureWithKey(u.text, u.publicKeyPem));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.text.size()));
}

void BM_Floor(benchmark::State& state) {
    const SignedUpdate& u = update();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(u.key, nullptr);
    if (!u.ok || context == nullptr || EVP_PKEY_verify_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) <= 0) {
        EVP_PKEY_CTX_free(context);
        state.SkipWithError("OpenSSL set-up failed");
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(u.body.data(), u.body.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
            EVP_PKEY_verify(context, u.signature.data(), u.signature.size(), digest, length) != 1) {
            state.SkipWithError("the floor's verification failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.text.size()));
}

void BM_ParseUpdate(benchmark::State& state) {
    const SignedUpdate& u = update();
    for (auto _ : state) {
        qel::TTaskList list;
        if (!qel::TUpdateEnvelope::parseUpdate(u.text, 1, list) || list.size() != u.records) {
            state.SkipWithError("the update does not parse");
            break;
        }
    }
    state.counters["records"] = static_cast<double>(u.records);
    // Seconds per record, shown in the time unit of the counters' column.
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(u.records),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CheckSignedUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckWithKeyText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qelbench::runBenchmarks(argc, argv);
    const double check = seconds["BM_CheckSignedUpdate"];
    const double floor = seconds["BM_Floor"];
    if (check > 0 && floor > 0) {
        printf("check %.1f us, floor %.1f us\n", check * 1e6, floor * 1e6);
        qelbench::printRatio("check / floor", "BM_CheckSignedUpdate", "BM_Floor", 1.2);
    }
    const double parse = seconds["BM_ParseUpdate"];
    if (parse > 0) {
        printf("parse: %.1f ms for %zu records, %.2f us per record\n", parse * 1e3,
               update().records, parse * 1e6 / static_cast<double>(update().records));
    }
    return 0;
}
