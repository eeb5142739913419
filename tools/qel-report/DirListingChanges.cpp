/*
 * Reads directory listings made of "[/folder]" lines, each followed by its entry lines, and works
 * out how two of them differ. parse first finds out which optional columns a listing has, then
 * reads every line by that layout. compare pairs the entries of two parsed listings by folder and
 * name, and appends what was added, what was removed and which attributes changed, in that order.
 * Listings may have been cut short, so folders beyond a cut are kept from showing up as added or
 * removed.
 */
#include "DirListingChanges.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "OctalEscapes.h"
#include "UtcTime.h"

namespace qelreport {

// The position of a letter is its place in the change code, and compare addresses these places by
// number from 0 to 10. Inserting or moving a letter means changing those numbers too.
const char DirListingChanges::kCodeLetters[] = "tpugsniamcL";

namespace {

// The terminating null is not counted, which leaves 11.
const size_t kCodeLength = sizeof(DirListingChanges::kCodeLetters) - 1;

// Checks digits only, not the size of the number; readNumber finds out whether it fits.
bool isDecimal(std::string_view word) {
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool isMode(std::string_view word) {
    // Eight hex digits always fit in 32 bits, so a word accepted here cannot overflow in modeBits.
    // Lower-case digits are refused.
    if (word.size() != 8) {
        return false;
    }
    for (char c : word) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool isTime(std::string_view word) {
    // One leading minus is allowed, for times before 1970. A lone "-" keeps its sign and so fails
    // as no decimal.
    return isDecimal(word.size() > 1 && word[0] == '-' ? word.substr(1) : word);
}

// A word that isDecimal or isTime (or isMode, with base 16) accepted, read;
// false when it does not fit in `value`.
template <typename Number>
bool readNumber(std::string_view word, Number& value, int base = 10) {
    const std::from_chars_result result =
        std::from_chars(word.data(), word.data() + word.size(), value, base);
    return result.ec == std::errc() && result.ptr == word.data() + word.size();
}

uint32_t modeBits(std::string_view mode) {
    uint32_t bits = 0;
    readNumber(mode, bits, 16);
    return bits;
}

// The words of a line split at each blank; empty words stay, so that the
// words joined with blanks give the line again.
void splitWords(std::string_view line, std::vector<std::string_view>& words) {
    words.clear();
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) {
            words.push_back(line.substr(start));
            return;
        }
        words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
}

std::string joinWords(const std::vector<std::string_view>& words, size_t from, size_t to) {
    // Takes the words from `from` up to but not including `to`. Empty words bring back runs of
    // blanks, so a name with two blanks in a row comes out unchanged.
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) {
            out += ' ';
        }
        out.append(words[i].data(), words[i].size());
    }
    return out;
}

// Where the mode word of an entry line is, for a name starting at word
// `nameStart` and with or without times; 0 when the line does not fit.
size_t findMode(const std::vector<std::string_view>& words, size_t nameStart, bool times) {
    const size_t numbers = times ? 6 : 3;  // after the mode
    // Names may contain blanks, so the mode is found by the shape of the words around it, and the
    // leftmost fit wins. At least one name word and the size come before it, so a real position is
    // 2 or more and 0 is free to mean none. In "my file 12 000081A4 0 0 1" without inodes or
    // times, word 3 is the mode, word 2 the size, and words 0 and 1 the name.
    for (size_t mode = nameStart + 2; mode + numbers < words.size(); ++mode) {
        if (!isDecimal(words[mode - 1]) || !isMode(words[mode])) {
            continue;
        }
        bool fits = true;
        for (size_t k = 1; fits && k <= numbers; ++k) {
            // Owner, group and link count come first and cannot be negative; the three times after
            // them can.
            fits = k <= 3 ? isDecimal(words[mode + k]) : isTime(words[mode + k]);
        }
        const size_t rest = mode + numbers + 1;
        // Nothing may follow the numbers except "->" and a target, and that only when the mode's
        // type bits (0120000) say symbolic link.
        if (fits && (rest == words.size() ||
                     (words[rest] == "->" && rest + 1 < words.size() &&
                      (modeBits(words[mode]) & 0170000) == 0120000))) {
            return mode;
        }
    }
    return 0;
}

// "000081A4 (-rw-r--r--)": the mode as written, and as ls shows it.
std::string modeText(uint32_t bits) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%08X", bits);
    static const struct {
        uint32_t type;
        char letter;
    } kTypes[] = {{0100000, '-'}, {0040000, 'd'}, {0120000, 'l'}, {0020000, 'c'},
                  {0060000, 'b'}, {0010000, 'p'}, {0140000, 's'}};
    // Stays "?" when the type bits match none of the table.
    char letter = '?';
    for (const auto& type : kTypes) {
        if ((bits & 0170000) == type.type) {
            letter = type.letter;
        }
    }
    std::string text(1, letter);
    const char* const kRwx = "rwxrwxrwx";
    // Goes from the owner's read bit (0400) down to the others' execute bit (01), so 0100644 gives
    // "-rw-r--r--".
    for (int i = 0; i < 9; ++i) {
        text += (bits & (0400u >> i)) != 0 ? kRwx[i] : '-';
    }
    // Set-user-ID, set-group-ID and sticky share the places of the three execute bits, at 3, 6 and
    // 9 after the type letter. Lower case means that the execute bit is set as well: 04755 shows
    // as "-rwsr-xr-x", 04644 as "-rwSr--r--".
    if (bits & 04000) text[3] = (bits & 0100) ? 's' : 'S';
    if (bits & 02000) text[6] = (bits & 010) ? 's' : 'S';
    if (bits & 01000) text[9] = (bits & 01) ? 't' : 'T';
    return std::string(mode) + " (" + text + ")";
}

