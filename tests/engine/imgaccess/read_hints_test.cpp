// Read hints: what a partition access tells the image it will read next,
// against what it then reads. A walk of a FAT volume (mkfs.fat and mcopy,
// free blocks unstored) and of an NTFS volume (mkntfs and ntfscp) is
// watched through the access: every hint must be the stretches of file data
// read after it, in order; reads out of folder order hint their own file
// alone. The decisions themselves are checked over a folder of made-up
// files.
#include "engine/imgaccess/image_access.h"
#include "engine/imgaccess/part_access.h"
#include "engine/imgaccess/read_hints.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/support/mtools_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace kw::imgaccess;
using namespace kw::imgaccess::test;

namespace {

// Hints, file-data reads and the opens of files in the order they happened
// (an open: no hint, no stretch).
class Recorder final : public STREAM_WATCH {
public:
    struct Event {
        bool hint;
        STRETCHES spans;
    };
    std::vector<Event> events;
    void Opening() { events.push_back({false, {}}); }
    void Hinted(const STRETCHES& hint) override { events.push_back({true, hint}); }
    void DataRead(uint64_t offset, uint64_t length) override {
        events.push_back({false, {{offset, length}}});
    }
};

uint64_t BytesOf(const STRETCHES& list) {
    uint64_t n = 0;
    for (const KW_STREAM_SPAN& s : list)
        n += s.length;
    return n;
}

// Whether the bytes of `prefix`, in order, are the first bytes of `list`.
bool StartsWith(const STRETCHES& list, const STRETCHES& prefix) {
    size_t i = 0;
    uint64_t into = 0;
    for (const KW_STREAM_SPAN& p : prefix) {
        for (uint64_t at = p.offset, left = p.length; left > 0;) {
            if (i == list.size() || list[i].offset + into != at)
                return false;
            const uint64_t n = std::min(left, list[i].length - into);
            at += n;
            left -= n;
            into += n;
            if (into == list[i].length)
                ++i, into = 0;
        }
    }
    return true;
}

// The file-data reads from event `from` on, joined.
STRETCHES ReadsFrom(const std::vector<Recorder::Event>& events, size_t from) {
    STRETCHES reads;
    for (size_t i = from; i < events.size(); ++i)
        if (!events[i].hint && !events[i].spans.empty())
            AddStretch(&reads, events[i].spans[0].offset, events[i].spans[0].length);
    return reads;
}

// Every hint is what is read after it, in order (small files opened alone are
// read unhinted).
void ExpectHintsMatchReads(const Recorder& r) {
    ASSERT_FALSE(r.events.empty());
    for (size_t i = 0; i < r.events.size(); ++i) {
        if (!r.events[i].hint)
            continue;
        const STRETCHES& hint = r.events[i].spans;
        EXPECT_TRUE(StartsWith(ReadsFrom(r.events, i + 1), hint)) << "hint " << i;
    }
}

// The share of the file data read that the hint standing when its file was
// opened named: what the image could open ahead of the reader.
double AheadShare(const Recorder& r) {
    const STRETCHES *standing = nullptr, *atOpen = nullptr;
    uint64_t covered = 0, read = 0;
    for (const Recorder::Event& e : r.events) {
        if (e.hint)
            standing = &e.spans;
        else if (e.spans.empty())
            atOpen = standing;
        if (e.hint || e.spans.empty())
            continue;
        const uint64_t from = e.spans[0].offset, to = from + e.spans[0].length;
        read += to - from;
        for (size_t i = 0; atOpen != nullptr && i < atOpen->size(); ++i) {
            const uint64_t a = std::max(from, (*atOpen)[i].offset);
            const uint64_t b = std::min(to, (*atOpen)[i].offset + (*atOpen)[i].length);
            covered += b > a ? b - a : 0;
        }
    }
    return read != 0 ? double(covered) / double(read) : 0;
}

uint64_t HintedBytes(const Recorder& r) {
    uint64_t n = 0;
    for (const Recorder::Event& e : r.events)
        n += e.hint ? BytesOf(e.spans) : 0;
    return n;
}

std::vector<uint8_t> FileBytes(uint32_t n) {
    std::vector<uint8_t> bytes = kwv::test::MixedBytes(300 + 7717 * size_t(n % 9), n + 11);
    for (uint8_t& b : bytes)
        b = b == 0 ? 1 : b; // no block of a file may look unused
    return bytes;
}

using Files = FILE_BYTES; // path in the partition -> bytes

// The files of the partition in listing order, walking into each folder
// where the listing meets it (as a tree walk after listing everything).
void ListTree(IMGACCESS* image, const std::string& path, const Files& known,
              std::vector<std::string>* files) {
    char name[260];
    uint32_t attributes = 0;
    std::vector<std::pair<std::string, bool>> entries;
    IMGACCESS_ITERATOR* it = image->FindFirst(("\\Partition0" + path).c_str(), name, sizeof name,
                                              &attributes, nullptr, nullptr);
    for (bool more = it != nullptr; more;
         more = it->Next(name, sizeof name, &attributes, nullptr, nullptr)) {
        if (std::string(name) != "." && std::string(name) != "..")
            entries.emplace_back(path + "\\" + name, (attributes & IMGACCESS_ATTR_DIRECTORY) != 0);
    }
    if (it != nullptr)
        it->Release();
    for (const auto& [child, folder] : entries) {
        if (folder)
            ListTree(image, child, known, files);
        else if (known.count(child) != 0) // not the system files of NTFS
            files->push_back(child);
    }
}

struct Walked {
    Recorder recorder;
    READ_COUNTS counts;
};

// Opens the image, lists the whole tree, then reads the files in `order`
// (tree order when empty), checking their bytes.
Walked Walk(const std::string& path, const Files& files, std::vector<std::string> order) {
    Walked w;
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    EXPECT_NE(image, nullptr) << code;
    if (image == nullptr)
        return w;
    std::vector<std::string> tree;
    ListTree(image, "", files, &tree);
    EXPECT_EQ(tree.size(), files.size());
    auto* access = static_cast<KWI_ACCESS*>(static_cast<IMAGE_ACCESS*>(image)->Access(0));
    access->Watch(&w.recorder);
    for (const std::string& file : order.empty() ? tree : order) {
        w.recorder.Opening();
        EXPECT_EQ(ReadWhole(image, "\\Partition0" + file), files.at(file)) << file;
    }
    access->Watch(nullptr);
    w.counts = access->Counts();
    image->Release();
    return w;
}

// Root files, three folders of five files, and a folder inside the first
// after its files; the second also holds, after its small files, a file
// large enough to be hinted alone. Each folder's entries and clusters come
// in the order the files are made here.
Partition FatTree(const TempFolder& folder, Files* files) {
    const std::string tree = folder.File("tree");
    // folder -> its files, each with its bytes, in order
    std::map<std::string, std::vector<std::pair<std::string, std::vector<uint8_t>>>> made;
    uint32_t n = 0;
    for (const char* sub : {"", "Alpha", "Beta", "Gamma", "Alpha/Inner"})
        for (int i = 0; i < (*sub == '\0' ? 2 : 5); ++i, ++n)
            made[sub].emplace_back("file " + std::to_string(n) + ".bin", FileBytes(n));
    std::vector<uint8_t> big = kwv::test::MixedBytes(1200000, 5);
    std::replace(big.begin(), big.end(), uint8_t{0}, uint8_t{1});
    made["Beta"].emplace_back("big.bin", big);
    std::vector<std::string> entries;
    for (const std::string sub : {"", "Alpha", "Alpha/Inner", "Beta", "Gamma"}) {
        std::filesystem::create_directories(tree + "/" + sub);
        for (const auto& [name, bytes] : made[sub]) {
            const std::string at = sub.empty() ? name : sub + "/" + name;
            kwv::test::PutFileBytes(tree + "/" + at, bytes);
            entries.push_back(at);
            std::string inside = "\\" + at;
            std::replace(inside.begin(), inside.end(), '/', '\\');
            (*files)[inside] = bytes;
        }
    }
    const std::string raw = folder.File("fat.raw");
    EXPECT_EQ(kw::partstore::test::Run("mkfs.fat -C -F 16 -s 2 " + raw + " 8192 >/dev/null"), 0);
    EXPECT_TRUE(kwtest::MtoolsFill(raw, tree, entries));
    return FatPartitionOf(raw, 16, false);
}

Partition NtfsRoot(const TempFolder& folder, Files* files) {
    const std::string raw = folder.File("ntfs.raw");
    std::string script = "truncate -s 16M " + raw + " && mkntfs -F -Q -q -c 4096 " + raw;
    for (uint32_t n = 0; n < 14; ++n) {
        const std::string name = "file" + std::to_string(n) + ".bin";
        kwv::test::PutFileBytes(folder.File(name), FileBytes(n));
        script += " && ntfscp -q " + raw + " " + folder.File(name) + " " + name;
        (*files)["\\" + name] = FileBytes(n);
    }
    EXPECT_EQ(kw::partstore::test::Run("(" + script + ") >/dev/null 2>&1"), 0);
    Partition part = FatPartitionOf(raw, 32, true);
    part.fsKind = 4;
    part.partitionType = 0x07;
    return part;
}

} // namespace

