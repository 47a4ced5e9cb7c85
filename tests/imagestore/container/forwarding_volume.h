// The base of the tests' volume-file filters: every call goes on to the
// file it wraps; a filter overrides the calls it watches or fails.
#pragma once

#include "imagestore/container/volume_files.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace kwv::test {

class ForwardingFile : public VolumeFile {
public:
    explicit ForwardingFile(std::unique_ptr<VolumeFile> inner) : inner_(std::move(inner)) {}
    bool ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        return inner_->ReadAt(offset, buffer, length, done);
    }
    bool WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* done) override {
        return inner_->WriteAt(offset, data, length, done);
    }
    bool GetSize(uint64_t* size) override { return inner_->GetSize(size); }
    bool SetSize(uint64_t size) override { return inner_->SetSize(size); }
    bool Flush() override { return inner_->Flush(); }
    bool TryLock() override { return inner_->TryLock(); }

protected:
    std::unique_ptr<VolumeFile> inner_;
};

// A volume file whose reads fail where they touch bytes [from, to), as a bad
// disk's would.
class UnreadableRange final : public ForwardingFile {
public:
    UnreadableRange(std::unique_ptr<VolumeFile> inner, uint64_t from, uint64_t to)
        : ForwardingFile(std::move(inner)), from_(from), to_(to) {}
    bool ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        if (offset < to_ && offset + length > from_) {
            *done = 0;
            return false;
        }
        return inner_->ReadAt(offset, buffer, length, done);
    }

private:
    uint64_t from_, to_;
};

} // namespace kwv::test