// Seconds since the epoch as an ISO 8601 time.
std::string timeText(int64_t seconds) {
    return utcTime(seconds);
}

std::string str(std::string_view view) {
    return std::string(view.data(), view.size());
}

// The folders of `listing` at or after `cut` in its block order.  Where
// `cut` has no block of its own there (the other listing's cut fell on a
// folder this one lacks), those after the last folder that `other` also
// lists before its cut.
std::unordered_set<uint32_t> foldersFromCut(const DirListing& listing, const DirListing& other,
                                            const std::string& cut) {
    // The size of the list stands for "cut not found".
    size_t first = listing.folders.size();
    for (size_t i = 0; i < listing.folders.size(); ++i) {
        if (listing.folders[i] == cut) {
            first = i;
            break;
        }
    }
    if (first == listing.folders.size()) {
        std::unordered_set<std::string> listed;
        for (const std::string& folder : other.folders) {
            if (folder == cut) {
                break;
            }
            listed.insert(folder);
        }
        // If `other` lists /a, /b, /c with the cut at /c and this listing has /a, /b, /d, the last
        // shared folder is /b at index 1, so `first` becomes 2 and only /d is returned. With no
        // shared folder it stays 0 and every folder is returned.
        first = 0;
        for (size_t i = 0; i < listing.folders.size(); ++i) {
            if (listed.count(listing.folders[i]) != 0) {
                first = i + 1;
            }
        }
    }
    // Holds positions in listing.folders, the same numbers as Entry::folder, so a folder listed
    // twice is judged block by block.
    std::unordered_set<uint32_t> folders;
    for (size_t i = first; i < listing.folders.size(); ++i) {
        folders.insert(static_cast<uint32_t>(i));
    }
    return folders;
}