TEST(ReadHints, TreeWalkIsHintedExactlyAsItIsRead) {
    struct Case {
        const char* name;
        Partition (*make)(const TempFolder&, Files*);
        uint32_t folders;
    };
    for (const Case& c : {Case{"FAT16", FatTree, 5}, Case{"NTFS", NtfsRoot, 1}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        Files files;
        const Partition part = c.make(folder, &files);
        const std::string path = folder.File("volume.kwi");
        ASSERT_EQ(WriteImage(path, {&part}, ImageOptions()), 0);
        const Walked w = Walk(path, files, {});
        ExpectHintsMatchReads(w.recorder);
        // Hints held the files after the one opened, so that some opens sent
        // none, and named what was read before its file was opened, all but
        // the first two files of each folder (a folder is listed at its
        // second open): nine tenths of the FAT tree's bytes, big.bin's two
        // thirds among them (hinted alone at its own open, it would count for
        // nothing); no file was looked up twice.
        EXPECT_LT(w.counts.hints, files.size());
        EXPECT_GT(AheadShare(w.recorder), 0.8);
        EXPECT_LE(w.counts.hintLookups, files.size());
        EXPECT_LE(w.counts.hintListings, 2 * c.folders);
    }
}

// A folder whose index lies in many stretches is hinted as it is listed,
// before any file is opened: the stretches of its index; a small NTFS
// folder's listing sends none. A FAT folder's listing hints the clusters of
// the folders in it, ahead of those hinted before and not yet listed: in the
// FAT tree, the root's (Alpha, Beta, Gamma) and Alpha's (Inner, then Beta
// and Gamma), one cluster each.
TEST(ReadHints, ListingALargeNtfsFolderHintsItsIndex) {
    TempFolder folder;
    const std::string raw = folder.File("ntfs.raw");
    std::string script = "truncate -s 16M " + raw + " && mkntfs -F -Q -q -c 4096 " + raw;
    kwv::test::PutFileBytes(folder.File("one"), FileBytes(1));
    const std::string stem(120, 'n'); // long names: a few entries to an index buffer
    const uint32_t kFiles = 100;
    for (uint32_t n = 0; n < kFiles; ++n)
        script +=
            " && ntfscp -q " + raw + " " + folder.File("one") + " " + stem + std::to_string(n);
    ASSERT_EQ(kw::partstore::test::Run("(" + script + ") >/dev/null 2>&1"), 0);
    Partition part = FatPartitionOf(raw, 32, true);
    part.fsKind = 4;
    part.partitionType = 0x07;
    Files small;
    const Partition smallParts[] = {part, FatTree(folder, &small), NtfsRoot(folder, &small)};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string path = folder.File("v" + std::to_string(i) + ".kwi");
        ASSERT_EQ(WriteImage(path, {&smallParts[i]}, ImageOptions()), 0);
        uint32_t code = 0;
        IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
        ASSERT_NE(image, nullptr) << code;
        auto* access = static_cast<KWI_ACCESS*>(static_cast<IMAGE_ACCESS*>(image)->Access(0));
        Recorder recorder;
        access->Watch(&recorder);
        std::vector<std::string> tree;
        ListTree(image, "", {}, &tree);
        access->Watch(nullptr);
        if (i == 0) {
            ASSERT_EQ(recorder.events.size(), 1u);
            EXPECT_TRUE(recorder.events[0].hint);
            EXPECT_GE(BytesOf(recorder.events[0].spans), 32u << 10);
        } else if (i == 1) {
            ASSERT_EQ(recorder.events.size(), 2u);
            EXPECT_EQ(BytesOf(recorder.events[0].spans), 3 * 1024u);
            EXPECT_EQ(BytesOf(recorder.events[1].spans), 3 * 1024u);
            // Beta and Gamma close both hints, in the same places.
            EXPECT_EQ(recorder.events[1].spans.back().offset,
                      recorder.events[0].spans.back().offset);
        } else {
            EXPECT_TRUE(recorder.events.empty());
        }
        EXPECT_EQ(access->Counts().hints, recorder.events.size());
        image->Release();
    }
}

