// Read hints: telling the image which stretches of a part's data stream a
// reader of files will read next, so that it can decode them on other cores
// before they are asked for.
//
// When a file is opened, its own stretches are hinted, if it is large enough
// for the image to open its later chunks while the reader takes the first
// ones (a smaller file gains nothing, and every hint replaces what the image
// was opening for the last one). When the reader goes
// through a folder in listing order (the file opened is the entry after the
// one opened before in that folder), the stretches of the files after it in
// the listing follow, up to a window of file data and a number of files, and
// never past a folder entry (a tree walk goes into that folder first). A
// hint stands while it holds the files up to the end of the folder (or the
// folder entry), or a quarter of what it holds ahead is still ahead: each
// new hint makes the image drop what it was opening for the last one. A folder is listed only
// when two opens in a row fall in it; an open that was not the predicted
// one hints its own file alone, until the order is met again, and so does
// one whose next files (a quarter of the files a hint holds, by the
// listing's sizes) hold less than a file hinted alone: their look-ups would
// cost more than the hint gains.
#pragma once

#include "kwvaults.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::imgaccess {

// Stretches of a data stream, in the order they are read.
using STRETCHES = std::vector<KW_STREAM_SPAN>;

// Appends a stretch, joined to the last one when it follows it directly.
void AddStretch(STRETCHES* list, uint64_t offset, uint64_t length);

// One entry of a folder listing as the hints see it.
struct FOLDER_ENTRY {
    std::string name;
    uint64_t size = 0;
    bool folder = false;
};

// What the hints ask of a partition: its listings, where its files lie, and
// the store the hints go to.
class HINT_SOURCE {
public:
    // The entries of folder (inside the partition, "\\" for the root) in
    // listing order, without "." and ".."; false when it cannot be listed.
    virtual bool ListFolder(const std::string& folder, std::vector<FOLDER_ENTRY>* entries) = 0;
    // Appends the stream stretches of the first `size` bytes of the file's
    // data in file order; nothing when they cannot be found.
    virtual void AddFileStretches(const std::string& path, uint64_t size, STRETCHES* out) = 0;
    virtual void SendHint(const STRETCHES& hint) = 0;

protected:
    ~HINT_SOURCE() = default;
};

// The hint state of one partition: the folder the reader is in, its
// listing once the reader stays in it, and the files after the last one
// opened whose stretches are known.
class READ_HINTS {
public:
    // At most `window` bytes of file data and `files` files are hinted past
    // the file opened; a file is hinted alone when it holds `alone` bytes or
    // more.
    READ_HINTS(uint64_t window, uint32_t files, uint64_t alone)
        : window_(window), files_(files), alone_(alone) {}

    // The file at path (inside the partition), `size` bytes long, was
    // opened for reading.
    void Opened(HINT_SOURCE& source, const std::string& path, uint64_t size);
    // The last hint held files after the one opened that are still to come:
    // the image reads ahead along it, and reading on past a file (towards
    // the file stored after it, not the one read next) would cross it.
    bool HoldsFilesAhead() const { return hintedFiles_ > 0; }
    // The last hint sent holds something: the image opens along it.
    bool Standing() const { return standing_; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct AHEAD {
        uint32_t index;
        STRETCHES stretches;
        uint64_t bytes;
    };

    void EnterFolder(const std::string& folder, const std::string& name);
    // Nothing hinted ahead stands.
    void DropAhead();
    void ListOnce(HINT_SOURCE& source);
    uint32_t IndexOf(const std::string& name) const;
    uint32_t FirstFile() const;
    uint32_t NextFile(uint32_t index) const;
    // Whether the files after `index` are too small to be hinted ahead.
    bool Barren(uint32_t index) const;
    // Files after `index` up to the window, stopping at a folder entry.
    void FillAhead(HINT_SOURCE& source, const std::string& folder, uint32_t index);
    // A hint of the file opened alone (after a miss or in a new folder), or
    // none when it is small (an empty one when a hint stands).
    void SendOwn(HINT_SOURCE& source, const std::string& path, uint64_t size);
    // The file opened, then the files ahead up to the window.
    void SendWithAhead(HINT_SOURCE& source, const std::string& folder, uint32_t index,
                       const STRETCHES& own);
    void Send(HINT_SOURCE& source, const STRETCHES& hint);

    const uint64_t window_;
    const uint32_t files_;
    const uint64_t alone_;
    std::string folder_;
    std::string lastName_; // the last file opened in folder_
    bool listed_ = false;  // entries_ holds folder_'s listing
    std::vector<FOLDER_ENTRY> entries_;
    std::unordered_map<std::string, uint32_t> indexOf_;
    uint32_t last_ = kNone; // index of lastName_ in entries_
    std::deque<AHEAD> ahead_;
    uint64_t aheadBytes_ = 0;
    uint64_t hintedAhead_ = 0; // bytes hinted past the file opened, not yet opened
    uint32_t hintedFiles_ = 0; // and their files
    bool hintedToEnd_ = false; // the files hinted reach the end of the run of files
    bool standing_ = false;    // the last hint sent was not empty
    bool walkedToEnd_ = false; // the last file opened, in order, ended its run of files
};

} // namespace kw::imgaccess
