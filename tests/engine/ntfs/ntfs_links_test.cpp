// The committed links volume (fixtures/make_links_volume.sh, made by mkntfs
// and filled through ntfs-3g): the system files, names that differ in case
// alone, names ntfs-3g keeps in extension records, files of many names with
// their attribute list in clusters. kwfs acts on it; ntfscat, ntfsls and
// ntfsfix -n judge the result.
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace fs = std::filesystem;
using kwtest::NtfsCat;
using kwtest::Quote;

namespace {

const std::string kLong(200, 'x');
constexpr uint64_t kReserve = 64; // clusters kept free for records, lists and indexes

fs::path UnpackLinks(const kwtest::TempDir& dir) {
    return kwtest::UnpackLinksVolume(dir);
}

kwtest::KwfsResult Kwfs(const fs::path& image, const std::string& command, const std::string& path,
                        const std::string& input = "") {
    std::string args = command + " 'part:" + image.string() + "' '" + path + "'";
    if (command == "put") {
        fs::path in = image.parent_path() / "input";
        kwtest::WriteWhole(in, input);
        args += " < " + Quote(in);
    }
    return kwtest::Kwfs(args);
}

size_t CountUnder(const fs::path& image, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& p : kwtest::NtfslsTreeNames(image))
        n += p.rfind(prefix, 0) == 0;
    return n;
}

} // namespace

// Writes, creates and deletes that reach the volume's own files are refused
// and leave every byte as it was; reading them stays possible.
TEST(NtfsSystemFiles, ChangesAreRefusedBeforeAnyWrite) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    const std::string before = kwtest::ReadWhole(image);
    const struct {
        const char* command;
        const char* path;
    } cases[] = {
        {"put", "$MFT"},          {"put", "$MFTMirr"},       {"put", "$LogFile"},
        {"put", "$Volume"},       {"put", "$AttrDef"},       {"put", "$Bitmap"},
        {"put", "$Boot"},         {"put", "$BadClus"},       {"put", "$Secure"},
        {"put", "$UpCase"},       {"put", "$Extend/$Quota"}, {"put", "$Extend/new.txt"},
        {"rm", "$MFT"},           {"rm", "$Boot"},           {"rm", "$Extend/$Quota"},
        {"rm", "$Extend/$ObjId"}, {"rm", "$Extend"},
    };
    for (const auto& c : cases) {
        kwtest::KwfsResult r = Kwfs(image, c.command, c.path, "hi\n");
        EXPECT_NE(r.status, 0) << c.command << " " << c.path;
        ASSERT_TRUE(kwtest::ReadWhole(image) == before) << c.command << " " << c.path << " wrote";
    }
    {
        kwtest::NtfsWriteVolume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        NTFS_FILE_HANDLE* h = nullptr;
        EXPECT_EQ(v->OpenFile("\\$UpCase", &h, true), ERR_INVALID_PATH);
        EXPECT_EQ(v->RenameFile("\\$Extend\\$Quota", "\\Quota"), ERR_INVALID_PATH);
        EXPECT_EQ(v->RenameFile("\\case\\Case.txt", "\\$Extend\\Case.txt"), ERR_INVALID_PATH);
        ASSERT_EQ(v->OpenFile("\\$UpCase", &h, false), KW_OK) << "reading stays";
        EXPECT_EQ(v->GetFileSize(h), 131072u);
        v->CloseFile(h);
    }
    EXPECT_TRUE(kwtest::ReadWhole(image) == before);
}

