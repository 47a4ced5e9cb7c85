// Partition-table repair on disks written by the test tree's MBR writer: each
// repair is checked against sfdisk and partx (every logical partition keeps
// its start and its data), against No, Cancel, a closed box and no user
// interface (nothing written), and against a crash at every one of its
// writes (the fault-injecting source fails the k-th write).
#include "engine/core/codepage.h"
#include "engine/core/msgformat.h"
#include "engine/core/msgres.h"
#include "engine/core/ui_bridge.h"
#include "engine/core/ui_interface.h"
#include "engine/core/workdir.h"
#include "engine/disk/autofix.h"
#include "engine/disk/kwlib.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "platform/disk/file_disk_source.h"
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/fs_modules_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

using kwtest::kCyl;
using kwtest::LogicalEntry;
using kwtest::MbrLayout;

namespace {

constexpr uint32_t kDiskSectors = 10 * kCyl;

// The engine's message texts for the questions' wording.
class EngineTexts {
public:
    EngineTexts() {
        const std::uint8_t* image = nullptr;
        std::uint32_t size = 0;
        GetEngineResource(&image, &size);
        cpLoadMessages(image, size, false);
        gMessageFormatter = new MESSAGE_FORMATTER;
    }
    ~EngineTexts() {
        delete gMessageFormatter;
        gMessageFormatter = nullptr;
        delete gCodePageInfo;
        gCodePageInfo = nullptr;
    }
};

// Answers every question with one fixed answer and counts what it was shown.
class ScriptedUI : public UIInterface {
public:
    std::uint32_t AskQuestion(KWString, KWString text, std::uint32_t kind, std::uint32_t,
                              std::uint32_t buttons) override {
        if (buttons == UI_BUTTON_OK) {
            ++notices;
            noticeTexts.push_back(text.GetAnsi(CPKIND_UTF8));
            noticeKinds.push_back(kind);
            return UI_ANSWER_OK;
        }
        questions.push_back(text.GetAnsi(CPKIND_UTF8));
        return answer;
    }
    std::vector<std::string> questions;
    std::vector<std::string> noticeTexts;
    std::vector<std::uint32_t> noticeKinds;
    int notices = 0;
    std::uint32_t answer = UI_ANSWER_YES;
};

struct Part {
    uint64_t start;
    uint64_t size;
    unsigned type;
    bool operator==(const Part&) const = default;
};

std::vector<Part> Sfdisk(const std::filesystem::path& image) {
    std::string json = kwtest::Capture("sfdisk --json '" + image.string() + "' 2>/dev/null");
    std::regex node(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)")re");
    std::vector<Part> out;
    for (std::sregex_iterator it(json.begin(), json.end(), node), end; it != end; ++it)
        out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]),
                       static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16))});
    return out;
}

// The starts partx lists (Linux's own reading of the chain).
std::vector<uint64_t> PartxStarts(const std::filesystem::path& image) {
    std::string out = kwtest::Capture("partx --show --noheadings --output START '" +
                                      image.string() + "' 2>/dev/null");
    std::vector<uint64_t> starts;
    std::istringstream in(out);
    for (uint64_t s = 0; in >> s;)
        starts.push_back(s);
    return starts;
}

