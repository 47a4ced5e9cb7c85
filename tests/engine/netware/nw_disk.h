// A disk image held in memory as the disk library's only disk, with NetWare
// support on: opened, closed and reopened over the same bytes, optionally
// through a fault injector. The library reads and writes the held bytes in
// place, and a closed disk leaves its buffer to the next one: crash tests
// open a disk of tens of megabytes per cut state, and a fresh copy costs a
// page fault per page.
#pragma once

#include "engine/core/globals_mgr.h"
#include "engine/disk/kwlib.h"
#include "engine/netware/nw_volmgr.h"
#include "platform/disk/disk_driver.h"
#include "platform/disk/fault_disk_source.h"
#include "tests/engine/fs_modules_env.h"
#include "tests/support/recording_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kwtest::nw {

// A run of sectors written: its first sector and count.
struct WrittenRun {
    uint64_t sector = 0;
    uint32_t count = 0;
};

// Serves a string held elsewhere as a writable disk, in place; each write's
// run is noted in `written`.
class HeldBytesSource : public kw::plat::SectorSource {
public:
    HeldBytesSource(std::string* bytes, std::vector<WrittenRun>* written)
        : bytes_(bytes), written_(written) {}
    std::string Name() const override { return "nw"; }
    uint64_t SectorCount() const override { return bytes_->size() / kw::plat::kSectorBytes; }
    bool Writable() const override { return true; }
    kw::plat::DiskIoResult Read(uint64_t sector, void* buffer, uint32_t count) override {
        if (!kw::plat::RunInside(sector, count, SectorCount()))
            return {kw::plat::DiskIoStatus::OutOfRange, 0};
        if (count != 0)
            std::memcpy(buffer, bytes_->data() + sector * kw::plat::kSectorBytes,
                        size_t{count} * kw::plat::kSectorBytes);
        return {};
    }
    kw::plat::DiskIoResult Write(uint64_t sector, const void* buffer, uint32_t count) override {
        if (!kw::plat::RunInside(sector, count, SectorCount()))
            return {kw::plat::DiskIoStatus::OutOfRange, 0};
        if (count != 0)
            std::memcpy(bytes_->data() + sector * kw::plat::kSectorBytes, buffer,
                        size_t{count} * kw::plat::kSectorBytes);
        written_->push_back({sector, count});
        return {};
    }

private:
    std::string* bytes_;
    std::vector<WrittenRun>* written_;
};

class NwDisk {
public:
    // A copy of `bytes`, made in a buffer an earlier disk left.
    explicit NwDisk(const std::string& bytes) : bytes_(SpareBuffer()) {
        bytes_.assign(bytes);
        kwSetGlobals(&globals_);
    }
    explicit NwDisk(std::string&& bytes) : bytes_(std::move(bytes)) { kwSetGlobals(&globals_); }
    ~NwDisk() {
        Close();
        kwSetGlobals(nullptr);
        std::vector<std::string>& spares = Spares();
        if (spares.size() < 4)
            spares.push_back(std::move(bytes_));
    }
    NwDisk(const NwDisk&) = delete;
    NwDisk& operator=(const NwDisk&) = delete;

