// The $I30 B-tree over an index kept in memory: random inserts and deletes
// against a set, with the tree read back by the read side's decoders (names in
// order, leaves at one depth, no empty buffer, every buffer in use referenced
// once), and every cut of an operation's writes leaving each name that was
// there before findable from the root.
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_index.h"
#include "engine/ntfs/ntfs_layout.h"
#include "include/kwbytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kw::ntfs;
using kwbytes::LoadLe16;
using kwbytes::StoreLe32;

namespace {

// Builds the $FILE_NAME key for an ASCII name: the parent reference at offset 0, the name's length
// in units at 64, the namespace at 65 and one 16-bit unit per character from 66, high byte zero.
// For example, "abc" gives 66 + 2 * 3 = 72 bytes.
std::vector<uint8_t> FileNameKey(const std::string& name, uint64_t parent = 5) {
    std::vector<uint8_t> k(66 + 2 * name.size(), 0);
    kwbytes::StoreLe64(k.data(), parent);
    k[64] = static_cast<uint8_t>(name.size());
    k[65] = NAMESPACE_WIN32;
    for (size_t i = 0; i < name.size(); ++i)
        k[66 + 2 * i] = static_cast<uint8_t>(name[i]);
    return k;
}

// Little-endian UTF-16 for an ASCII name, the form Find, Delete and Order take; Ascii below turns
// it back.
std::vector<uint8_t> Utf16(const std::string& name) {
    std::vector<uint8_t> out;
    for (char c : name) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// The folders' collation: without case first, then names equal so by their
// units (names that differ in case alone are distinct).
int Order(Bytes a, Bytes b) {
    // n counts whole 16-bit units of the shorter name, so an odd trailing byte never takes part.
    size_t n = std::min(a.size(), b.size()) / 2;
    for (size_t i = 0; i < n; ++i) {
        int x = std::toupper(LoadLe16(a, 2 * i)), y = std::toupper(LoadLe16(b, 2 * i));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // Length decides before exact units: "ab" against "ABC" ties on "AB" upper-cased, and 4 bytes
    // against 6 puts "ab" first.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    // Only names equal without case and of one length get here; the raw units then put 'A' (65)
    // before 'a' (97), so "ABC" sorts before "abc".
    for (size_t i = 0; i < n; ++i) {
        int x = LoadLe16(a, 2 * i), y = LoadLe16(b, 2 * i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Keeps the low byte of each unit, which undoes Utf16 for ASCII names.
std::string Ascii(Bytes name) {
    std::string s;
    for (size_t i = 0; i + 1 < name.size(); i += 2)
        s += static_cast<char>(name[i]);
    return s;
}

// An index in memory; every write is journalled so that a test can rebuild
// the state after any number of them.
struct MemoryStore : INDEX_STORE {
    // vcn is INDEX_ROOT_VCN for a root write; only root writes carry taken and given, so a replay
    // can redo the accounting.
    struct Write {
        uint64_t vcn;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> taken, given; // root writes
    };
    // The constructor also stores this size in the root's header at offset 8, so a test that
    // changes it must store it there too.
    uint32_t bufferSize = 1024;
    uint32_t rootRoom = 600;
    std::vector<uint8_t> root;
    std::map<uint64_t, std::vector<uint8_t>> buffers;
    // AllocateBuffer puts a buffer in pending; only a root write that lists it in taken moves it
    // into inUse.
    std::set<uint64_t> inUse, pending;
    std::vector<Write> journal;
    // -1 never fails, 0 fails the next allocation, and n > 0 lets n more succeed first.
    int failAllocationAfter = -1;

    // An empty NTFS INDEX_ROOT of 48 bytes: the index header at 16 puts its first entry 16 bytes
    // further on, at 32, with 32 bytes used and allocated. That entry is a lone 16-byte end entry
    // marked ENTRY_LAST.
    MemoryStore() {
        root.assign(48, 0);
        StoreLe32(root.data(), ATTR_FILE_NAME);
        StoreLe32(root.data() + 4, 1);
        StoreLe32(root.data() + 8, bufferSize);
        StoreLe32(root.data() + 16, 16);
        StoreLe32(root.data() + 20, 32);
        StoreLe32(root.data() + 24, 32);
        root[32 + 8] = 16;
        root[32 + 12] = ENTRY_LAST;
    }
    uint32_t BufferSize() const override { return bufferSize; }
    kwRet ReadRoot(std::vector<uint8_t>* v) override {
        *v = root;
        return KW_OK;
    }
    uint32_t RootRoom(bool) override { return rootRoom; }
    kwRet WriteRoot(const std::vector<uint8_t>& v, const std::vector<uint64_t>& taken,
                    const std::vector<uint64_t>& given) override {
        // The size check comes before any change, so a refused root leaves the store as it was.
        if (v.size() > rootRoom)
            return ERR_INDEX_NO_ROOM;
        root = v;
        // A buffer may be taken only once and only after it was allocated, and given back only
        // while in use.
        for (uint64_t t : taken)
            EXPECT_TRUE(pending.count(t) && inUse.insert(t).second) << "taken twice";
        for (uint64_t g : given)
            EXPECT_EQ(inUse.erase(g), 1u) << "given back but not in use";
        // Allocations this root write did not take are forgotten, so the next allocation may hand
        // out their vcns again.
        pending.clear();
        journal.push_back({INDEX_ROOT_VCN, v, taken, given});
        return KW_OK;
    }
    // A vcn never written reads as a bad signature.
    kwRet ReadBuffer(uint64_t vcn, std::vector<uint8_t>* b) override {
        auto it = buffers.find(vcn);
        if (it == buffers.end())
            return ERR_INDEX_SIGNATURE;
        *b = it->second;
        return KW_OK;
    }
    kwRet WriteBuffer(uint64_t vcn, const std::vector<uint8_t>& b) override {
        // Enforces that the tree writes only fresh buffers and never overwrites one the live tree
        // still uses.
        EXPECT_TRUE(pending.count(vcn) && !inUse.count(vcn)) << "a buffer in use written over";
        buffers[vcn] = b;
        journal.push_back({vcn, b, {}, {}});
        return KW_OK;
    }
    kwRet AllocateBuffer(uint64_t* vcn) override {
        // A refused allocation returns 1551 and marks nothing pending.
        if (failAllocationAfter == 0)
            return 1551;
        if (failAllocationAfter > 0)
            --failAllocationAfter;
        uint64_t v = 0;
        // Steps by buffer size in 512-byte units, so 1024-byte buffers get vcns 0, 2, 4 and
        // 512-byte buffers 0, 1, 2.
        while (inUse.count(v) || pending.count(v))
            v += bufferSize / 512;
        pending.insert(v);
        *vcn = v;
        return KW_OK;
    }
    kwRet Flush() override { return KW_OK; }
};

// What the read side sees in a stored index.
struct TreeView {
    std::vector<std::string> names; // in tree order
    std::set<uint64_t> referenced;
    std::set<int> leafDepths;
    bool emptyBuffer = false;
    kwRet rc = KW_OK;
};

// Walks a node's entries in order, descending into each entry's child before recording that
// entry's key, so names come out in tree order. The end entry has no key but may still point to a
// child.
void WalkNode(const MemoryStore& s, Bytes entries, int depth, TreeView* v) {
    // A recursion cap; the referenced set separately catches a vcn reached twice.
    if (depth > 40) {
        v->rc = ERR_INDEX_ENTRY;
        return;
    }
    EntryWalk walk(entries);
    IndexEntry e;
    kwRet rc;
    bool leaf = true;
    int count = 0;
    while (v->rc == KW_OK && (rc = walk.Next(&e)) == KW_OK) {
        if (e.flags & ENTRY_SUBNODE) {
            leaf = false;
            // A child vcn must be new to the walk and present in the store.
            if (!v->referenced.insert(e.subNodeVcn).second || !s.buffers.count(e.subNodeVcn)) {
                v->rc = ERR_INDEX_ENTRY;
                return;
            }
            std::vector<uint8_t> b = s.buffers.at(e.subNodeVcn);
            uint64_t vcn = 0;
            IndexNode node;
            v->rc = DecodeIndexBuffer(b, &vcn, &node);
            // The buffer must carry its own vcn.
            if (v->rc == KW_OK && vcn != e.subNodeVcn)
                v->rc = ERR_INDEX_ENTRY;
            if (v->rc == KW_OK)
                WalkNode(s, node.entries, depth + 1, v);
        }
        if (!e.key.empty()) {
            FileName f;
            v->rc = DecodeFileName(e.key, &f);
            v->names.push_back(Ascii(f.name));
            ++count;
        }
    }
    // A node with no child entries is a leaf; all leaves must share one depth.
    if (leaf)
        v->leafDepths.insert(depth);
    // A buffer below the root with no keyed entry counts as empty.
    if (depth > 0 && count == 0)
        v->emptyBuffer = true;
}

TreeView View(const MemoryStore& s) {
    TreeView v;
    uint32_t size = 0;
    IndexNode node;
    v.rc = DecodeIndexRoot(s.root, &size, &node);
    if (v.rc == KW_OK)
        WalkNode(s, node.entries, 0, &v);
    return v;
}

// The names findable by a descent from the root, asked one by one.
bool Findable(MemoryStore& s, const std::string& name) {
    // A fresh tree over the store, so the search sees only the store's bytes.
    INDEX_BTREE tree(s, Order);
    IndexKey k;
    return tree.Find(Utf16(name), &k) == KW_OK && Ascii(k.Name()) == name;
}

void ExpectSound(const MemoryStore& s, const std::set<std::string>& mirror) {
    TreeView v = View(s);
    ASSERT_EQ(v.rc, KW_OK);
    std::vector<std::string> sorted(mirror.begin(), mirror.end());
    // Sorts the expected names by the folders' collation, not by std::string order, to match the
    // walk.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return Order(Utf16(a), Utf16(b)) < 0;
    });
    ASSERT_EQ(v.names, sorted);
    EXPECT_LE(v.leafDepths.size(), 1u) << "leaves at different depths";
    EXPECT_FALSE(v.emptyBuffer);
    // Every referenced buffer must be in use, and every buffer in use must be referenced.
    EXPECT_EQ(v.referenced, s.inUse) << "a buffer in use but not referenced, or the reverse";
    for (uint64_t vcn : v.referenced)
        EXPECT_TRUE(s.inUse.count(vcn)) << "the tree refers to a buffer given back";
}

std::string RandomName(std::mt19937& rng) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
    // sizeof letters - 2 leaves out the terminating NUL.
    std::uniform_int_distribution<int> length(1, 24), letter(0, sizeof letters - 2);
    std::string s(static_cast<size_t>(length(rng)), 'a');
    for (char& c : s)
        c = letters[letter(rng)];
    return s;
}

TEST(NtfsIndexTree, DuplicatesAndCaseAndPrefixes) {
    MemoryStore s;
    INDEX_BTREE tree(s, Order);
    ASSERT_EQ(tree.Insert(MakeIndexKey(40, FileNameKey("abc"))), KW_OK);
    size_t writes = s.journal.size();
    // A refused duplicate must write nothing.
    EXPECT_EQ(tree.Insert(MakeIndexKey(41, FileNameKey("abc"))), ERR_FILE_EXISTS);
    EXPECT_EQ(s.journal.size(), writes) << "a refused insert wrote";
    ASSERT_EQ(tree.Insert(MakeIndexKey(41, FileNameKey("ABC"))), KW_OK) << "case alone differs";
    ASSERT_EQ(tree.Insert(MakeIndexKey(42, FileNameKey("ab"))), KW_OK);
    ASSERT_EQ(tree.Insert(MakeIndexKey(43, FileNameKey("abcd"))), KW_OK);
    // Order puts "ab" first because it is shorter, and "ABC" before "abc" by raw units.
    EXPECT_EQ(View(s).names, (std::vector<std::string>{"ab", "ABC", "abc", "abcd"}));
    IndexKey k;
    ASSERT_EQ(tree.Find(Utf16("ABC"), &k), KW_OK);
    EXPECT_EQ(k.reference, 41u);
    ASSERT_EQ(tree.Find(Utf16("abc"), &k), KW_OK);
    EXPECT_EQ(k.reference, 40u);
    // Find matches exact units, so a name that differs in case alone is not found.
    EXPECT_EQ(tree.Find(Utf16("AbC"), &k), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(tree.Delete(Utf16("zz")), ERR_FILE_NOT_FOUND);
    // The name exists, but it belongs to record 40, not 41.
    EXPECT_EQ(tree.Delete(Utf16("abc"), 41), ERR_FILE_NOT_FOUND) << "names another record";
    ASSERT_EQ(tree.Delete(Utf16("abc"), 40), KW_OK);
    EXPECT_EQ(View(s).names, (std::vector<std::string>{"ab", "ABC", "abcd"}));
}

TEST(NtfsIndexTree, RootGrowsIntoBufferAndUpdateRewritesKey) {
    MemoryStore s;
    INDEX_BTREE tree(s, Order);
    std::set<std::string> mirror;
    for (int i = 0; i < 8; ++i) {
        std::string n = "file" + std::to_string(i);
        ASSERT_EQ(tree.Insert(MakeIndexKey(100 + i, FileNameKey(n))), KW_OK);
        mirror.insert(n);
    }
    ExpectSound(s, mirror);
    // Eight entries overflow the root's 600 bytes, and the tree expects them to move into exactly
    // one buffer.
    EXPECT_EQ(s.inUse.size(), 1u) << "the root's names moved into one buffer";
    std::vector<uint8_t> key = FileNameKey("file3");
    key[48] = 0x77; // data size
    ASSERT_EQ(tree.Update(MakeIndexKey(103, key)), KW_OK);
    IndexKey k;
    ASSERT_EQ(tree.Find(Utf16("file3"), &k), KW_OK);
    EXPECT_EQ(k.key[48], 0x77);
    // Update finds the entry by name, so an absent name is refused.
    EXPECT_EQ(tree.Update(MakeIndexKey(103, FileNameKey("nothere"))), ERR_FILE_NOT_FOUND);
}

// Thousands of random inserts and deletes on small buffers, so nodes split,
// fill from siblings and merge at several levels.
TEST(NtfsIndexTree, RandomAgainstSet) {
    // Seeding with the size makes each run repeatable.
    for (uint32_t size : {512u, 1024u}) {
        MemoryStore s;
        s.bufferSize = size;
        StoreLe32(s.root.data() + 8, size);
        INDEX_BTREE tree(s, Order);
        std::mt19937 rng(size);
        std::set<std::string> mirror;
        std::vector<std::string> names;
        size_t deepest = 0;
        for (int step = 0; step < 3000; ++step) {
            // Mostly inserts for 1900 steps, then mostly deletes, so the tree both deepens and
            // shrinks.
            bool insert = names.empty() || rng() % 100 < (step < 1900 ? 70 : 30);
            if (insert) {
                std::string n = RandomName(rng);
                // Order returns 0 only for identical units, so dup holds exactly when the name is
                // already in the mirror.
                bool dup = std::any_of(mirror.begin(), mirror.end(), [&](const std::string& m) {
                    return Order(Utf16(m), Utf16(n)) == 0;
                });
                kwRet rc = tree.Insert(MakeIndexKey(16 + step, FileNameKey(n)));
                ASSERT_EQ(rc, dup ? ERR_FILE_EXISTS : KW_OK) << n;
                if (!dup) {
                    mirror.insert(n);
                    names.push_back(n);
                }
            } else {
                size_t i = rng() % names.size();
                ASSERT_EQ(tree.Delete(Utf16(names[i])), KW_OK) << names[i];
                mirror.erase(names[i]);
                names.erase(names.begin() + static_cast<long>(i));
            }
            if (step % 50 != 0)
                continue;
            ExpectSound(s, mirror);
            TreeView v = View(s);
            // Every leaf sits at one depth, so the first depth in the set is the tree's leaf
            // depth.
            if (!v.leafDepths.empty())
                deepest = std::max<size_t>(deepest, static_cast<size_t>(*v.leafDepths.begin()));
        }
        ExpectSound(s, mirror);
        EXPECT_GE(deepest, 3u) << "the tree never grew past two levels of buffers";
        for (const std::string& n : names)
            ASSERT_EQ(tree.Delete(Utf16(n)), KW_OK);
        // Deleting every name must give back every buffer.
        ExpectSound(s, {});
        EXPECT_TRUE(s.inUse.empty());
    }
}

// Each operation cut after every one of its writes but the last: the index
// read back is the one from before, whole and in order, and each of its names
// is found by a descent from the root.
TEST(NtfsIndexTree, EveryCutLeavesTheOldIndex) {
    MemoryStore s;
    s.bufferSize = 512;
    StoreLe32(s.root.data() + 8, 512);
    INDEX_BTREE tree(s, Order);
    std::mt19937 rng(7);
    std::vector<std::string> names;
    for (int step = 0; step < 600; ++step) {
        // Snapshots the store before the operation; the journal is cleared in both copies, so the
        // replay below holds only this operation's writes.
        MemoryStore before = s;
        const std::vector<std::string> had = names;
        before.journal.clear();
        s.journal.clear();
        // At least 12 names are kept; past that, a small bias toward inserts.
        bool insert = names.size() < 12 || rng() % 100 < 52;
        std::string gone;
        if (insert) {
            std::string n = RandomName(rng);
            // A random name that already exists is refused, and the names list stays the same.
            if (tree.Insert(MakeIndexKey(16 + step, FileNameKey(n))) == KW_OK)
                names.push_back(n);
        } else {
            size_t i = rng() % names.size();
            gone = names[i];
            ASSERT_EQ(tree.Delete(Utf16(gone)), KW_OK);
            names.erase(names.begin() + static_cast<long>(i));
        }
        // Cuts run from 1 to size - 1, leaving out the whole journal; every partial replay must
        // still show the old names.
        for (size_t cut = 1; cut < s.journal.size(); ++cut) {
            MemoryStore state = before;
            for (size_t w = 0; w < cut; ++w) {
                const MemoryStore::Write& e = s.journal[w];
                // Buffer writes land directly; root writes redo WriteRoot's taken and given
                // accounting.
                if (e.vcn != INDEX_ROOT_VCN) {
                    state.buffers[e.vcn] = e.bytes;
                    continue;
                }
                state.root = e.bytes;
                state.inUse.insert(e.taken.begin(), e.taken.end());
                for (uint64_t g : e.given)
                    state.inUse.erase(g);
            }
            SCOPED_TRACE("step " + std::to_string(step) + " cut " + std::to_string(cut));
            ExpectSound(state, std::set<std::string>(had.begin(), had.end()));
            // Checks every seventh old name by a real descent from the root.
            for (size_t i = 0; i < had.size(); i += 7)
                ASSERT_TRUE(Findable(state, had[i])) << had[i];
        }
    }
}

TEST(NtfsIndexTree, NoRoomOrNoBufferWritesNothing) {
    MemoryStore s;
    s.rootRoom = 50; // not even the end entry with a node below it
    INDEX_BTREE tree(s, Order);
    // WriteRoot itself would return ERR_INDEX_NO_ROOM, so this different code shows the tree
    // refused from RootRoom before writing.
    EXPECT_EQ(tree.Insert(MakeIndexKey(20, FileNameKey("a"))), ERR_ROOT_NO_ROOM);
    EXPECT_TRUE(s.journal.empty());
    MemoryStore t;
    INDEX_BTREE tree2(t, Order);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(tree2.Insert(MakeIndexKey(20 + i, FileNameKey("n" + std::to_string(i)))), KW_OK);
    // The next allocation fails, with no buffer yet in use, so six names still fit in the root.
    t.failAllocationAfter = 0;
    t.journal.clear();
    // The seventh name needs a buffer; the failed allocation must leave no write and no buffer in
    // use.
    EXPECT_EQ(tree2.Insert(MakeIndexKey(30, FileNameKey("n9"))), 1551u);
    EXPECT_TRUE(t.journal.empty());
    EXPECT_TRUE(t.inUse.empty());
    t.failAllocationAfter = -1;
    ASSERT_EQ(tree2.Insert(MakeIndexKey(30, FileNameKey("n9"))), KW_OK);
    ExpectSound(t, {"n0", "n1", "n2", "n3", "n4", "n5", "n9"});
}

} // namespace
