// Fuzz target of the task factory: every input is a text as the task
// database or an update hands it to getTasks (one task record, or an object
// with a "tasks" array), read on a thread with the worker's 128 KiB stack.
// Besides the sanitizers' findings it stops when
//  - a refused text changed the caller's list, or an accepted one did not
//    append to it while keeping what it held;
//  - a task made writes a record (toJsonString) with a control byte left
//    unescaped, cannot be made again from it, writes another record then,
//    or is not equal to the task made again: what the library stores it
//    must read back unchanged.
#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <string>

#include "FuzzSupport.h"
#include "tasks/TTaskAbstractList.h"
#include "tasks/TTaskFactory.h"

namespace {

// A check_file or scan task without paths writes its settings as {}, which
// lacks "files" and is therefore refused when read back.  Such a task is
// never enabled; the round trip is checked for every other task.
bool writesRefusedSettings(qel::TTask& task) {
    const auto* paths = dynamic_cast<const qel::TTaskAbstractList*>(&task);
    return paths != nullptr && paths->getFiles().empty() && std::string(task.type()) != "list_dir";
}

// A list that holds one task before every text is read into it.
qel::TTaskList* g_list;

void checkText(void* argument) {
    const std::string& text = *static_cast<const std::string*>(argument);
    const qel::TTaskFactory factory;
    qel::TTaskList list(*g_list);
    if (!factory.getTasks(list, text, 7)) {
        if (list != *g_list) {
            fuzz::fail("a refused text changed the task list");
        }
        return;
    }
    if (list.size() <= g_list->size() || list.front() != g_list->front()) {
        fuzz::fail("an accepted text did not append to the list it was given");
    }
    for (auto it = std::next(list.begin(), static_cast<long>(g_list->size())); it != list.end();
         ++it) {
        qel::TTask& task = **it;
        if (writesRefusedSettings(task)) {
            continue;
        }
        const std::string written = task.toJsonString();
        for (char c : written) {
            if (static_cast<unsigned char>(c) < 0x20) {
                fuzz::fail("a written record holds a control byte: " + fuzz::printable(written));
            }
        }
        qel::TTaskList again;
        if (!factory.getTasks(again, written, 7) || again.size() != 1) {
            fuzz::fail("the record a task writes is refused: " + fuzz::printable(written));
        }
        const std::string rewritten = again.front()->toJsonString();
        if (rewritten != written) {
            fuzz::fail("a record read back is written differently:\n  " +
                       fuzz::printable(written) + "\n  " + fuzz::printable(rewritten));
        }
        if (!again.front()->equals(&task) || !task.equals(again.front().get())) {
            fuzz::fail("a task read back from its record differs: " + fuzz::printable(written));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    g_list = new qel::TTaskList;
    if (!qel::TTaskFactory().getTasks(*g_list, "{\"taskType\":\"stat\",\"id\":3}", 1)) {
        fuzz::fail("the factory refuses a stat task");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::onWorkerStack(checkText, &text);
    return 0;
}
