#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/business/BusinessStore.h"
#include "core/workspace/NoteFolderCache.h"

namespace corvantile {

// What the refresh worker keeps between two refreshes of one workspace: the
// decoded note files (by file identity) and the customer scan the reminders
// name their customers from. One listing of the notes folder serves both the
// notes and the reminders, so each note file is read and parsed at most once
// per refresh, and only when it changed. Used by one worker at a time.
class WorkbenchCache {
public:
    explicit WorkbenchCache(std::filesystem::path root);

    const std::filesystem::path& root() const { return m_root; }

    // Lists the notes folder once for the two calls below.
    void list(const LocalStore& store);
    // A record file a listing could not read, by its path in the workspace.
    struct Unreadable {
        std::string path;
        std::exception_ptr why;
    };
    // As CustomerWorkspace::notes(), from the listing, except that a note file
    // that cannot be read or is not a valid note is left out and named in
    // unreadable() rather than hiding every other note.
    std::vector<CustomerNote> notes(const LocalStore& store);
    // The note files the last notes() left out, in listing order.
    const std::vector<Unreadable>& unreadable() const { return m_unreadable; }
    // As BusinessStore::actions(), from the listing; a note file that is not a
    // record gives no reminders (notes() names it).
    std::vector<Record> actions(const BusinessStore& business, const LocalStore& store);
    // As BusinessStore::tickets(), reading only request files that changed.
    std::vector<Record> tickets(const BusinessStore& business);

    // The customers whose files are due for a split into yearly volumes. Every
    // customer is looked at once in five minutes (a look at every customer
    // file costs about as much as a customer scan); in between only the ones
    // offered since, so a split one leaves at once and comes back when the
    // split is undone. Only changed files are read.
    std::vector<Record> volumeProposals(const BusinessStore& business);

    const NoteFolderCache& files() const { return m_files; }
    // Customer scans run since this cache was made.
    std::size_t customerScans() const { return m_customerScans; }

private:
    // The customer scan, reused while every customer the reminders name is
    // still in it with its log and state card in place.
    const std::vector<Record>& customers(
        const BusinessStore& business, const LocalStore& store, const std::vector<std::string>& wanted);

    std::filesystem::path m_root;
    NoteFolderCache m_files;
    std::optional<std::vector<NoteFolderCache::File>> m_listing;
    std::vector<Unreadable> m_unreadable;
    std::optional<std::vector<Record>> m_customers;
    RecordCache m_tickets;
    std::optional<std::vector<Record>> m_volumeScan;
    std::chrono::steady_clock::time_point m_volumeScanAt;
    std::vector<Record> m_volumeWatched;
    BusinessStore::VolumeCache m_volumeFiles;
    std::size_t m_customerScans = 0;
};

} // namespace corvantile
