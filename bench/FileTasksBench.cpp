// The file tasks over 1,000 files:
//   - scan through the scanning observer and the YARA plug-in (load, rules,
//     1,000 scans, unload, as a scan task's life does it) against the yara
//     tool with the same rules over the same files, its process start
//     included (goal: at most 1.2 times);
//   - check_file through kov-sim: the library's own cost per file (pattern
//     expansion, batching, the result loop, the client's wire calls) apart
//     from the client's hashing of the files, which is measured on its own.
// All figures are CPU time (user + system, from getrusage) of the process
// doing the work; the yara tool's CPU time counts all its threads.
//
//   qel_bench_files [--benchmark_repetitions=N ...]   (N rounds, default 7)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "BenchFixtures.h"
#include "BenchRatio.h"
#include "observer/TObserver.h"
#include "observer/TObserverScanFiles.h"

namespace {

const int kFiles = 1000;
const size_t kFileSize = 16 * 1024;

std::string workDir;
std::string filesDir;
std::string rulesPath;

void writeText(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr || fwrite(text.data(), 1, text.size(), file) != text.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
}

// 1,000 files of 16 KiB; every hundredth holds the marker the rules look for.
void makeFiles() {
    workDir = qelbench::makeTempDir("qel-filebench");
    filesDir = workDir + "/files";
    mkdir(filesDir.c_str(), 0755);
    std::string body(kFileSize, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>("abcdefghijklmnopqrstuvwxyz0123456789 \n"[i * 7 % 38]);
    }
    for (int i = 0; i < kFiles; ++i) {
        std::string text = body;
        if (i % 100 == 0) {
            text.replace(100, 14, "dropper-marker");
        }
        writeText(filesDir + "/f" + std::to_string(i), text);
    }
    rulesPath = workDir + "/scan.yar";
    writeText(rulesPath,
              "rule dropper_marker { meta: code = 7 strings: $m = \"dropper-marker\" "
              "condition: $m }\n"
              "rule packed_header { strings: $h = { 4D 5A 90 00 03 } condition: $h at 0 }\n"
              "rule script_dropper { strings: $a = \"eval(base64_decode(\" nocase "
              "$b = \"powershell -enc\" nocase condition: any of them }\n");
    setenv("QEL_FILESCAN_RULES", rulesPath.c_str(), 1);
}

void BM_ScanTask(benchmark::State& state) {
    const std::list<std::string> paths = {filesDir + "/*"};
    for (auto _ : state) {
        const double start = qelbench::processCpuSeconds();
        bool ok;
        size_t found;
        {
            // A fresh observer: the plug-in is loaded, given its rules and
            // unloaded again, as the yara tool starts and compiles.
            qel::TObserverScanFiles observer;
            std::list<std::string> names;
            std::list<uint32_t> results;
            qel::TErrorList errors;
            ok = observer.scanFiles(paths, names, results, 1, errors);
            found = names.size();
        }
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        if (!ok || found != kFiles / 100) {
            state.SkipWithError("scan failed");
            return;
        }
    }
}

void BM_YaraTool(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("yara", "yara", "-r", rulesPath.c_str(), filesDir.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) {
            state.SkipWithError("yara failed");
            return;
        }
        state.SetIterationTime(qelbench::cpuSeconds(usage));
    }
}

void BM_CheckFiles(benchmark::State& state) {
    const std::list<std::string> paths = {filesDir + "/*"};
    qel::TObserver observer;
    for (auto _ : state) {
        std::vector<std::string> texts;
        std::vector<std::string> names;
        std::vector<int> results;
        qel::TErrorList errors;
        const double start = qelbench::processCpuSeconds();
        const bool ok = observer.checkFiles(paths, texts, names, results, 1, errors);
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
        if (!ok || texts.size() != static_cast<size_t>(kFiles)) {
            state.SkipWithError("file check failed");
            return;
        }
    }
    observer.releaseClient();
}

// What the client spends on hashing: reading and digesting each file in
// 64 KiB pieces, as it does before asking the service.
void BM_ClientHashing(benchmark::State& state) {
    std::vector<unsigned char> piece(64 * 1024);
    for (auto _ : state) {
        const double start = qelbench::processCpuSeconds();
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = filesDir + "/f" + std::to_string(i);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            if (fd < 0 || context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
                state.SkipWithError("hash failed");
                return;
            }
            ssize_t got;
            while ((got = read(fd, piece.data(), piece.size())) > 0) {
                EVP_DigestUpdate(context, piece.data(), static_cast<size_t>(got));
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EVP_DigestFinal_ex(context, digest, &size);
            EVP_MD_CTX_free(context);
            close(fd);
        }
        state.SetIterationTime(qelbench::processCpuSeconds() - start);
    }
}

BENCHMARK(BM_ScanTask)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_YaraTool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_CheckFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ClientHashing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    makeFiles();
    std::map<std::string, double> seconds;
    {
        qelbench::KovSimFixture service(QEL_BENCH_KOV_SIM, workDir);
        if (!service.ctl("pack-size 100")) {
            fprintf(stderr, "kov-sim does not answer\n");
            return 1;
        }
        seconds = qelbench::runBenchmarks(argc, argv);
    }
    qelbench::removeTree(workDir);
    const double scan = seconds["BM_ScanTask"];
    const double yara = seconds["BM_YaraTool"];
    if (scan > 0 && yara > 0) {
        printf("\nscan of %d files of %zu KiB, CPU time: library + plug-in %.1f ms, yara -r %.1f ms\n",
               kFiles, kFileSize / 1024, scan * 1e3, yara * 1e3);
        qelbench::printRatio("scan / yara", "BM_ScanTask", "BM_YaraTool", 1.2);
    }
    const double check = seconds["BM_CheckFiles"];
    const double hashing = seconds["BM_ClientHashing"];
    if (check > 0 && hashing > 0) {
        printf("check_file of %d files through kov-sim (batches of 100), CPU time of this process:\n",
               kFiles);
        printf("  %.1f us per file in all, of which the client's hashing %.1f us;\n",
               check * 1e6 / kFiles, hashing * 1e6 / kFiles);
        printf("  the rest, %.1f us per file: pattern expansion, batching, wire calls and the"
               " result loop\n",
               (check - hashing) * 1e6 / kFiles);
    }
    return 0;
}