// An entry's identity, its folder and name, as a key into a hash map that
// holds no copy of either.
struct EntryKey {
    // Both pointers lead into a listing, which must outlive the map and stay unchanged while keys
    // are in use.
    const std::string* folder;
    const std::string* name;
    size_t hash;
    bool operator==(const EntryKey& other) const {
        // The stored hash is compared first, so that the strings are mostly read only for true
        // matches.
        return hash == other.hash && *name == *other.name && *folder == *other.folder;
    }
};
struct EntryKeyHash {
    size_t operator()(const EntryKey& key) const { return key.hash; }
};

std::vector<size_t> folderHashes(const DirListing& listing) {
    // Hashes each folder once, since many entries can share one. The result is indexed like
    // listing.folders.
    std::vector<size_t> hashes;
    hashes.reserve(listing.folders.size());
    for (const std::string& folder : listing.folders) {
        hashes.push_back(std::hash<std::string>()(folder));
    }
    return hashes;
}

EntryKey entryKey(const DirListing& listing, const std::vector<size_t>& hashes,
                  const DirListing::Entry& entry) {
    // The golden ratio's bits, in the width of size_t (32 bits on ARM).
    const size_t kMix = static_cast<size_t>(0x9e3779b97f4a7c15ull);
    const size_t name = std::hash<std::string>()(entry.name);
    const size_t folder = hashes[entry.folder];
    // The mix treats folder and name differently, so swapping the two strings normally gives
    // another hash; unsigned overflow just wraps. The key points at entry.name, so `entry` must be
    // an element of the listing and not a temporary copy.
    return EntryKey{&listing.folders[entry.folder], &entry.name,
                    folder ^ (name + kMix + (folder << 6) + (folder >> 2))};
}

}  // namespace

std::string DirListingChanges::path(const DirListing& listing, const DirListing::Entry& entry) {
    const std::string& folder = listing.folders[entry.folder];
    // The root folder already ends in a slash, so its entry "etc" becomes "/etc" and not "//etc".
    if (!folder.empty() && folder.back() == '/') {
        return folder + entry.name;
    }
    return folder + "/" + entry.name;
}