    // Opens the library over the bytes; the write numbered failWrite fails.
    kwRet Open(uint64_t failWrite = 0) {
        Close();
        kwSetGlobals(&globals_); // another disk's end may have taken them
        kw::plat::SetDiskProviderForTests([this, failWrite] {
            kw::plat::DiskScan scan;
            std::unique_ptr<kw::plat::SectorSource> inner =
                std::make_unique<HeldBytesSource>(&bytes_, &written_);
            if (log_ != nullptr)
                inner = std::make_unique<kwtest::RecordingSource>(std::move(inner), log_);
            auto faulty = std::make_unique<kw::plat::FaultySectorSource>(std::move(inner));
            faulty_ = faulty.get();
            faulty_->FailWriteNumber(failWrite);
            scan.disks.push_back(std::move(faulty));
            return scan;
        });
        kwRet rc = kwLibOpen();
        open_ = true;
        return rc;
    }
    void Close() {
        if (!open_)
            return;
        kwLibClose();
        kw::netware::nwClearVolumes();
        kw::plat::SetDiskProviderForTests(nullptr);
        faulty_ = nullptr;
        open_ = false;
    }
    // Closed, the bytes of `image` again: the disk was made from it, and
    // only the sectors written since (or since the last rewind) are copied
    // back. A sweep over one disk starts each run from the same bytes
    // without a copy of tens of megabytes.
    void Rewind(const std::string& image) {
        Close();
        for (const WrittenRun& r : written_)
            std::memcpy(bytes_.data() + r.sector * kw::plat::kSectorBytes,
                        image.data() + r.sector * kw::plat::kSectorBytes,
                        size_t{r.count} * kw::plat::kSectorBytes);
        written_.clear();
    }
    // Writes and flushes of later opens are logged here (null: none).
    void Record(std::vector<kwtest::DiskEvent>* log) { log_ = log; }
    // The disk as written so far (open or closed).
    const std::string& Bytes() const { return bytes_; }
    kw::plat::FaultySectorSource* Faults() const { return faulty_; }
    // The partition record that starts at this absolute sector.
    PARTITION_INFO* Part(uint32_t start) const {
        DISK_RECORD* d = nullptr;
        kwGetDiskList(&d);
        for (PARTITION_INFO* pi = d != nullptr ? d->firstPi : nullptr; pi != nullptr; pi = pi->next)
            if (pi->ulStartSect == start && pi->ucFsKind == FS_KIND_NETWARE)
                return pi;
        return nullptr;
    }

private:
    static std::vector<std::string>& Spares() {
        static std::vector<std::string> spares;
        return spares;
    }
    static std::string SpareBuffer() {
        std::vector<std::string>& spares = Spares();
        if (spares.empty())
            return {};
        std::string out = std::move(spares.back());
        spares.pop_back();
        return out;
    }

    GLOBALS_MANAGER globals_{KW_GLOBAL_NETWARE};
    std::string bytes_;
    kw::plat::FaultySectorSource* faulty_ = nullptr;
    std::vector<kwtest::DiskEvent>* log_ = nullptr;
    std::vector<WrittenRun> written_;
    bool open_ = false;
};

// Runs `op` on a disk made from `image` once to count its writes and
// flushes, then again from the same bytes with each of those writes, then
// each flush, failing in turn (a sample under a sanitizer): check(rc, k,
// bytes) gets the answer and the disk as that run left it. Returns the
// write count.
template <class Op, class Check>
size_t ForEachFailedWrite(const std::string& image, Op op, Check check) {
    NwDisk disk(image);
    EXPECT_EQ(disk.Open(), KW_OK);
    kw::plat::FaultySectorSource* faults = disk.Faults();
    const uint64_t writesBefore = faults->WritesSeen(), flushesBefore = faults->FlushesSeen();
    EXPECT_EQ(op(disk), KW_OK);
    const size_t writes = disk.Faults()->WritesSeen() - writesBefore;
    const size_t flushes = disk.Faults()->FlushesSeen() - flushesBefore;
    for (bool flush : {false, true}) {
        for (size_t k : kwtest::StepsForBuild(1, flush ? flushes : writes)) {
            SCOPED_TRACE((flush ? "flush " : "write ") + std::to_string(k));
            disk.Rewind(image);
            EXPECT_EQ(disk.Open(), KW_OK);
            faults = disk.Faults();
            flush ? faults->FailFlushNumber(faults->FlushesSeen() + k)
                  : faults->FailWriteNumber(faults->WritesSeen() + k);
            const kwRet rc = op(disk);
            faults->FailWriteNumber(0);
            faults->FailFlushNumber(0);
            disk.Close();
            check(rc, k, disk.Bytes());
        }
    }
    return writes;
}

} // namespace kwtest::nw