std::string ReadRange(const std::filesystem::path& image, uint64_t sector, uint64_t count) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sector * 512));
    std::string bytes(count * 512, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string WholeFile(const std::filesystem::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::string bytes(std::filesystem::file_size(image), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Marks every partition's first, middle and last sector with bytes of its
// own, so that a moved or clobbered sector shows in its hash.
void MarkData(const std::filesystem::path& image, const std::vector<Part>& parts) {
    for (const Part& p : parts) {
        for (uint64_t s : {p.start, p.start + p.size / 2, p.start + p.size - 1}) {
            std::vector<uint8_t> b(512);
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<uint8_t>(s * 7 + i * 13 + p.type);
            kwtest::WriteAt(image, s * 512, b);
        }
    }
}

class AutoFixTest : public ::testing::Test {
protected:
    AutoFixTest() {
        enInstallFsModules();
        KWString::SetDefaultKind(CPKIND_UTF8);
        kwSetUIInterface(&ui_);
        AutoFixSetBackupFolder(dir_.path());
        image_ = dir_ / "disk.img";
    }
    ~AutoFixTest() override {
        kwLibClose();
        kw::plat::SetDiskProviderForTests(nullptr);
        kwSetUIInterface(nullptr);
        AutoFixSetBackupFolder("");
        KWString::SetDefaultKind(CPKIND_WIN);
    }

    void Write(const MbrLayout& layout) {
        std::filesystem::remove(image_);
        kwtest::MakeSparse(image_, uint64_t{kDiskSectors} * 512);
        kwtest::WriteMbrLayout(image_, layout);
    }

    // Opens the disk library over the image (AutoFix runs as the disk is
    // scanned) with the given bridge; write `failWrite` fails (0: none), and
    // flush `failFlush`. The number of writes the source saw (its flushes in
    // flushes_).
    uint64_t Open(bool withBridge, uint64_t failWrite = 0, bool writable = true,
                  uint64_t failFlush = 0) {
        kwLibClose();
        uint64_t* seen = &writes_;
        auto image = image_;
        kw::plat::SetDiskProviderForTests([=] {
            int error = 0;
            auto file = kw::plat::FileSectorSource::Open(image, kw::plat::DiskFileKind::ImageFile,
                                                         writable, &error);
            auto faulty = std::make_unique<kw::plat::FaultySectorSource>(std::move(file));
            faulty->FailWriteNumber(failWrite);
            faulty->FailFlushNumber(failFlush);
            kw::plat::DiskScan scan;
            faultySource_ = faulty.get();
            scan.disks.push_back(std::move(faulty));
            return scan;
        });
        std::unique_ptr<UIBridgeThunk> bridge;
        if (withBridge)
            bridge = std::make_unique<UIBridgeThunk>();
        EXPECT_EQ(kwLibOpen(), KW_OK);
        *seen = faultySource_->WritesSeen();
        flushes_ = faultySource_->FlushesSeen();
        rereads_ = faultySource_->RereadsAsked();
        bridge.reset();
        kwLibClose();
        return writes_;
    }

    DISK_RECORD* OpenKept() {
        kw::plat::SetDiskProviderForTests([image = image_] {
            int error = 0;
            kw::plat::DiskScan scan;
            scan.disks.push_back(kw::plat::FileSectorSource::Open(
                image, kw::plat::DiskFileKind::ImageFile, true, &error));
            return scan;
        });
        EXPECT_EQ(kwLibOpen(), KW_OK);
        DISK_RECORD* d = nullptr;
        kwGetDiskList(&d);
        return d;
    }

    std::vector<Part> Logicals() {
        std::vector<Part> out;
        for (const Part& p : Sfdisk(image_))
            if (p.type != 0x05 && p.type != 0x0f)
                out.push_back(p);
        return out;
    }

    std::map<uint64_t, std::string> Hashes(const std::vector<Part>& parts) {
        std::map<uint64_t, std::string> h;
        for (const Part& p : parts) {
            std::string s;
            for (uint64_t at : {p.start, p.start + p.size / 2, p.start + p.size - 1})
                s += ReadRange(image_, at, 1);
            h[p.start] = s;
        }
        return h;
    }

    kwtest::TempDir dir_;
    std::filesystem::path image_;
    ScriptedUI ui_;
    EngineTexts texts_;
    uint64_t writes_ = 0;
    uint64_t flushes_ = 0;
    uint64_t rereads_ = 0;
    inline static kw::plat::FaultySectorSource* faultySource_ = nullptr;
};

// A broken disk, the data partitions it holds (which every state must list
// at these starts) and what the repaired tables must show.
struct Scenario {
    const char* name;
    MbrLayout layout;
    std::function<void(const std::filesystem::path&)> spoil; // raw edits after the writer
    std::function<void(const std::filesystem::path&)> checkRepaired;
};

std::vector<uint8_t> Entry(uint8_t type, uint32_t rel, uint32_t count, uint32_t abs) {
    return kwtest::MakeEntry(type, rel, count, abs);
}

void PutSlot(const std::filesystem::path& image, uint32_t sector, int slot,
             const std::vector<uint8_t>& entry) {
    kwtest::WriteAt(image, uint64_t{sector} * 512 + 446 + 16 * slot, entry);
}

std::vector<uint8_t> Slot(const std::filesystem::path& image, uint32_t sector, int slot) {
    std::string s = ReadRange(image, sector, 1);
    return {s.begin() + 446 + 16 * slot, s.begin() + 446 + 16 * slot + 16};
}

uint32_t Le32(const std::vector<uint8_t>& e, size_t at) {
    return e[at] | e[at + 1] << 8 | e[at + 2] << 16 | uint32_t{e[at + 3]} << 24;
}

constexpr uint32_t kExt = 2 * kCyl;

MbrLayout ThreeLogicals(uint32_t secondEbr, uint32_t firstEbr = 0, uint32_t thirdEbr = 0) {
    MbrLayout l;
    l.primaries = {{0x83, 63, kCyl - 63}};
    l.extendedStart = kExt;
    l.extendedCount = 7 * kCyl;
    l.logicals = {{0x83, 3 * kCyl + 63, kCyl - 63, firstEbr},
                  {0x83, 5 * kCyl + 63, 2 * kCyl - 63, secondEbr},
                  {0x83, 8 * kCyl + 63, kCyl - 63, thirdEbr}};
    if (firstEbr == 0)
        l.logicals[0] = {0x83, kExt + 63, 2 * kCyl - 63, 0};
    return l;
}

std::vector<Scenario> Scenarios();

Scenario Named(const std::string& name) {
    for (const Scenario& sc : Scenarios())
        if (name == sc.name)
            return sc;
    return {};
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> out;
    // The second record lies two tracks before its logical: it moves to one
    // track before it, the link to the third record travelling with it.
    out.push_back({"second record moved", ThreeLogicals(5 * kCyl - 126), nullptr,
                   [](const std::filesystem::path& image) {
                       std::vector<uint8_t> e = Slot(image, 5 * kCyl, 0);
                       EXPECT_EQ(Le32(e, 8), 63u);
                       EXPECT_EQ(Le32(Slot(image, kExt, 1), 8), 3 * kCyl);
                       EXPECT_EQ(Le32(Slot(image, 5 * kCyl, 1), 8), 6 * kCyl);
                   }});
    // The second and the third record both lie two tracks early: the link
    // that moved along with the second record is the one rewritten when the
    // third record moves.
    out.push_back({"second and third records moved",
                   ThreeLogicals(5 * kCyl - 126, 0, 8 * kCyl - 126), nullptr,
                   [](const std::filesystem::path& image) {
                       EXPECT_EQ(Le32(Slot(image, 5 * kCyl, 1), 8), 8 * kCyl - kExt);
                       EXPECT_EQ(Le32(Slot(image, 8 * kCyl, 0), 8), 63u);
                   }});
    // The last record holds its logical in the second slot and no link.
    out.push_back({"last record out of order, without a link", ThreeLogicals(0),
                   [](const std::filesystem::path& image) {
                       PutSlot(image, 8 * kCyl, 1, Slot(image, 8 * kCyl, 0));
                       PutSlot(image, 8 * kCyl, 0, std::vector<uint8_t>(16, 0));
                   },
                   [](const std::filesystem::path& image) {
                       EXPECT_EQ(Le32(Slot(image, 8 * kCyl, 0), 8), 63u);
                       EXPECT_EQ(Slot(image, 8 * kCyl, 1), std::vector<uint8_t>(16, 0));
                   }});
    // The first logical lies a cylinder after the extended partition's first
    // record: a new record goes before it and the first one only links to
    // it; the second logical must stay reachable.
    out.push_back({"first logical far from its record", ThreeLogicals(0, kExt), nullptr,
                   [](const std::filesystem::path& image) {
                       EXPECT_EQ(Slot(image, kExt, 0), std::vector<uint8_t>(16, 0));
                       EXPECT_EQ(Le32(Slot(image, kExt, 1), 8), kCyl);
                       EXPECT_EQ(Le32(Slot(image, 3 * kCyl, 0), 8), 63u);
                       EXPECT_EQ(Le32(Slot(image, 3 * kCyl, 1), 8), 5 * kCyl - kExt);
                   }});
    // The last logical runs past the extended partition: the extended entry
    // grows to hold it.
    MbrLayout past = ThreeLogicals(0);
    past.extendedCount = 6 * kCyl + 200;
    out.push_back({"logical past its extended partition", past, nullptr,
                   [](const std::filesystem::path& image) {
                       EXPECT_EQ(Le32(Slot(image, 0, 1), 12), 7 * kCyl);
                   }});
    // The second record holds the link first and the logical second.
    out.push_back({"entries out of order", ThreeLogicals(0),
                   [](const std::filesystem::path& image) {
                       std::vector<uint8_t> a = Slot(image, 5 * kCyl, 0),
                                            b = Slot(image, 5 * kCyl, 1);
                       PutSlot(image, 5 * kCyl, 0, b);
                       PutSlot(image, 5 * kCyl, 1, a);
                   },
                   [](const std::filesystem::path& image) {
                       EXPECT_EQ(Le32(Slot(image, 5 * kCyl, 0), 8), 63u);
                       EXPECT_EQ(Slot(image, 5 * kCyl, 1)[4], 0x05);
                   }});
    // An empty record off a cylinder boundary between the first and the
    // second logical's records: the first record links past it.
    out.push_back({"empty record", ThreeLogicals(0),
                   [](const std::filesystem::path& image) {
                       uint32_t empty = 4 * kCyl + 100;
                       std::vector<uint8_t> sig(512, 0);
                       sig[510] = 0x55;
                       sig[511] = 0xAA;
                       kwtest::WriteAt(image, uint64_t{empty} * 512, sig);
                       std::vector<uint8_t> onward = Slot(image, kExt, 1);
                       PutSlot(image, empty, 1, onward);
                       PutSlot(image, kExt, 1,
                               Entry(0x05, empty - kExt, 5 * kCyl - empty + 2 * kCyl, empty));
                   },
                   [](const std::filesystem::path& image) {
                       EXPECT_EQ(Le32(Slot(image, kExt, 1), 8), 3 * kCyl);
                   }});
    // The extended partition runs past the end of the disk: it is cut to the
    // disk, never below a logical partition it holds.
    MbrLayout beyond = ThreeLogicals(0);
    beyond.extendedCount = 12 * kCyl;
    out.push_back(
        {"extended past the disk", beyond, nullptr, [](const std::filesystem::path& image) {
             EXPECT_EQ(Le32(Slot(image, 0, 1), 12), kDiskSectors - kExt);
         }});
    return out;
}

TEST_F(AutoFixTest, EachRepairKeepsEveryLogicalAndItsData) {
    for (const Scenario& sc : Scenarios()) {
        SCOPED_TRACE(sc.name);
        Write(sc.layout);
        if (sc.spoil)
            sc.spoil(image_);
        std::vector<Part> before = Logicals();
        ASSERT_EQ(before.size(), 4u) << kwtest::Capture("sfdisk -d " + image_.string());
        MarkData(image_, before);
        auto hashes = Hashes(before);
        ui_.questions.clear();
        EXPECT_GT(Open(true), 0u);
        EXPECT_FALSE(ui_.questions.empty());
        std::vector<Part> after = Logicals();
        EXPECT_EQ(after, before);
        EXPECT_EQ(Hashes(after), hashes);
        std::vector<uint64_t> starts = PartxStarts(image_);
        for (const Part& p : before)
            EXPECT_NE(std::find(starts.begin(), starts.end(), p.start), starts.end()) << p.start;
        sc.checkRepaired(image_);
        // A second run finds nothing more to repair.
        ui_.questions.clear();
        EXPECT_EQ(Open(true), 0u);
        EXPECT_TRUE(ui_.questions.empty()) << ui_.questions[0];
    }
}

// A crash after any write of a repair, or a failed write or flush, leaves
// tables from which sfdisk and partx read every logical partition at its
// start, with its data; the user is told a failed repair was not made.
TEST_F(AutoFixTest, ACrashAtEveryWriteKeepsEveryLogical) {
    for (const Scenario& sc : Scenarios()) {
        Write(sc.layout);
        if (sc.spoil)
            sc.spoil(image_);
        const uint64_t writes = Open(true);
        const uint64_t flushes = flushes_;
        for (uint64_t step = 1; step <= writes + flushes; ++step) {
            const bool flush = step > writes;
            const uint64_t k = flush ? step - writes : step;
            SCOPED_TRACE(std::string(sc.name) + (flush ? ", flush " : ", write ") +
                         std::to_string(k) + " fails");
            Write(sc.layout);
            if (sc.spoil)
                sc.spoil(image_);
            std::vector<Part> before = Logicals();
            MarkData(image_, before);
            auto hashes = Hashes(before);
            std::vector<uint64_t> listed = PartxStarts(image_);
            ui_.noticeTexts.clear();
            flush ? Open(true, 0, true, k) : Open(true, k);
            ASSERT_FALSE(ui_.noticeTexts.empty());
            EXPECT_NE(ui_.noticeTexts.back().find("was not made"), std::string::npos)
                << ui_.noticeTexts.back();
            EXPECT_EQ(Logicals(), before);
            EXPECT_EQ(Hashes(before), hashes);
            // Linux's reading: what it listed before it still lists.
            std::vector<uint64_t> starts = PartxStarts(image_);
            for (uint64_t s : listed)
                EXPECT_NE(std::find(starts.begin(), starts.end(), s), starts.end()) << s;
        }
    }
}

// Only an explicit Yes writes: No, Cancel, a box closed without a button, no
// user interface and a disk that cannot be written leave every byte as it was.
TEST_F(AutoFixTest, NothingIsWrittenWithoutYes) {
    Scenario sc = Named("first logical far from its record");
    struct Answer {
        const char* what;
        bool bridge;
        std::uint32_t answer;
        bool writable;
        bool asked;
    };
    const Answer answers[] = {
        {"No", true, UI_ANSWER_NO, true, true},
        {"Cancel", true, UI_ANSWER_CANCEL, true, true},
        {"closed", true, UI_ANSWER_NONE, true, true},
        {"no user interface", false, UI_ANSWER_YES, true, false},
        {"read-only disk", true, UI_ANSWER_YES, false, false},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.what);
        Write(sc.layout);
        std::string bytes = WholeFile(image_);
        ui_.questions.clear();
        ui_.answer = a.answer;
        EXPECT_EQ(Open(a.bridge, 0, a.writable), 0u);
        EXPECT_EQ(ui_.questions.size(), a.asked ? 1u : 0u);
        EXPECT_TRUE(WholeFile(image_) == bytes);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "AUTOFIX.BAK"));
}

// The question names the program where a sentence holds it: its own name as
// the program set it, else the generic title with a small letter.
TEST_F(AutoFixTest, TheQuestionNamesTheProgramWithinItsSentences) {
    Scenario sc = Named("first logical far from its record");
    struct Case {
        const char* title;
        const char* ask;
        const char* fix;
    } cases[] = {
        {nullptr, "\nWould you like the program to fix this error?",
         "To fix this error the program can"},
        {"Veltrane File Editor", "\nWould you like Veltrane File Editor to fix this error?",
         "To fix this error Veltrane File Editor can"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title != nullptr ? c.title : "no title");
        kwSetProductTitle(c.title);
        Write(sc.layout);
        ui_.questions.clear();
        ui_.answer = UI_ANSWER_NO;
        EXPECT_EQ(Open(true), 0u);
        ASSERT_EQ(ui_.questions.size(), 1u);
        const std::string& q = ui_.questions[0];
        EXPECT_TRUE(q.ends_with(c.ask)) << q;
        EXPECT_NE(q.find(c.fix), std::string::npos) << q;
        EXPECT_EQ(q.find("The program", 1), std::string::npos) << q;
        // The disk as the user named it: the file's path, not "disk 1".
        EXPECT_NE(q.find(" on disk " + image_.string() + ".\n"), std::string::npos) << q;
    }
    kwSetProductTitle(nullptr);
}

// The old sectors are kept before the first write: the backup file holds
// every sector the repair changed, as it was.
TEST_F(AutoFixTest, OldSectorsAreKeptBeforeTheFirstWrite) {
    Scenario sc = Named("first logical far from its record");
    Write(sc.layout);
    std::string first = ReadRange(image_, kExt, 1);
    Open(true);
    std::string backup = WholeFile(dir_ / "AUTOFIX.BAK");
    ASSERT_EQ(backup.size() % 528, 0u);
    std::map<uint32_t, std::string> kept;
    for (size_t at = 0; at < backup.size(); at += 528) {
        EXPECT_EQ(backup.substr(at, 8), "KWAFBAK1");
        auto sector = static_cast<uint32_t>(static_cast<uint8_t>(backup[at + 12]) |
                                            static_cast<uint8_t>(backup[at + 13]) << 8 |
                                            static_cast<uint8_t>(backup[at + 14]) << 16);
        kept[sector] = backup.substr(at + 16, 512);
    }
    ASSERT_EQ(kept.count(kExt), 1u);
    EXPECT_EQ(kept[kExt], first);
    EXPECT_EQ(kept.count(3 * kCyl), 1u);
}

// A repair the user agreed to whose backup cannot be kept is not made, and
// the user is told so with the reason; with no folder set, the backup goes
// where the engine's logs go, else beside the settings file. After a repair
// Linux is asked to read the table again.
TEST_F(AutoFixTest, TheBackupPlaceAndAnAgreedRepairThatCannotBeMade) {
    Scenario sc = Named("first logical far from its record");
    // A folder the backup cannot be made in: a file where the folder should
    // be (refused to root as well), and without root a folder without write
    // permission, as an installed program's folder is.
    std::filesystem::path notAFolder = dir_ / "file";
    kwtest::MakeSparse(notAFolder, 512);
    std::vector<std::filesystem::path> unwritable = {notAFolder};
    if (::geteuid() != 0) {
        std::filesystem::create_directory(dir_ / "readonly");
        std::filesystem::permissions(dir_ / "readonly", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
        unwritable.push_back(dir_ / "readonly");
    }
    for (const std::filesystem::path& folder : unwritable) {
        SCOPED_TRACE(folder.string());
        AutoFixSetBackupFolder(folder);
        Write(sc.layout);
        std::string bytes = WholeFile(image_);
        ui_.noticeTexts.clear();
        ui_.questions.clear();
        EXPECT_EQ(Open(true), 0u);
        EXPECT_EQ(ui_.questions.size(), 1u);
        EXPECT_TRUE(WholeFile(image_) == bytes);
        EXPECT_EQ(rereads_, 0u);
        ASSERT_EQ(ui_.noticeTexts.size(), 1u);
        const std::string& told = ui_.noticeTexts[0];
        EXPECT_NE(told.find("could not be written"), std::string::npos) << told;
        EXPECT_NE(told.find("on disk " + image_.string()), std::string::npos) << told;
        EXPECT_NE(told.find((folder / "AUTOFIX.BAK").string()), std::string::npos) << told;
        EXPECT_NE(told.find(::geteuid() == 0 || folder == notAFolder ? "Not a directory"
                                                                     : "Permission denied"),
                  std::string::npos)
            << told;
    }
    // The default places: the logs' folder, else the settings file's.
    struct Place {
        const char* what;
        std::filesystem::path stateDir;
        std::filesystem::path expected;
    };
    const Place places[] = {{"logs", dir_ / "state", dir_ / "state"},
                            {"settings", notAFolder / "state", dir_ / "config"}};
    std::filesystem::create_directory(dir_ / "config");
    for (const Place& p : places) {
        SCOPED_TRACE(p.what);
        AutoFixSetBackupFolder("");
        ::setenv("KW_SYSTEM_DIR", p.stateDir.c_str(), 1);
        ::setenv("KW_SETTINGS", (dir_ / "config" / "settings.ini").c_str(), 1);
        kwResetWorkingDirectory();
        Write(sc.layout);
        EXPECT_GT(Open(true), 0u);
        EXPECT_EQ(rereads_, 1u);
        EXPECT_TRUE(std::filesystem::exists(p.expected / "AUTOFIX.BAK"));
        ::unsetenv("KW_SYSTEM_DIR");
        ::unsetenv("KW_SETTINGS");
        kwResetWorkingDirectory();
    }
    AutoFixSetBackupFolder(dir_.path());
}

// When no place takes the backup, the repair not made is a warning that
// gives the reason of the first place tried (the logs' folder, here a file),
// not that of the settings file's folder tried after it (missing).
TEST_F(AutoFixTest, AnUnkeptBackupGivesTheFirstPlacesReasonAsAWarning) {
    Scenario sc = Named("first logical far from its record");
    kwtest::MakeSparse(dir_ / "file", 512);
    AutoFixSetBackupFolder("");
    ::setenv("KW_SYSTEM_DIR", (dir_ / "file" / "state").c_str(), 1);
    ::setenv("KW_SETTINGS", (dir_ / "missing" / "settings.ini").c_str(), 1);
    kwResetWorkingDirectory();
    Write(sc.layout);
    ui_.noticeTexts.clear();
    ui_.noticeKinds.clear();
    EXPECT_EQ(Open(true), 0u);
    ::unsetenv("KW_SYSTEM_DIR");
    ::unsetenv("KW_SETTINGS");
    kwResetWorkingDirectory();
    AutoFixSetBackupFolder(dir_.path());
    ASSERT_EQ(ui_.noticeTexts.size(), 1u);
    const std::string& told = ui_.noticeTexts[0];
    EXPECT_NE(told.find((dir_ / "file" / "state" / "AUTOFIX.BAK").string() + " (Not a directory)"),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("No such file"), std::string::npos) << told;
    EXPECT_EQ(ui_.noticeKinds[0], UI_KIND_WARNING);
}

// A FAT volume that runs into the next partition, with nothing stored past
// the next partition's start: the volume and its entry are cut there, and the
// cut volume is one fsck.fat passes, with its file intact.
TEST_F(AutoFixTest, FatVolumeCutBackToTheNextPartition) {
    struct Case {
        const char* what;
        const char* mkfs;
        uint32_t count;
        uint32_t overlap;
        bool offered;
    };
    const Case cases[] = {
        {"FAT16", "-F 16 -s 4", 2 * kCyl - 63, 1000, true},
        {"FAT32", "-F 32 -s 1", 6 * kCyl - 63, 2000, true},
        // One cylinder less would leave too few clusters for FAT32.
        {"FAT32 that would change kind", "-F 32 -s 1", 5 * kCyl - 63, kCyl, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::path vol = dir_ / "vol.img";
        std::filesystem::remove(vol);
        ASSERT_TRUE(kwtest::Run("mkfs.fat -C " + std::string(c.mkfs) + " '" + vol.string() + "' " +
                                std::to_string(c.count / 2) + " >/dev/null"));
        ASSERT_TRUE(kwtest::Run("echo kept > " + (dir_ / "f.txt").string() + " && mcopy -i '" +
                                vol.string() + "' " + (dir_ / "f.txt").string() + " ::F.TXT"));
        uint32_t next = 63 + c.count - c.overlap;
        MbrLayout l;
        uint8_t type = c.mkfs[3] == '3' ? 0x0B : 0x06;
        l.primaries = {{type, 63, c.count}, {0x83, next, kDiskSectors - next}};
        Write(l);
        kwtest::Splice(image_, 63, vol);
        std::string sector3 = ReadRange(image_, 63 + 3, 1);
        std::string before = WholeFile(image_);
        ui_.questions.clear();
        Open(true);
        EXPECT_EQ(ui_.questions.size(), c.offered ? 1u : 0u);
        if (!c.offered) {
            EXPECT_TRUE(WholeFile(image_) == before);
            continue;
        }
        uint32_t cut = next - 63;
        EXPECT_EQ(Sfdisk(image_)[0], (Part{63, cut, type}));
        std::string boot = ReadRange(image_, 63, 1);
        std::vector<uint8_t> bpb(boot.begin(), boot.begin() + 40);
        uint32_t small = bpb[19] | bpb[20] << 8;
        uint32_t total = small != 0 ? small : Le32(bpb, 32);
        EXPECT_EQ(total, cut);
        if (type == 0x0B) {
            // The backup boot sector (sector 6) has the new length; sector 3
            // is left alone; FSInfo's counts are unknown.
            std::string backup = ReadRange(image_, 63 + 6, 1);
            EXPECT_EQ(backup.substr(0, 90), boot.substr(0, 90));
            EXPECT_EQ(ReadRange(image_, 63 + 3, 1), sector3);
            std::string info = ReadRange(image_, 63 + 1, 1);
            EXPECT_EQ(info.substr(488, 8), std::string(8, '\xFF'));
        }
        std::filesystem::path out = dir_ / "cut.img";
        ASSERT_TRUE(kwtest::Run("dd if='" + image_.string() + "' of='" + out.string() +
                                "' bs=512 skip=63 count=" + std::to_string(cut) + " status=none"));
        EXPECT_TRUE(kwtest::Run("fsck.fat -n '" + out.string() + "' >/dev/null"))
            << kwtest::Capture("fsck.fat -n '" + out.string() + "'");
        EXPECT_EQ(kwtest::Capture("mtype -i '" + out.string() + "' ::F.TXT"), "kept\n");
    }
}

// An extended entry without logicals whose end triple and sector count
// disagree on a small disk, a primary FAT12 behind it: every length the
// repair could offer would cover the primary, so none is offered and both
// entries keep their places (the primary's start triple may be mended).
TEST_F(AutoFixTest, NoExtendedLengthThatCoversAPrimary) {
    std::filesystem::remove(image_);
    kwtest::MakeSparse(image_, 602 * 512);
    std::filesystem::path vol = dir_ / "vol.img";
    ASSERT_TRUE(kwtest::Run("mkfs.fat -C -F 12 '" + vol.string() + "' 140 >/dev/null"));
    kwtest::Splice(image_, 317, vol);
    kwtest::WriteAt(image_, 317 * 512 + 19, std::vector<uint8_t>{281 & 0xFF, 281 >> 8});
    std::vector<uint8_t> sig(512, 0);
    sig[510] = 0x55;
    sig[511] = 0xAA;
    kwtest::WriteAt(image_, 0, sig);
    kwtest::WriteAt(image_, 512, sig); // the extended boot record, empty
    std::vector<uint8_t> ext = Entry(0x0F, 1, 304, 1);
    ext[5] = 0xFE; // an end triple far past the sector count
    ext[6] = 0xFF;
    ext[7] = 0xFF;
    PutSlot(image_, 0, 0, ext);
    PutSlot(image_, 0, 1, Entry(0x01, 317, 281, 317));
    ui_.questions.clear();
    Open(true);
    for (const std::string& q : ui_.questions)
        EXPECT_EQ(q.find("correct value"), std::string::npos) << q;

    std::vector<Part> parts = Sfdisk(image_);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (Part{1, 304, 0x0F}));
    EXPECT_EQ(parts[1], (Part{317, 281, 0x01}));
}

// Two logical entries in one extended boot record: no repair is safe, none
// is offered, and nothing is written.
TEST_F(AutoFixTest, TwoLogicalsInOneRecordAreRefused) {
    MbrLayout l = ThreeLogicals(0, kExt);
    Write(l);
    // A second logical in the first record (the first one lies far from it,
    // which alone would be repaired).
    PutSlot(image_, kExt, 2, Entry(0x83, 100, 1000, kExt + 100));
    std::string before = WholeFile(image_);
    ui_.questions.clear();
    EXPECT_EQ(Open(true), 0u);
    EXPECT_TRUE(ui_.questions.empty());
    EXPECT_TRUE(WholeFile(image_) == before);
    DISK_RECORD* disk = OpenKept();
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(AutoFix(disk), ERR_BAD_PARTITION_TABLE);
}

// A record off a cylinder boundary whose logical partition lies past the
// next record in start order is not empty: nothing is offered and every
// logical stays (the chain runs L1, L2 far out, then L3 back in front).
TEST_F(AutoFixTest, ARecordHoldingALogicalIsNotEmpty) {
    MbrLayout l;
    l.primaries = {{0x83, 63, kCyl - 63}, {0x05, kExt, 7 * kCyl}};
    Write(l); // the MBR only; the chain is written by hand
    uint32_t b = 3 * kCyl + 100, c = 4 * kCyl;
    std::vector<uint8_t> sig(512, 0);
    sig[510] = 0x55;
    sig[511] = 0xAA;
    for (uint32_t at : {kExt, b, c})
        kwtest::WriteAt(image_, uint64_t{at} * 512, sig);
    PutSlot(image_, kExt, 0, Entry(0x83, 63, kCyl - 63, kExt + 63));
    PutSlot(image_, kExt, 1, Entry(0x05, b - kExt, 7 * kCyl - b, b));
    PutSlot(image_, b, 0, Entry(0x83, 6 * kCyl + 63 - b, kCyl - 63, 6 * kCyl + 63));
    PutSlot(image_, b, 1, Entry(0x05, c - kExt, kCyl, c));
    PutSlot(image_, c, 0, Entry(0x83, 63, kCyl - 63, c + 63));
    std::vector<Part> before = Logicals();
    ASSERT_EQ(before.size(), 4u);
    std::string bytes = WholeFile(image_);
    ui_.questions.clear();
    EXPECT_EQ(Open(true), 0u);
    EXPECT_TRUE(ui_.questions.empty()) << ui_.questions[0];
    EXPECT_TRUE(WholeFile(image_) == bytes);
}

// A chain whose last record links back to the first ends where it meets a
// record already read: nothing to repair, nothing written.
TEST_F(AutoFixTest, ACyclicChainEndsAndIsLeftAlone) {
    Write(ThreeLogicals(0));
    PutSlot(image_, 8 * kCyl, 1, Entry(0x05, 0, kCyl, kExt));
    std::string bytes = WholeFile(image_);
    ui_.questions.clear();
    EXPECT_EQ(Open(true), 0u);
    EXPECT_TRUE(ui_.questions.empty());
    EXPECT_TRUE(WholeFile(image_) == bytes);
}

// Start values: a start CHS that names another sector than the start LBA is
// rewritten from the LBA when only the LBA names a boot sector; past
// cylinder 1023 the large-drive triple agrees and nothing is asked.
TEST_F(AutoFixTest, StartValuesAndTheLargeDriveTriple) {
    MbrLayout l;
    l.primaries = {{0x06, kCyl, kCyl}, {0x83, 3 * kCyl, kCyl}};
    Write(l);
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    kwtest::WriteAt(image_, uint64_t{kCyl} * 512, boot);
    std::vector<uint8_t> e = Slot(image_, 0, 0);
    e[1] = 5; // head 5 of cylinder 1: a sector that holds nothing
    PutSlot(image_, 0, 0, e);
    ui_.questions.clear();
    EXPECT_GT(Open(true), 0u);
    ASSERT_EQ(ui_.questions.size(), 1u);
    EXPECT_NE(ui_.questions[0].find("error 116"), std::string::npos) << ui_.questions[0];
    EXPECT_EQ(Slot(image_, 0, 0), Entry(0x06, kCyl, kCyl, kCyl));

    // A disk of 1100 cylinders with a partition past cylinder 1023, its
    // triples the placeholder Linux tools write: nothing to repair.
    std::filesystem::remove(image_);
    kwtest::MakeSparse(image_, uint64_t{1100} * kCyl * 512);
    l.primaries = {{0x83, 1050 * kCyl + 63, 20 * kCyl}};
    kwtest::WriteMbrLayout(image_, l);
    ui_.questions.clear();
    EXPECT_EQ(Open(true), 0u);
    EXPECT_TRUE(ui_.questions.empty()) << ui_.questions[0];
}

} // namespace

namespace {

// A 10 GB disk laid out by sfdisk from a script, its data areas left empty.
void SfdiskDisk(const std::filesystem::path& image, uint64_t sectors, const std::string& script) {
    std::filesystem::remove(image);
    kwtest::MakeSparse(image, sectors * 512);
    std::string out = kwtest::Capture("printf '" + script + "' | sfdisk --no-reread -q '" +
                                      image.string() + "' 2>&1");
    ASSERT_EQ(Sfdisk(image).empty(), false) << out;
}

// The written extents of a sparse image with their offsets: equal for two
// states exactly when every byte of the file is equal (holes read as zeros,
// and a write into a hole makes an extent).
std::string WrittenExtents(const std::filesystem::path& image) {
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); fd >= 0 && at >= 0;) {
        off_t end = ::lseek(fd, at, SEEK_HOLE);
        std::string bytes(static_cast<size_t>(end - at), '\0');
        if (::pread(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
            break;
        out += std::to_string(at) + ":" + bytes;
        at = ::lseek(fd, end, SEEK_DATA);
    }
    if (fd >= 0)
        ::close(fd);
    return out;
}

} // namespace

// Disks whose extended partition crosses cylinder 1023, with the types Linux
// and its tools write there (05h or 0Fh extended, FAT32X and FAT16X logicals):
// the types describe the partitions correctly, so nothing is asked and not a
// byte changes, whatever the answer and with no user interface at all.
TEST_F(AutoFixTest, TypesWrittenByLinuxToolsAreKept) {
    constexpr uint64_t kTenGb = 10ull * 1000 * 1000 * 1000 / 512;
    const std::string logicals = "size=2G,type=c\\nsize=4600M,type=e\\ntype=83\\n";
    const std::pair<const char*, std::string> disks[] = {
        {"0Fh extended", "size=1G,type=83\\ntype=f\\n" + logicals},
        {"05h extended", "size=1G,type=83\\ntype=5\\n" + logicals},
    };
    const std::pair<const char*, std::uint32_t> answers[] = {
        {"Yes", UI_ANSWER_YES}, {"No", UI_ANSWER_NO}, {"Cancel", UI_ANSWER_CANCEL}};
    for (const auto& [name, script] : disks) {
        SfdiskDisk(image_, kTenGb, script);
        std::string json = kwtest::Capture("sfdisk --json '" + image_.string() + "'");
        std::string bytes = WrittenExtents(image_);
        for (const auto& [what, answer] : answers) {
            SCOPED_TRACE(std::string(name) + ", " + what);
            ui_.questions.clear();
            ui_.answer = answer;
            EXPECT_EQ(Open(true), 0u);
            EXPECT_TRUE(ui_.questions.empty()) << ui_.questions[0];
        }
        EXPECT_EQ(Open(false), 0u);
        EXPECT_EQ(kwtest::Capture("sfdisk --json '" + image_.string() + "'"), json);
        EXPECT_TRUE(WrittenExtents(image_) == bytes);
    }
}

// A small medium laid out for 64 heads and 32 sectors per track (fdisk with
// that geometry; its CHS values read back by sfdisk): the table reads
// correctly under it, so there is nothing to warn about or repair, writable
// or not. A table whose entries agree with no single geometry is still
// reported, without advice to delete partitions, and not on a disk that
// cannot be written.
TEST_F(AutoFixTest, ATableWrittenForAnotherGeometry) {
    std::filesystem::remove(image_);
    kwtest::MakeSparse(image_, 64ull << 20);
    ASSERT_TRUE(kwtest::Run("printf 'n\\np\\n1\\n\\n+20M\\nt\\n6\\nn\\np\\n2\\n\\n\\nw\\n' | "
                            "fdisk -H 64 -S 32 '" +
                            image_.string() + "' >/dev/null 2>&1"));
    ASSERT_EQ(Slot(image_, 0, 1)[5], 63); // end head of a 64-head table
    std::string json = kwtest::Capture("sfdisk --json '" + image_.string() + "'");
    std::string bytes = WholeFile(image_);
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        ui_.questions.clear();
        ui_.noticeTexts.clear();
        EXPECT_EQ(Open(true, 0, writable), 0u);
        EXPECT_TRUE(ui_.questions.empty()) << ui_.questions[0];
        EXPECT_TRUE(ui_.noticeTexts.empty()) << ui_.noticeTexts[0];
    }
    EXPECT_EQ(kwtest::Capture("sfdisk --json '" + image_.string() + "'"), json);
    EXPECT_TRUE(WholeFile(image_) == bytes);

    // The second entry's triples rewritten for 112 heads: no geometry fits
    // both entries.
    std::vector<uint8_t> e = Slot(image_, 0, 1);
    const uint8_t start[] = {0, 1, 12}, end[] = {63, 32, 36};
    std::copy(start, start + 3, e.begin() + 1);
    std::copy(end, end + 3, e.begin() + 5);
    PutSlot(image_, 0, 1, e);
    bytes = WholeFile(image_);
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "mixed, writable" : "mixed, read-only");
        ui_.noticeTexts.clear();
        ui_.questions.clear();
        EXPECT_EQ(Open(true, 0, writable), 0u);
        EXPECT_TRUE(ui_.questions.empty());
        ASSERT_EQ(ui_.noticeTexts.size(), writable ? 1u : 0u);
        if (writable) {
            EXPECT_NE(ui_.noticeTexts[0].find("different"), std::string::npos);
            EXPECT_EQ(ui_.noticeTexts[0].find("delete"), std::string::npos) << ui_.noticeTexts[0];
        }
    }
    EXPECT_TRUE(WholeFile(image_) == bytes);
}