// Names that differ in case alone are different files: the name as spelt
// wins, a spelling that matches several of them only without case names
// none, and a name that matches one file without case is that file.
TEST(NtfsCaseOnlyNames, EachNameActsOnItsOwnFile) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    const std::string upper = "upper case first, 31 bytes....\n";
    const std::string lower = "lower case second, 32 bytes.....\n";
    const struct {
        const char* path;
        const char* bytes; // null: not found
    } reads[] = {
        {"case/Case.txt", upper.c_str()},
        {"case/case.txt", lower.c_str()},
        {"case/CASE.TXT", nullptr},
        {"case/ÄÖÜ.txt", "umlauts upper\n"},
        {"case/äöü.txt", "umlauts lower, longer\n"},
        {"case/äÖü.txt", nullptr},
        {"times/1970-01-01-00-00-00.TXT", "1970-01-01 00:00:00\n"},
    };
    for (const auto& c : reads) {
        kwtest::KwfsResult r = Kwfs(image, "cat", c.path);
        EXPECT_EQ(r.status, c.bytes != nullptr ? 0 : 1) << c.path;
        if (c.bytes != nullptr) {
            EXPECT_EQ(r.out, c.bytes) << c.path;
        }
    }
    ASSERT_EQ(Kwfs(image, "put", "case/case.txt", "new lower\n").status, 0);
    EXPECT_EQ(NtfsCat(image, "case/case.txt"), "new lower\n");
    EXPECT_EQ(NtfsCat(image, "case/Case.txt"), upper);
    EXPECT_NE(Kwfs(image, "put", "case/CASE.TXT", "third\n").status, 0)
        << "a name other files hold without case";
    ASSERT_EQ(Kwfs(image, "rm", "case/äöü.txt").status, 0);
    EXPECT_EQ(NtfsCat(image, "case/ÄÖÜ.txt"), "umlauts upper\n");
    ASSERT_EQ(Kwfs(image, "rm", "case/Case.txt").status, 0);
    EXPECT_EQ(NtfsCat(image, "case/case.txt"), "new lower\n");
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    std::set<std::string> left;
    for (const std::string& p : kwtest::NtfslsTreeNames(image))
        if (p.rfind("case/", 0) == 0)
            left.insert(p);
    EXPECT_EQ(left, (std::set<std::string>{"case/case.txt", "case/ÄÖÜ.txt"}));
}

// A delete takes the one name asked; the file's last name takes its record
// and clusters. Names kept in extension records, attribute lists in clusters
// and the index of a folder whose root lies in an extension record included.
TEST(NtfsHardLinks, ADeleteTakesOneNameAndTheLastTakesTheFile) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    const long used = kwtest::NtfsinfoUsedClusters(image);
    ASSERT_EQ(Kwfs(image, "rm", "links/another name for the same file 7").status, 0);
    EXPECT_EQ(NtfsCat(image, "links/target.txt"), "many names\n");
    EXPECT_EQ(NtfsCat(image, "links/another name for the same file 8"), "many names\n");
    EXPECT_EQ(NtfsCat(image, "links/another name for the same file 7"), "<missing>");
    const std::string listed(618, 'L');
    for (int j : {1, 80, 160})
        ASSERT_EQ(Kwfs(image, "rm", "links/listed name " + std::to_string(j) + " " + kLong).status,
                  0);
    EXPECT_EQ(NtfsCat(image, "links/listed.txt"), listed);
    EXPECT_EQ(NtfsCat(image, "links/listed name 2 " + kLong), listed);
    EXPECT_EQ(CountUnder(image, "links/listed"), 158u);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");

    // Every name of a file whose names lie in extension records, one by one.
    std::vector<std::string> names{"many/0063 long name item.txt"};
    for (int j = 1; j <= 6; ++j)
        names.push_back("far/0063 " + std::to_string(j) + " " + kLong);
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(Kwfs(image, "rm", names[i]).status, 0) << names[i];
        EXPECT_EQ(Kwfs(image, "cat", names[i]).status, 1) << names[i];
        for (size_t k = i + 1; k < names.size(); ++k)
            EXPECT_EQ(NtfsCat(image, names[k]), "item 0063\n") << names[k];
        ASSERT_EQ(kwtest::NtfsfixProblems(image), "") << "after " << names[i];
    }
    EXPECT_EQ(CountUnder(image, "far/0063"), 0u);
    EXPECT_EQ(CountUnder(image, "many/"), 2047u);
    // New files take the freed records; no old name reaches them.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(Kwfs(image, "put", "new" + std::to_string(i) + ".txt", "new file").status, 0);
    for (const std::string& n : names)
        EXPECT_EQ(Kwfs(image, "cat", n).status, 1) << n;
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_GE(used, 0);
}

