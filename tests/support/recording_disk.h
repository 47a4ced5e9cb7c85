// A sector source for crash tests: it passes every call to the source it
// wraps and records each write and flush in order, so a test can rebuild
// the disk as a cut after any write would have left it.
#pragma once

#include "platform/disk/disk_driver.h"
#include "platform/disk/disk_source.h"
#include "platform/disk/file_disk_source.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kwtest {

// One write or flush of the disk, as the engine issued it.
struct DiskEvent {
    bool flush = false;
    uint64_t sector = 0;
    std::string bytes;
};

// Passes every call to the source it wraps; a wrapper overrides what it
// changes.
class PassingSource : public kw::plat::SectorSource {
public:
    explicit PassingSource(std::unique_ptr<kw::plat::SectorSource> inner)
        : inner_(std::move(inner)) {}
    std::string Name() const override { return inner_->Name(); }
    uint64_t SectorCount() const override { return inner_->SectorCount(); }
    bool Writable() const override { return inner_->Writable(); }
    kw::plat::DiskIoResult Read(uint64_t sector, void* buffer, uint32_t count) override {
        return inner_->Read(sector, buffer, count);
    }
    kw::plat::DiskIoResult Write(uint64_t sector, const void* buffer, uint32_t count) override {
        return inner_->Write(sector, buffer, count);
    }
    kw::plat::DiskIoResult Flush() override { return inner_->Flush(); }

private:
    std::unique_ptr<kw::plat::SectorSource> inner_;
};

class RecordingSource : public PassingSource {
public:
    RecordingSource(std::unique_ptr<kw::plat::SectorSource> inner, std::vector<DiskEvent>* log)
        : PassingSource(std::move(inner)), log_(log) {}
    kw::plat::DiskIoResult Write(uint64_t sector, const void* buffer, uint32_t count) override {
        log_->push_back(
            {false, sector, std::string(static_cast<const char*>(buffer), size_t{count} * 512)});
        return PassingSource::Write(sector, buffer, count);
    }
    kw::plat::DiskIoResult Flush() override {
        log_->push_back({true, 0, {}});
        return PassingSource::Flush();
    }

private:
    std::vector<DiskEvent>* log_;
};

// Passes every call to the source it wraps but one write (counted from 0),
// which fails with an I/O error and writes nothing: a failure midway.
class FailingSource : public PassingSource {
public:
    FailingSource(std::unique_ptr<kw::plat::SectorSource> inner, size_t failAt)
        : PassingSource(std::move(inner)), failAt_(failAt) {}
    kw::plat::DiskIoResult Write(uint64_t sector, const void* buffer, uint32_t count) override {
        if (writes_++ == failAt_)
            return {kw::plat::DiskIoStatus::IoError, 5};
        return PassingSource::Write(sector, buffer, count);
    }

private:
    size_t failAt_;
    size_t writes_ = 0;
};

// Calls check(state, k) with the disk bytes after the first k writes of the
// log over `base`, for k = 0 up to all of them (under a sanitizer a sample
// that keeps the first and last cuts: TakesStep).
template <class Check>
void ForEachCutState(std::string state, const std::vector<DiskEvent>& log, Check check) {
    size_t total = 0;
    for (const DiskEvent& e : log)
        total += e.flush ? 0 : 1;
    size_t writes = 0;
    check(state, writes);
    for (const DiskEvent& e : log) {
        if (e.flush)
            continue;
        state.replace(e.sector * 512, e.bytes.size(), e.bytes);
        if (TakesStep(++writes, total))
            check(state, writes);
    }
}

// The states a disk that reorders the writes between two flushes can leave
// beyond those of ForEachCutState: for each run of writes between flushes,
// over everything before it, the run without its first k writes (k = 1 up
// to all but one). A write that needs an earlier one of the same run on the
// disk first (a missing flush) shows in one of them. check(state) each
// (under a sanitizer a sample of them: TakesStep).
template <class Check>
void ForEachReorderedCutState(std::string state, const std::vector<DiskEvent>& log, Check check) {
    size_t total = 0;
    for (size_t i = 0, run = 0; i <= log.size(); ++i) {
        if (i == log.size() || log[i].flush) {
            total += run > 1 ? run - 1 : 0;
            run = 0;
        } else {
            ++run;
        }
    }
    size_t index = 0;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = begin;
        while (end < log.size() && !log[end].flush)
            ++end;
        for (size_t skip = 1; skip < end - begin; ++skip) {
            if (!TakesStep(index++, total - 1))
                continue;
            // The writes go over the state and come off again (last first),
            // which spares a copy of the whole disk per state.
            std::vector<std::string> under;
            for (size_t i = begin + skip; i < end; ++i) {
                under.push_back(state.substr(log[i].sector * 512, log[i].bytes.size()));
                state.replace(log[i].sector * 512, log[i].bytes.size(), log[i].bytes);
            }
            check(static_cast<const std::string&>(state));
            for (size_t i = end; i-- > begin + skip;)
                state.replace(log[i].sector * 512, log[i].bytes.size(), under[i - begin - skip]);
        }
        for (size_t i = begin; i < end; ++i)
            state.replace(log[i].sector * 512, log[i].bytes.size(), log[i].bytes);
        begin = end + 1;
    }
}

// Every state of ForEachCutState, then of ForEachReorderedCutState, each
// checked under a trace that names it; after a fatal failure the rest are
// passed over. Returns how many states there were.
template <class Check>
size_t ForEveryCutState(const std::string& base, const std::vector<DiskEvent>& log, Check check) {
    size_t states = 0;
    ForEachCutState(base, log, [&](const std::string& state, size_t writes) {
        SCOPED_TRACE("cut after write " + std::to_string(writes));
        if (!::testing::Test::HasFatalFailure())
            check(state);
        ++states;
    });
    ForEachReorderedCutState(base, log, [&](const std::string& state) {
        SCOPED_TRACE("reordered state " + std::to_string(states++));
        if (!::testing::Test::HasFatalFailure())
            check(state);
    });
    return states;
}

// The engine's disk list is the image file alone, writable, its writes and
// flushes recorded in log when one is given; with failWrite that write
// fails (FailingSource).
inline void ServeImageFileAsTheDisk(const std::string& path, std::vector<DiskEvent>* log,
                                    size_t failWrite = SIZE_MAX) {
    kw::plat::SetDiskProviderForTests([path, log, failWrite] {
        int err = 0;
        std::unique_ptr<kw::plat::SectorSource> file =
            kw::plat::FileSectorSource::Open(path, kw::plat::DiskFileKind::ImageFile, true, &err);
        kw::plat::DiskScan scan;
        if (file != nullptr && log != nullptr)
            file = std::make_unique<RecordingSource>(std::move(file), log);
        if (file != nullptr && failWrite != SIZE_MAX)
            file = std::make_unique<FailingSource>(std::move(file), failWrite);
        if (file != nullptr)
            scan.disks.push_back(std::move(file));
        return scan;
    });
}

} // namespace kwtest
