#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Records.h"

namespace corvantile {

class BusinessStore;

namespace messages {
// A marked block that cannot be read back exactly as the archive wrote it.
inline constexpr const char* kBlockDamaged = "归档块已损坏或被手动改动，未读取";
}

// One archived event as the archive wrote it into a development log (or a
// yearly volume of it): the fields of the event, unescaped, exactly as the
// proposal held them.
struct ArchivedEntry {
    std::string entry;      // noteId-proposalId-position
    std::string recordedAt; // the note's `CreatedAt`
    std::string noteId;
    std::string proposalId;
    std::string summary;
    std::string source;
    std::string eventDate; // "" when the event had none
    std::string project;
    std::string contact;
    std::vector<std::string> facts;
    std::vector<std::string> judgments;
    std::vector<std::string> teamOpinions;
    std::vector<std::string> openQuestions;
    std::string nextAction;
    std::string owner;
    std::string dueDate;
    std::string file; // relative path it was read from
    // The date the timeline sorts by: the event date, else the day recorded.
    std::string day() const;
};

// A block between our markers that does not read back as the archive wrote
// it: reported with where it is, never guessed at.
struct DamagedBlock {
    std::string file;
    std::size_t line = 0; // 1-based line of its start marker
    std::string entry;    // as the start marker names it; may be empty
    // "归档块已损坏或被手动改动，未读取：<file> 第<line>行"
    std::string message() const;
};

struct ArchiveBlocks {
    std::vector<ArchivedEntry> entries; // in file order (newest first as archived)
    std::vector<DamagedBlock> damaged;
};

// Reads the marked blocks of a decoded development log. Text outside the
// blocks is the user's own and ignored. A block is taken only when the event
// read from it renders back (BusinessStore::details) to the very text in the
// file, so a hand-edited or cut block is reported rather than misread.
ArchiveBlocks readArchiveBlocks(std::string_view text, const std::string& file);

// A file of a customer that could not be read, and why (the error's text).
struct FileProblem {
    std::string file;
    std::string reason;
    // "<file>：<reason>"
    std::string message() const;
};

// One yearly volume of the development log, read only when asked for.
struct VolumeYear {
    std::string year;
    std::string file;
};

// Everything the store knows of one customer, for its page. Reading it
// never fails for one bad file: the problem is kept beside what was read.
struct CustomerStory {
    Record customer;
    std::vector<std::string> files;   // the customer files, then the volumes
    std::vector<ArchivedEntry> entries; // the log's blocks, newest day first
    std::vector<DamagedBlock> damaged;
    std::vector<FileProblem> problems;
    std::vector<Record> notes;     // notes naming the customer, not archived, newest first
    std::vector<Record> requests;  // decision requests of the customer, newest first
    std::vector<Record> reminders; // open reminders of the customer (action records)
    std::vector<VolumeYear> volumes; // newest year first
};

// The story of the customer `id`; raises only when there is no such customer
// ("客户日志、状态卡或总览未找到，请先完成建档") or a listing fails. No lock.
CustomerStory customerStory(const BusinessStore& store, const std::string& id);

// The entries of one volume file (blocks as in the log), newest day first.
// Raises the read or decoding error of the file.
ArchiveBlocks readVolume(const BusinessStore& store, const std::string& file);

// One row of the customer list.
struct CustomerSummary {
    std::string id;
    std::string name;
    std::string folder;
    // The newest archived entry's day, or the newest note's day naming the
    // customer ("yyyy-MM-dd"); empty when there is none.
    std::string lastActivity;
    int openReminders = 0;
    int overdueReminders = 0; // open with a due day before `today`
    std::string stateLine;    // first line of the state card's own text
    std::string problem;      // a file that could not be read, and why
};

// Every customer of the workspace with its summary, ordered by name. `today`
// is "yyyy-MM-dd" in the user's zone. Each customer file is read once; one
// unreadable file only fills that customer's `problem`. No lock.
std::vector<CustomerSummary> customerSummaries(const BusinessStore& store, const std::string& today);

// The first line of a state card's own text: outside the archive's blocks,
// not a heading, without a list marker; "" when there is none.
std::string stateLine(std::string_view text);

} // namespace corvantile