// File k of every folder in turn: no open follows another in its folder, so
// nothing is listed, and the one large file is hinted alone.
TEST(ReadHints, AcrossFoldersHintsOnlyALargeFileAlone) {
    TempFolder folder;
    Files all;
    const Partition part = FatTree(folder, &all);
    const std::string path = folder.File("volume.kwi");
    ASSERT_EQ(WriteImage(path, {&part}, ImageOptions()), 0);
    Files files; // the three folders
    for (const auto& [file, bytes] : all) {
        const std::string parent = file.substr(0, file.rfind('\\'));
        if (parent == "\\Alpha" || parent == "\\Beta" || parent == "\\Gamma")
            files[file] = bytes;
    }
    const std::vector<std::string> order = AcrossFolders(files);
    const Walked w = Walk(path, all, order);
    ExpectHintsMatchReads(w.recorder);
    // The listings of the root and of Alpha hint the folders in them; then the
    // large file's hint, and the empty one that drops it at the next open.
    EXPECT_GE(w.counts.hints, 2u + 1u);
    EXPECT_LE(w.counts.hints, 2u + 2u);
    EXPECT_GE(HintedBytes(w.recorder), all.at("\\Beta\\big.bin").size());
    EXPECT_EQ(w.counts.hintListings, 0u);
}