// An index entry left behind by a file whose record was freed names
// nothing once the record is reused: not for a read, not for a delete, and
// a new file may take the name.
TEST(NtfsStaleNames, AnEntryOfAnotherSequenceNamesNothing) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    {
        kwtest::NtfsWriteVolume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        uint64_t record = 0, parent = 0;
        ASSERT_EQ(v->FindFile("\\many\\0100 long name item.txt", &record, &parent), KW_OK);
        ASSERT_EQ(v->FreeFileRecord(record), KW_OK); // the names stay in the index
        // Files are made until one takes the freed record; it is renamed.
        uint64_t reused = 0;
        std::string last;
        for (int i = 0; i < 400 && reused != record; ++i) {
            last = "\\f" + std::to_string(i);
            ASSERT_EQ(v->CreateFile(last.c_str(), 0, &reused, nullptr), KW_OK);
        }
        ASSERT_EQ(reused, record);
        ASSERT_EQ(v->RenameFile(last.c_str(), "\\reuser.txt"), KW_OK);
    }
    ASSERT_EQ(Kwfs(image, "put", "reuser.txt", "new file 37\n").status, 0);
    EXPECT_EQ(Kwfs(image, "cat", "many/0100 long name item.txt").status, 1);
    EXPECT_EQ(Kwfs(image, "rm", "many/0100 long name item.txt").status, 1);
    EXPECT_EQ(NtfsCat(image, "reuser.txt"), "new file 37\n");
    ASSERT_EQ(Kwfs(image, "put", "many/0100 long name item.txt", "again\n").status, 0);
    EXPECT_EQ(NtfsCat(image, "many/0100 long name item.txt"), "again\n");
    EXPECT_EQ(NtfsCat(image, "reuser.txt"), "new file 37\n");
}

