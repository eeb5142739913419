// Fuzz target of the readers and differs of "qel-report changes": the
// first byte of the input chooses the kind (process list, directory
// listing, mount lines, scan text, statistics text), the rest holds two
// texts of it separated by a NUL byte (one text alone is compared with
// itself).  It stops when
//  - a text that reads is compared with itself and shows a change;
//  - a change line of ChangeWriter, or a member of its JSON form, holds a
//    control byte, so that a text from the device could steer the
//    terminal or split a log record.
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "ChangeWriter.h"
#include "DirListingChanges.h"
#include "FuzzSupport.h"
#include "MountLinesChanges.h"
#include "ProcessListChanges.h"
#include "ReportJson.h"
#include "ScanTextChanges.h"
#include "StatTextChanges.h"

namespace {

using namespace qelreport;

void checkPrintable(const std::string& text, const char* what) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            fuzz::fail(std::string(what) + " holds a control byte: " + fuzz::printable(text));
        }
    }
}

void checkOutput(const std::vector<TextChange>& changes) {
    ChangeContext context;
    for (size_t i = 0; i < changes.size(); ++i) {
        checkPrintable(ChangeWriter::line(changes, i, 1), "a change line");
        checkPrintable(ReportJson::compact(ChangeWriter::json(context, changes[i])),
                       "a JSON change");
    }
}

// Reads both texts as one kind; each that reads is compared with itself,
// and the two with each other both ways.
template <typename Parsed, typename Parse, typename Compare>
void exercise(const std::string& first, const std::string& second, Parse parse, Compare compare) {
    Parsed a, b;
    std::string error;
    const bool firstReads = parse(first, a, error);
    const bool secondReads = parse(second, b, error);
    if (firstReads) {
        std::vector<TextChange> same;
        compare(a, a, same);
        if (!same.empty()) {
            fuzz::fail("a text compared with itself shows " + std::to_string(same.size()) +
                       " changes, the first: " + fuzz::printable(ChangeWriter::line(same, 0, 1)));
        }
    }
    if (firstReads && secondReads) {
        std::vector<TextChange> changes;
        compare(a, b, changes);
        compare(b, a, changes);
        checkOutput(changes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = rest.find('\0');
    const std::string first = rest.substr(0, nul);
    const std::string second = nul == std::string::npos ? first : rest.substr(nul + 1);
    switch (data[0] % 5) {
    case 0:
        exercise<ProcessList>(first, second, ProcessListChanges::parse,
                              ProcessListChanges::compare);
        break;
    case 1:
        exercise<DirListing>(first, second, DirListingChanges::parse,
                             [](const DirListing& a, const DirListing& b,
                                std::vector<TextChange>& changes) {
                                 DirListingChanges::compare(a, b, std::nullopt, std::nullopt,
                                                            changes);
                             });
        // The same with the second listing cut at one of its folders.
        {
            DirListing a, b;
            std::string error;
            if (DirListingChanges::parse(first, a, error) &&
                DirListingChanges::parse(second, b, error) && !b.folders.empty()) {
                std::vector<TextChange> changes;
                DirListingChanges::compare(a, b, std::nullopt, b.folders.back(), changes);
                DirListingChanges::compare(b, a, b.folders.front(), std::nullopt, changes);
                checkOutput(changes);
            }
        }
        break;
    case 2:
        exercise<std::vector<std::string>>(first, second, MountLinesChanges::parse,
                                           MountLinesChanges::compare);
        break;
    case 3:
        exercise<ScanFindings>(first, second, ScanTextChanges::parse, ScanTextChanges::compare);
        break;
    default:
        exercise<StatText>(first, second, StatTextChanges::parse,
                           [](const StatText& a, const StatText& b,
                              std::vector<TextChange>& changes) {
                               StatTextChanges::compare(a, b, 1.0, changes);
                           });
        break;
    }
    return 0;
}