namespace {

// Folders of made-up files, each file's data one stretch of its own; hints
// come back as the names of the files they hold ("name:bytes" when cut).
class FakeFolders final : public HINT_SOURCE {
public:
    // entries: "name" (1000 bytes), "name=bytes", "name/" (a folder).
    void Add(const std::string& folder, const std::vector<std::string>& entries) {
        for (const std::string& e : entries) {
            const size_t eq = e.find('=');
            FOLDER_ENTRY entry{e.substr(0, eq), eq == e.npos ? 1000 : std::stoull(e.substr(eq + 1)),
                               e.back() == '/'};
            if (entry.folder)
                entry.name.pop_back();
            const std::string path = folder + "\\" + entry.name;
            const KW_STREAM_SPAN span{0x100000 * (files_.size() + 1), entry.size};
            files_[path] = span;
            names_[span.offset] = entry.name;
            folders_[folder].push_back(entry);
        }
    }
    bool ListFolder(const std::string& folder, std::vector<FOLDER_ENTRY>* entries) override {
        ++listings;
        const auto found = folders_.find(folder);
        if (found != folders_.end())
            *entries = found->second;
        return found != folders_.end();
    }
    void AddFileStretches(const std::string& path, uint64_t size, STRETCHES* out) override {
        ++lookups;
        const auto found = files_.find(path);
        if (found != files_.end())
            AddStretch(out, found->second.offset, std::min(size, found->second.length));
    }
    void SendHint(const STRETCHES& hint) override {
        std::string text;
        for (const KW_STREAM_SPAN& s : hint) {
            const std::string& name = names_.at(s.offset);
            text += (text.empty() ? "" : " ") + name;
            if (s.length != files_.at(Folder(name) + "\\" + name).length)
                text += ":" + std::to_string(s.length);
        }
        hints.push_back(text);
    }
    uint64_t SizeOf(const std::string& path) const { return files_.at(path).length; }

    std::vector<std::string> hints;
    uint32_t listings = 0, lookups = 0;

private:
    std::string Folder(const std::string& name) const {
        for (const auto& [folder, entries] : folders_)
            for (const FOLDER_ENTRY& e : entries)
                if (e.name == name)
                    return folder;
        return "";
    }
    std::map<std::string, KW_STREAM_SPAN> files_; // path -> its data
    std::map<uint64_t, std::string> names_;
    std::map<std::string, std::vector<FOLDER_ENTRY>> folders_;
};

} // namespace