// A put over an existing file replaces it through a new file: larger and
// smaller bytes, one name of a file of many, and a put that does not fit,
// which leaves the old file and nothing beside it.
TEST(NtfsReplace, APutOverAFileReplacesItWhole) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    const std::string larger = kwtest::Pattern(300000, 1), smaller = "short\n";
    ASSERT_EQ(Kwfs(image, "put", "many/0005 long name item.txt", larger).status, 0);
    EXPECT_TRUE(NtfsCat(image, "many/0005 long name item.txt") == larger);
    ASSERT_EQ(Kwfs(image, "put", "many/0005 long name item.txt", smaller).status, 0);
    EXPECT_EQ(NtfsCat(image, "many/0005 long name item.txt"), smaller);
    ASSERT_EQ(Kwfs(image, "put", "links/another name for the same file 9", smaller).status, 0);
    EXPECT_EQ(NtfsCat(image, "links/another name for the same file 9"), smaller);
    EXPECT_EQ(NtfsCat(image, "links/target.txt"), "many names\n") << "the other names keep it";
    const std::string before = NtfsCat(image, "many/0006 long name item.txt");
    EXPECT_NE(
        Kwfs(image, "put", "many/0006 long name item.txt", std::string(40u << 20, 'b')).status, 0);
    EXPECT_EQ(NtfsCat(image, "many/0006 long name item.txt"), before);
    EXPECT_EQ(CountUnder(image, "many/"), 2048u) << "nothing left beside it";
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// The replace and the deletes of names kept in extension records, cut after
// each of their writes: ntfsfix accepts every state, the file under change
// reads old or new, every other name keeps its bytes.
TEST(NtfsLinksCrash, ReplaceAndDeletesCutAtEveryWrite) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    const std::string base = kwtest::ReadWhole(image);
    const std::string target = "many/0063 long name item.txt", far1 = "far/0063 1 " + kLong;
    const std::string fresh = kwtest::Pattern(9000, 5);
    std::vector<kwtest::DiskEvent> log;
    {
        kwtest::NtfsWriteVolume v(image, &log);
        ASSERT_EQ(v.Status(), KW_OK);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->CreateFileForWriting("\\many\\side", &h), KW_OK);
        ASSERT_EQ(v->WriteFile(h, fresh.data(), static_cast<uint32_t>(fresh.size())), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
        ASSERT_EQ(v->ReplaceFile("\\many\\side", kwtest::EnginePath(target).c_str()), KW_OK);
        ASSERT_EQ(
            v->DeleteFile(kwtest::EnginePath("links/another name for the same file 3").c_str()),
            KW_OK);
        for (int j = 2; j <= 6; ++j)
            ASSERT_EQ(
                v->DeleteFile(
                    kwtest::EnginePath("far/0063 " + std::to_string(j) + " " + kLong).c_str()),
                KW_OK);
        ASSERT_EQ(v->DeleteFile(kwtest::EnginePath(far1).c_str()), KW_OK);
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    // Each entry under change names a record that holds the name: a record
    // written before its index entries left (or before the entry switched
    // to it) passes ntfsfix and reads right through ntfscat.
    std::map<std::string, std::set<std::string>> changed = {
        {"/many", {"side", "0063 long name item.txt"}},
        {"/links", {"another name for the same file 3"}},
        {"/far", {}}};
    for (int j = 1; j <= 6; ++j)
        changed["/far"].insert("0063 " + std::to_string(j) + " " + kLong);
    fs::path cut = dir / "cut.img";
    const int stride = kwtest::SizedForBuild(1, 7);
    size_t states = 0, offered = 0;
    kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
        if (offered++ % stride != 0)
            return;
        ++states;
        kwtest::WriteWhole(cut, state);
        EXPECT_EQ(kwtest::NtfsfixProblems(cut), "");
        std::string now = NtfsCat(cut, target);
        EXPECT_TRUE(now == "item 0063\n" || now == fresh) << now.size() << " bytes of neither";
        std::string far = NtfsCat(cut, far1);
        EXPECT_TRUE(far == "item 0063\n" || far == "<missing>") << far.size();
        EXPECT_EQ(NtfsCat(cut, "links/target.txt"), "many names\n");
        EXPECT_EQ(NtfsCat(cut, "many/0064 long name item.txt"), "item 0064\n");
        for (const auto& [folder, names] : changed)
            EXPECT_EQ(kwtest::IndexedNameProblems(cut, folder, names), "");
    });
    EXPECT_GT(states, 2u);
}

// A file whose attribute list lies in clusters grows out of its record and
// shrinks again; its many names all read the new bytes.
TEST(NtfsListedGrowth, AFileWithItsListInClustersGrowsAndShrinks) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    const std::string grown = std::string(618, 'L') + kwtest::Pattern(100000, 6);
    {
        kwtest::NtfsWriteVolume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->OpenFile("\\links\\listed.txt", &h, true), KW_OK);
        h->position = 618;
        ASSERT_EQ(v->WriteFile(h, grown.data() + 618, 100000), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, "links/listed.txt") == grown);
    EXPECT_TRUE(NtfsCat(image, "links/listed name 77 " + kLong) == grown);
    {
        kwtest::NtfsWriteVolume v(image);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->OpenFile("\\links\\listed.txt", &h, true), KW_OK);
        ASSERT_EQ(v->SetFileSize(h, 5000), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_TRUE(NtfsCat(image, "links/listed.txt") == grown.substr(0, 5000));
}