bool DirListingChanges::parse(const std::string& text, DirListing& listing, std::string& error) {
    // Starts from an empty listing whatever was passed in. After a false return it may hold the
    // lines read before the bad one, so it is not to be used.
    listing = DirListing();
    std::vector<std::string_view> lines;
    const std::string_view all(text);
    // A newline at the end of the text adds no line, but a second one makes an empty line, which
    // is refused below. The views point into `text`.
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // The layout, from the entry lines: inode numbers lead every line, and
    // times are there when the first entry line reads with them.
    std::vector<std::string_view> words;
    bool layoutKnown = false;
    bool allStartWithNumbers = true;
    for (std::string_view line : lines) {
        if (line.empty() || line.substr(0, 2) == "[/") {
            continue;
        }
        splitWords(line, words);
        // A leading number is not proof of an inode, because a file may be named "7". In "7 12
        // 000081A4 0 0 1" nothing fits once the name has to start at word 1, so this one line
        // settles that the listing has no inodes.
        if (!isDecimal(words[0]) ||
            (findMode(words, 1, true) == 0 && findMode(words, 1, false) == 0)) {
            allStartWithNumbers = false;
            break;
        }
    }
    listing.inodes = allStartWithNumbers;
    const size_t nameStart = listing.inodes ? 1 : 0;
    bool inBlock = false;
    size_t number = 0;
    // Always returns false, so callers can return its result directly. `number` counts from 1 and
    // includes the folder lines.
    auto refuse = [&](const char* what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    for (std::string_view line : lines) {
        ++number;
        if (line.empty()) {
            return refuse("an empty line");
        }
        // Only the brackets are cut off, so "[/etc]" gives "/etc". A folder that comes up again
        // gets a new index.
        if (line.size() >= 3 && line.substr(0, 2) == "[/" && line.back() == ']') {
            listing.folders.push_back(decodeOctalEscapes(str(line.substr(1, line.size() - 2))));
            inBlock = true;
            continue;
        }
        // Without a folder the index computed below, size() - 1, would wrap around.
        if (!inBlock) {
            return refuse("an entry before the first folder");
        }
        splitWords(line, words);
        if (!layoutKnown) {
            // The first entry line decides for the whole listing; a later line that does not fit
            // the same layout is refused.
            listing.times = findMode(words, nameStart, true) != 0;
            layoutKnown = true;
        }
        const size_t mode = findMode(words, nameStart, listing.times);
        if (mode == 0) {
            return refuse("not an entry line");
        }
        DirListing::Entry entry;
        entry.folder = static_cast<uint32_t>(listing.folders.size() - 1);
        bool read = !listing.inodes || readNumber(words[0], entry.inode);
        // The name ends before the size word, which stands just ahead of the mode. Escapes are
        // decoded only after splitting, so a character they stand for cannot shift the word
        // positions.
        entry.name = decodeOctalEscapes(joinWords(words, nameStart, mode - 1));
        read = read && readNumber(words[mode - 1], entry.size) &&
               readNumber(words[mode], entry.mode, 16) && readNumber(words[mode + 1], entry.uid) &&
               readNumber(words[mode + 2], entry.gid) && readNumber(words[mode + 3], entry.links);
        size_t rest = mode + 4;
        if (listing.times) {
            read = read && readNumber(words[mode + 4], entry.atime) &&
                   readNumber(words[mode + 5], entry.mtime) &&
                   readNumber(words[mode + 6], entry.ctime);
            rest = mode + 7;
        }
        // findMode has already checked that these words are numbers, so a failure here means one
        // is out of range for its field.
        if (!read) {
            return refuse("a number too large");
        }
        // findMode made sure that the word at `rest` is "->" and that at least one word follows
        // it.
        if (rest < words.size()) {
            entry.hasTarget = true;
            entry.target = decodeOctalEscapes(joinWords(words, rest + 1, words.size()));
        }
        listing.entries.push_back(std::move(entry));
    }
    return true;
}

void DirListingChanges::compare(const DirListing& before, const DirListing& after,
                                const std::optional<std::string>& beforeCut,
                                const std::optional<std::string>& afterCut,
                                std::vector<TextChange>& changes) {
    // What lies beyond the cut of one listing is unknown there, so its absence proves nothing. A
    // cut in `after` hides removals, by folder index in `before`; a cut in `before` hides
    // additions, by folder index in `after`.
    std::unordered_set<uint32_t> hiddenRemoved, hiddenAdded;
    if (afterCut) {
        hiddenRemoved = foldersFromCut(before, after, *afterCut);
    }
    if (beforeCut) {
        hiddenAdded = foldersFromCut(after, before, *beforeCut);
    }
    if (afterCut || beforeCut) {
        TextChange note;
        note.kind = TextChange::kNote;
        note.item = "listing cut";
        // With both listings cut, the key is the later one's cut; before and after still carry
        // both, and an uncut side stays empty.
        note.key = afterCut ? *afterCut : *beforeCut;
        note.before = beforeCut ? *beforeCut : std::string();
        note.after = afterCut ? *afterCut : std::string();
        changes.push_back(note);
    }

    const std::vector<size_t> beforeHashes = folderHashes(before);
    const std::vector<size_t> afterHashes = folderHashes(after);
    // A folder listed twice (two patterns naming it) lists its entries
    // twice: the n-th of a name is matched with the n-th before.
    std::unordered_map<EntryKey, std::vector<size_t>, EntryKeyHash> old;
    old.reserve(before.entries.size());
    // Runs backwards so that the lowest index ends up at the back of each vector, where it is
    // cheap to take off. An entry at 4 and 9 is stored as {9, 4}, and the first match gets 4.
    for (size_t i = before.entries.size(); i-- > 0;) {
        old[entryKey(before, beforeHashes, before.entries[i])].push_back(i);
    }
    std::vector<bool> kept(before.entries.size(), false);
    std::vector<std::pair<size_t, size_t>> stayed;
    for (size_t i = 0; i < after.entries.size(); ++i) {
        const DirListing::Entry& entry = after.entries[i];
        const auto found = old.find(entryKey(after, afterHashes, entry));
        // An empty vector means that all earlier occurrences are already matched, so this further
        // one counts as added.
        if (found == old.end() || found->second.empty()) {
            if (hiddenAdded.count(entry.folder) == 0) {
                TextChange change = TextChange::added("entry", path(after, entry));
                change.code = std::string(kCodeLength, '+');
                changes.push_back(change);
            }
            // Entries in hidden folders end here too, without being reported.
            continue;
        }
        const size_t match = found->second.back();
        found->second.pop_back();
        kept[match] = true;
        stayed.emplace_back(match, i);
    }
    for (size_t i = 0; i < before.entries.size(); ++i) {
        if (!kept[i] && hiddenRemoved.count(before.entries[i].folder) == 0) {
            TextChange change = TextChange::removed("entry", path(before, before.entries[i]));
            change.code = std::string(kCodeLength, '-');
            changes.push_back(change);
        }
    }
    for (const auto& pair : stayed) {
        const DirListing::Entry& a = before.entries[pair.first];
        const DirListing::Entry& b = after.entries[pair.second];
        std::string code(kCodeLength, '.');
        // Changes are held back until every attribute has been compared, because each of them
        // carries the finished code of the entry.
        std::vector<TextChange> found;
        auto note = [&](size_t position, const char* attribute, const std::string& x,
                        const std::string& y) {
            code[position] = kCodeLetters[position];
            found.push_back(TextChange::changed("entry", path(after, b), attribute, x, y));
        };
        // Mode does not go through note, since one difference can set two letters, for type and
        // for permissions, yet gives one change. From 000081A4 to 000081ED only the permissions
        // differ; if the size differs as well, the code is ".p..s......".
        if (a.mode != b.mode) {
            const uint32_t x = a.mode, y = b.mode;
            if ((x & 0170000) != (y & 0170000)) {
                code[0] = kCodeLetters[0];
            }
            if ((x & ~0170000u) != (y & ~0170000u)) {
                code[1] = kCodeLetters[1];
            }
            found.push_back(TextChange::changed("entry", path(after, b), "mode", modeText(a.mode),
                                                modeText(b.mode)));
        }
        using std::to_string;
        if (a.uid != b.uid) note(2, "owner", to_string(a.uid), to_string(b.uid));
        if (a.gid != b.gid) note(3, "group", to_string(a.gid), to_string(b.gid));
        if (a.size != b.size) note(4, "size", to_string(a.size), to_string(b.size));
        if (a.links != b.links) note(5, "links", to_string(a.links), to_string(b.links));
        // Inodes and times are compared only if both listings have them; otherwise the unread
        // fields of one would show up as changes.
        if (before.inodes && after.inodes && a.inode != b.inode) {
            note(6, "inode", to_string(a.inode), to_string(b.inode));
        }
        if (before.times && after.times) {
            if (a.atime != b.atime) note(7, "access time", timeText(a.atime), timeText(b.atime));
            if (a.mtime != b.mtime) note(8, "modification time", timeText(a.mtime), timeText(b.mtime));
            if (a.ctime != b.ctime) note(9, "change time", timeText(a.ctime), timeText(b.ctime));
        }
        // hasTarget is compared as well, since a link with an empty target and an entry without
        // one hold the same string.
        if (a.hasTarget != b.hasTarget || a.target != b.target) {
            note(10, "link target", a.hasTarget ? a.target : std::string(),
                 b.hasTarget ? b.target : std::string());
        }
        for (TextChange& change : found) {
            change.code = code;
            changes.push_back(std::move(change));
        }
    }
}

}  // namespace qelreport
