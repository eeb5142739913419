// What a cycle costs the device's own work: a CPU-bound foreground thread
// (the device's interface, say) and a heavy cycle (every collection kind over
// this machine's processes with 1,000 extra and a 100,000-entry tree, against
// kov-sim) on one core, in one process, so in one session, cgroup and
// autogroup, where nice orders the threads.  Per round, interleaved:
//   - the foreground alone, for as long as the last cycle took;
//   - the cycle alone, on the worker that startThread creates;
//   - both together: the worker lowers itself to nice 19;
//   - both together with the cycle on a thread of the host's priority (the
//     peer: what a worker that lowers nothing would do).
// The foreground's throughput during the cycle against its throughput alone
// (goal: at least 0.9 with the library's worker; equal priorities share a
// core about half and half), and the cycle's wall time alone and beside
// the foreground.
//
//   qel_bench_foreground [ROUNDS]   (default 5)
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include "BenchFixtures.h"
#include "QelGlobals.h"
#include "dlog.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskManager.h"

namespace {

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spins on the calling thread until `stop` is raised; iterations per second.
double spin(const std::atomic<bool>& stop) {
    const double start = now();
    unsigned long count = 0;
    volatile unsigned long sink = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 4096; ++i) {
            sink = sink + static_cast<unsigned long>(i);
        }
        ++count;
    }
    return static_cast<double>(count) / (now() - start);
}

// The foreground alone for `seconds`.
double foregroundAlone(double seconds) {
    std::atomic<bool> stop(false);
    double rate = 0;
    std::thread foreground([&] { rate = spin(stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    foreground.join();
    return rate;
}

void waitForCycleEnd() {
    while (qel::threadStarted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void* hostPriorityWorker(void*) {
    return qel::qelThread_execute(nullptr);
}

enum class Worker { kLibrary, kHostPriority };

// One cycle, on the library's worker or on a plain thread of the host's
// priority; its wall time in seconds, or a negative value when it could not
// start.
double cycle(Worker worker) {
    const double start = now();
    if (worker == Worker::kLibrary) {
        if (!qel::startThread()) return -1;
    } else {
        qel::threadStarted = true;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, hostPriorityWorker, nullptr) != 0) {
            qel::threadStarted = false;
            return -1;
        }
        pthread_detach(thread);
    }
    waitForCycleEnd();
    return now() - start;
}

// The foreground during one cycle: its rate and the cycle's wall time.
void together(Worker worker, double& rate, double& wall) {
    std::atomic<bool> stop(false);
    std::thread foreground([&] { rate = spin(stop); });
    wall = cycle(worker);
    stop = true;
    foreground.join();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) {
        fprintf(stderr, "usage: qel_bench_foreground [ROUNDS]\n");
        return 1;
    }
    // The platform logger's cost is not the library's.
    dlog_set_discard(1);
    qelbench::TreeFixture tree;
    const std::string work = qelbench::makeTempDir("qel-fgbench");
    qelbench::SleeperFixture sleepers(1000);
    qelbench::KovSimFixture service(QEL_BENCH_KOV_SIM, work);
    service.ctl("pack-size 100");

    const std::string rules =
        "{\"tasks\":["
        "{\"taskType\":\"list_proc\",\"id\":1,\"settings\":{\"filter\":511}},"
        "{\"taskType\":\"list_root_proc\",\"id\":2},"
        "{\"taskType\":\"list_dir\",\"id\":3,\"settings\":{\"dir\":\"" + tree.root() +
        "\",\"depth\":4,\"inode\":1,\"fileTime\":1,\"resolveLinks\":1}},"
        "{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}},"
        "{\"taskType\":\"stat\",\"id\":5}]}";
    boost::shared_ptr<qel::TTaskManager> manager = boost::make_shared<qel::TTaskManager>();
    if (!qel::TTaskFactory().getTasks(manager->tasks, rules, 0)) {
        fprintf(stderr, "qel_bench_foreground: the rule set does not parse\n");
        return 1;
    }
    qel::taskManager = manager;
    qel::libMutex = new boost::mutex();

    // Everything from here on, this thread and the threads it starts, on the
    // core it runs on now; the fixtures' processes stay where they are.
    cpu_set_t one;
    CPU_ZERO(&one);
    const int core = sched_getcpu();
    CPU_SET(core < 0 ? 0 : core, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
        perror("sched_setaffinity");
        return 1;
    }
    // The first cycle sends everything; the rounds measure the device's
    // usual cycle, which reads everything and sends what changed.
    double wall = cycle(Worker::kLibrary);
    std::vector<double> lowRatio, peerRatio, aloneWall, lowWall, peerWall;
    for (int r = 0; r < rounds && wall > 0; ++r) {
        const double alone = foregroundAlone(std::max(wall, 0.5));
        aloneWall.push_back(wall = cycle(Worker::kLibrary));
        double rate = 0;
        together(Worker::kLibrary, rate, wall);
        lowRatio.push_back(rate / alone);
        lowWall.push_back(wall);
        together(Worker::kHostPriority, rate, wall);
        peerRatio.push_back(rate / alone);
        peerWall.push_back(wall);
        printf("round %d: foreground %.2f with the worker, %.2f with a host-priority cycle; "
               "cycle %.0f ms alone, %.0f ms and %.0f ms beside the foreground\n",
               r + 1, lowRatio.back(), peerRatio.back(), aloneWall.back() * 1e3,
               lowWall.back() * 1e3, peerWall.back() * 1e3);
    }
    qel::taskManager.reset();
    qelbench::removeTree(work);
    if (lowRatio.empty()) {
        fprintf(stderr, "qel_bench_foreground: the cycle did not run\n");
        return 1;
    }
    printf("\none core, %zu rounds (medians): a CPU-bound foreground thread during a cycle over "
           "this machine's processes (1,000 extra) and %d entries\n",
           lowRatio.size(), qelbench::TreeFixture::kEntries);
    printf("  foreground throughput during the cycle / alone = %.2f (goal >= 0.9); with the "
           "cycle at the host's priority %.2f\n",
           median(lowRatio), median(peerRatio));
    printf("  cycle wall time: %.0f ms alone, %.0f ms beside the foreground "
           "(%.0f ms at the host's priority)\n",
           median(aloneWall) * 1e3, median(lowWall) * 1e3, median(peerWall) * 1e3);
    return 0;
}