// The decisions over a window of 3,000 bytes (and, mostly, no file cap).
TEST(ReadHints, WhatEachOpenHints) {
    const std::vector<std::string> eight = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
    struct Case {
        const char* name;
        std::vector<std::string> f, g; // the entries of \F and \G
        std::vector<std::string> opens;
        std::vector<std::string> hints;
        uint32_t listings, lookups;
        uint32_t files = 100; // files ahead at most
        uint64_t alone = 0;   // the least bytes of a file hinted alone
    };
    const Case cases[] = {
        {"in order: a hint stands while a quarter of the window is still ahead",
         eight,
         {},
         {"\\F\\f0", "\\F\\f1", "\\F\\f2", "\\F\\f3", "\\F\\f4"},
         {"f0", "f1 f2 f3 f4", "f4 f5 f6 f7"},
         1,
         8},
        {"a hint that reaches the end of the folder stands to the end",
         {"f0", "f1", "f2", "f3"},
         {},
         {"\\F\\f0", "\\F\\f1", "\\F\\f2", "\\F\\f3"},
         {"f0", "f1 f2 f3"},
         1,
         4},
        {"a miss hints its own file, the next in order hints ahead again",
         eight,
         {},
         {"\\F\\f0", "\\F\\f1", "\\F\\f5", "\\F\\f6", "\\F\\f2"},
         {"f0", "f1 f2 f3 f4", "f5", "f6 f7", "f2"},
         1,
         9},
        {"the files ahead stop at a folder",
         {"a", "b", "Sub/", "c"},
         {},
         {"\\F\\a", "\\F\\b", "\\F\\c"},
         {"a", "b", "c"},
         1,
         3},
        {"across folders nothing is listed",
         {"f0", "f1"},
         {"g0", "g1"},
         {"\\F\\f0", "\\G\\g0", "\\F\\f1", "\\G\\g1"},
         {"f0", "g0", "f1", "g1"},
         0,
         4},
        {"a file past the window is cut, nothing after it",
         {"f0", "big=10000", "f2"},
         {},
         {"\\F\\f0", "\\F\\big"},
         {"f0", "big:3000"},
         1,
         2},
        {"small files: at most the files allowed, a hint stands while a quarter are ahead",
         {"a=10", "b=10", "c=10", "d=10", "e=10", "f=10", "g=10", "h=10"},
         {},
         {"\\F\\a", "\\F\\b", "\\F\\c", "\\F\\d", "\\F\\e", "\\F\\f"},
         {"a", "b c d e f", "f g h"},
         1,
         8,
         4},
        {"a small file is not hinted alone, but drops a standing hint",
         {"f0", "big=5000", "f2"},
         {"g0"},
         {"\\F\\f0", "\\F\\big", "\\G\\g0", "\\F\\f2"},
         {"big:3000", ""},
         1,
         1,
         100,
         2000},
        {"files ahead too small to gain from a hint are not looked up, until a larger one "
         "follows",
         {"a=10", "b=10", "c=10", "d=10", "big=5000"},
         {},
         {"\\F\\a", "\\F\\b", "\\F\\c", "\\F\\d", "\\F\\big"},
         {"d big:3000", "big:3000"},
         1,
         2,
         4,
         1500},
        {"a walk through a folder to its end goes on from the first file of the next",
         {"f0", "f1", "f2"},
         {"Sub/", "g0", "g1", "g2"},
         {"\\F\\f0", "\\F\\f1", "\\F\\f2", "\\G\\g0", "\\G\\g1", "\\G\\g2"},
         {"f0", "f1 f2", "g0 g1 g2"},
         2,
         6},
        {"a folder left before its end: the next is listed at its second open",
         {"f0", "f1", "f2"},
         {"g0", "g1"},
         {"\\F\\f0", "\\F\\f1", "\\G\\g0", "\\G\\g1"},
         {"f0", "f1 f2", "g0", "g1"},
         2,
         5},
        {"the next folder not entered at its first file: its own file alone",
         {"f0", "f1"},
         {"g0", "g1", "g2"},
         {"\\F\\f0", "\\F\\f1", "\\G\\g1", "\\G\\g2"},
         {"f0", "f1", "g1", "g2"},
         2,
         4},
        {"a file of no data drops a standing hint once",
         {"f0"},
         {"e1=0", "e2=0"},
         {"\\F\\f0", "\\G\\e1", "\\G\\e2"},
         {"f0", ""},
         1,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFolders folders;
        folders.Add("\\F", c.f);
        folders.Add("\\G", c.g);
        READ_HINTS hints(3000, c.files, c.alone);
        for (const std::string& open : c.opens)
            hints.Opened(folders, open, folders.SizeOf(open));
        EXPECT_EQ(folders.hints, c.hints);
        EXPECT_EQ(folders.listings, c.listings);
        EXPECT_EQ(folders.lookups, c.lookups);
    }
}