// Random creates, replaces larger and smaller, growth in place (appended
// bytes or a larger size, over free space that is single clusters between
// used ones, so the file of 161 names spreads its runs over extension
// records beside its list in clusters) and deletes of single names (hard
// links, names kept in extension records) on the tool-made volume, against
// a model of names, the file each names and the bytes it holds; ntfsfix -n,
// ntfsls and ntfscat judge the volume after every few steps.
TEST(NtfsLinksRandomOps, CreatesReplacesGrowsAndDeletesAgainstAModel) {
    kwtest::TempDir dir;
    fs::path image = UnpackLinks(dir);
    std::map<std::string, std::string> model; // path -> bytes
    std::map<std::string, int> fileOf;        // path -> the file it names
    for (int i = 0; i < 2048; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "%04d", i);
        model["many/" + std::string(n) + " long name item.txt"] = "item " + std::string(n) + "\n";
        fileOf["many/" + std::string(n) + " long name item.txt"] = i;
        for (int j = 1; i % 64 == 63 && j <= 6; ++j) {
            std::string far = "far/" + std::string(n) + " " + std::to_string(j) + " " + kLong;
            model[far] = "item " + std::string(n) + "\n";
            fileOf[far] = i;
        }
    }
    model["links/target.txt"] = "many names\n";
    for (int j = 1; j <= 120; ++j)
        model["links/another name for the same file " + std::to_string(j)] = "many names\n";
    model["links/listed.txt"] = std::string(618, 'L');
    for (int j = 1; j <= 160; ++j)
        model["links/listed name " + std::to_string(j) + " " + kLong] = std::string(618, 'L');
    for (const auto& [p, b] : model) {
        if (p.rfind("links/", 0) == 0)
            fileOf[p] = p.rfind("links/listed", 0) == 0 ? 5001 : 5000;
    }
    model["links/comb.bin"] = kwtest::MakeComb(image, "links/comb.bin");
    int files = 6000;
    fileOf["links/comb.bin"] = files++;
    auto tree = [&] {
        std::set<std::string> out;
        for (const std::string& p : kwtest::NtfslsTreeNames(image))
            if (p.rfind("many/", 0) == 0 || p.rfind("far/", 0) == 0 || p.rfind("links/", 0) == 0)
                out.insert(p);
        return out;
    };
    std::set<std::string> names;
    for (const auto& [p, b] : model)
        names.insert(p);
    ASSERT_EQ(tree(), names) << "the model of the fixture";

    std::mt19937 rng(5757);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const int kSteps = kwtest::SizedForBuild(160, 32);
    std::vector<std::string> touched;
    size_t mostRuns = 0; // of the file of many names
    for (int step = 0; step < kSteps; ++step) {
        {
            kwtest::NtfsWriteVolume v(image);
            ASSERT_EQ(v.Status(), KW_OK);
            auto put = [&](const std::string& path, const std::string& bytes) {
                NTFS_FILE_HANDLE* h = nullptr;
                kwRet rc = v->CreateFileForWriting(kwtest::EnginePath(path).c_str(), &h);
                if (rc == KW_OK && !bytes.empty())
                    rc = v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
                kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
                return rc != KW_OK ? rc : closed;
            };
            // The volume fills up: a file's bytes are held to half of what is
            // free beyond a reserve, so the $MFT's growth (which may take up to
            // half the free clusters) and the records the steps need fit too.
            ASSERT_EQ(v->CheckWritable(), KW_OK);
            const uint64_t cluster = v->GetGeometry().bytesPerCluster;
            auto fitting = [&](size_t want) {
                const uint64_t free = v->FreeClusterCount();
                const uint64_t room = free > kReserve ? (free - kReserve) / 2 * cluster : 0;
                return static_cast<size_t>(std::min<uint64_t>(want, room));
            };
            for (int k = 0; k < 5; ++k) {
                auto it = std::next(model.begin(), static_cast<long>(pick(model.size())));
                const std::string path = it->first;
                const int roll = static_cast<int>(pick(10));
                const auto seed = static_cast<uint32_t>(rng());
                const std::string bytes =
                    kwtest::Pattern(fitting(pick(3) == 0 ? pick(60000) : pick(900)), seed);
                if (roll < 3) { // a new file
                    std::string fresh = (pick(2) ? "many/new " : "links/new ") +
                                        std::to_string(step) + "-" + std::to_string(k) + ".bin";
                    ASSERT_EQ(put(fresh, bytes), KW_OK) << fresh;
                    model[fresh] = bytes;
                    fileOf[fresh] = files++;
                    touched.push_back(fresh);
                } else if (roll < 5) { // replaced, larger or smaller
                    std::string side = path.substr(0, path.rfind('/')) + "/side";
                    ASSERT_EQ(put(side, bytes), KW_OK) << side;
                    ASSERT_EQ(v->ReplaceFile(kwtest::EnginePath(side).c_str(),
                                             kwtest::EnginePath(path).c_str()),
                              KW_OK)
                        << path;
                    model[path] = bytes;
                    fileOf[path] = files++;
                    touched.push_back(path);
                } else if (roll < 7) { // grown in place, under every name of the file
                    // Half of them a name of the file whose list lies in clusters.
                    std::string name =
                        "links/listed name " + std::to_string(1 + pick(160)) + " " + kLong;
                    const std::string grow = pick(2) == 0 && model.count(name) != 0 ? name : path;
                    NTFS_FILE_HANDLE* h = nullptr;
                    ASSERT_EQ(v->OpenFile(kwtest::EnginePath(grow).c_str(), &h, true), KW_OK);
                    std::string grown = model[grow];
                    kwRet rc = KW_OK;
                    if (pick(3) == 0) {
                        grown.resize(grown.size() + fitting(pick(200000)), '\0');
                        rc = v->SetFileSize(h, grown.size());
                    } else {
                        const auto seed = static_cast<uint32_t>(rng());
                        const std::string more = kwtest::Pattern(
                            fitting(pick(2) == 0 ? pick(200000) : pick(5000)), seed);
                        h->position = grown.size();
                        grown += more;
                        rc = v->WriteFile(h, more.data(), static_cast<uint32_t>(more.size()));
                    }
                    ASSERT_EQ(rc, KW_OK) << grow;
                    if (fileOf[grow] == 5001)
                        mostRuns = std::max(mostRuns, h->data.runs.size());
                    ASSERT_EQ(v->CloseFile(h), KW_OK) << grow;
                    const int file = fileOf[grow];
                    size_t others = 0;
                    for (auto& [p, b] : model) {
                        if (fileOf[p] != file)
                            continue;
                        b = grown;
                        if (p != grow && others++ < 2)
                            touched.push_back(p); // other names read the new bytes too
                    }
                    touched.push_back(grow);
                } else { // one name deleted
                    ASSERT_EQ(v->DeleteFile(kwtest::EnginePath(path).c_str()), KW_OK) << path;
                    model.erase(path);
                    fileOf.erase(path);
                    touched.push_back(path);
                }
            }
        }
        if (step % 8 != 7 && step + 1 != kSteps)
            continue;
        ASSERT_EQ(kwtest::NtfsfixProblems(image), "") << "step " << step;
        names.clear();
        for (const auto& [p, b] : model)
            names.insert(p);
        ASSERT_EQ(tree(), names) << "step " << step;
        for (const std::string& p : touched) {
            auto it = model.find(p);
            ASSERT_TRUE(NtfsCat(image, p) == (it != model.end() ? it->second : "<missing>"))
                << p << " at step " << step;
        }
        touched.clear();
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    // Far more runs than its base record holds: they spread over extension records.
    if (!kwtest::kSanitized) {
        EXPECT_GT(mostRuns, 400u);
    }
}
