/*
 * Collects rows and notes in order and makes text of them only in format(), which passes over them
 * twice: once to find the column widths, once to pad and join the cells. The size of the alignment
 * list given at construction sets the number of columns. A heading is an ordinary row.
 */
#include "TextTable.h"

#include <algorithm>

namespace qelreport {

namespace {

const size_t kGap = 2;

// Columns count characters, not bytes: a UTF-8 sequence is one.
size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so the two
        // bytes of "é" have width 1.
        if ((c & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

}  // namespace

TextTable::TextTable(const std::vector<bool>& rightAligned) : rightAligned_(rightAligned) {}

void TextTable::addRow(const std::vector<std::string>& cells) {
    Line line{false, cells};
    // Gives each row exactly one cell per column, which lets format() index them unchecked;
    // surplus cells are dropped.
    line.cells.resize(rightAligned_.size());
    lines_.push_back(line);
}

void TextTable::addNote(const std::string& text) {
    lines_.push_back(Line{true, {text}});
}

std::string TextTable::format(const std::string& indent) const {
    const size_t columns = rightAligned_.size();
    std::vector<size_t> widths(columns, 0);
    for (const Line& line : lines_) {
        // A note holds a single cell and must not widen the first column.
        if (line.note) {
            continue;
        }
        for (size_t c = 0; c < columns; ++c) {
            widths[c] = std::max(widths[c], displayWidth(line.cells[c]));
        }
    }
    const size_t noteStart = columns > 1 ? widths[0] + kGap : 0;
    std::string out;
    for (const Line& line : lines_) {
        std::string text;
        if (line.note) {
            text = std::string(noteStart, ' ') + line.cells[0];
        } else {
            for (size_t c = 0; c < columns; ++c) {
                const std::string& cell = line.cells[c];
                // Cannot go below zero, as the width is the maximum over these same cells.
                const std::string padding(widths[c] - displayWidth(cell), ' ');
                if (c > 0) {
                    text += std::string(kGap, ' ');
                }
                text += rightAligned_[c] ? padding + cell : cell + padding;
            }
        }
        const size_t end = text.find_last_not_of(' ');
        out += indent + (end == std::string::npos ? std::string() : text.substr(0, end + 1)) +
               "\n";
    }
    return out;
}

}  // namespace qelreport
