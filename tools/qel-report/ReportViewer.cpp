/*
 * Parses the text of each record and writes it in the form chosen at construction, or writes a
 * refusal to the error stream. showAll() runs show() over the records in order. The count of
 * reports shown lasts as long as the viewer, so tables stay separated across several calls.
 */
#include "ReportViewer.h"

#include "CycleReport.h"
#include "ReportJson.h"
#include "ReportTable.h"

namespace qelreport {

ReportViewer::ReportViewer(bool json, bool fullHashes)
    : json_(json), fullHashes_(fullHashes), shown_(0) {}

std::string ReportViewer::refusal(const InputRecord& record, const std::string& reason) {
    return "qel-report: " + record.where() + ": not a report: " + reason;
}

bool ReportViewer::show(const InputRecord& record, std::ostream& out, std::ostream& errors) {
    CycleReport report;
    std::string reason;
    if (!report.parse(record.text, reason)) {
        // Said where it belongs among the reports shown.
        out.flush();
        errors << refusal(record, reason) << "\n";
        errors.flush();
        return false;
    }
    if (json_) {
        out << ReportJson::compact(ReportJson::decoded(record, report)) << "\n";
    } else {
        // The blank line goes before every table but the first. Refused records are not counted,
        // so one at the start causes no blank line.
        out << (shown_ > 0 ? "\n" : "") << ReportTable::format(record, report, fullHashes_);
    }
    ++shown_;
    return true;
}

bool ReportViewer::showAll(const std::vector<InputRecord>& records, std::ostream& out,
                           std::ostream& errors) {
    bool all = true;
    for (const InputRecord& record : records) {
        // show() must stay left of &&: on the right it would be skipped for every record after the
        // first refusal.
        all = show(record, out, errors) && all;
    }
    return all;
}

}  // namespace qelreport
