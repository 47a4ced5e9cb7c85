// The streams of PartStore: a part's bitmaps and data streams and the MBR
// stream, one open at a time, read or written at the store's position.
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_objects.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/shield.h"
#include "imagestore/store_error.h"

#include <bit>
#include <string>
#include <utility>
#include <vector>

namespace kw::partstore {

namespace {
constexpr const char* kMbrPath = "kwi/mbr";
constexpr uint32_t kMbrTag = 0x52424D24; // "$MBR"
} // namespace

// Every Open calls this first, so at most one reader or writer is open at a time; it also drops
// the part child marker and resets the shared position to the start for the next stream.
void PartStore::CloseStream() {
    if (reader_ != nullptr) {
        reader_->Release();
        reader_ = nullptr;
    }
    if (writer_ != nullptr) {
        writer_->Release(); // stores the stream's start and length in its entry
        writer_ = nullptr;
    }
    streamKind_ = StreamKind::None;
    writingChild_ = -1;
    position_ = 0;
}

int32_t PartStore::OpenReader(const std::string& path, StreamKind kind, uint64_t* length) {
    CloseStream();
    int error = kwv::kStoreOk;
    reader_ = container_->OpenStream(path.c_str(), &error);
    if (reader_ == nullptr) {
        // A null stream with no error code set is reported as a missing stream.
        return error != kwv::kStoreOk ? error : kwv::kStoreNoSuchStream;
    }
    streamKind_ = kind;
    if (length != nullptr) {
        *length = reader_->GetLength();
    }
    return kwv::kStoreOk;
}

int32_t PartStore::OpenWriter(const std::string& path, uint32_t tag, StreamKind kind) {
    CloseStream();
    int error = kwv::kStoreOk;
    // Streams are created with the given tag and a length of 0; part streams pass tag 0.
    writer_ = container_->CreateStream(path.c_str(), tag, 0, &error);
    if (writer_ == nullptr) {
        // A null writer with no error code set is reported as a wrong mode.
        return error != kwv::kStoreOk ? error : kwv::kStoreWrongMode;
    }
    streamKind_ = kind;
    return kwv::kStoreOk;
}

int32_t PartStore::OpenPartStream(const char* child, uint64_t* length) {
    // Part streams are read only in read mode and only while a part is selected.
    if (mode_ != Mode::Read || !HasCurrentPart()) {
        return kwv::kStoreWrongMode;
    }
    return Shield([&]() -> int32_t {
        // The stream path is the current part's path joined to the child name, e.g. a part path of
        // "p" and child "ubmap" give "p/ubmap".
        return OpenReader(parts_[size_t(current_)].path + "/" + child, StreamKind::Part, length);
    });
}

int32_t PartStore::CreatePartStream(const char* child) {
    if (mode_ != Mode::Write || !HasCurrentPart()) {
        return kwv::kStoreWrongMode;
    }
    return Shield([&]() -> int32_t {
        const int32_t error =
            OpenWriter(parts_[size_t(current_)].path + "/" + child, 0, StreamKind::Part);
        if (error == kwv::kStoreOk) {
            const std::string name = child;
            // 1 marks the bitmap stream and 3 the data stream; any other child gets 0 and its
            // writes are not tallied.
            writingChild_ = name == "ubmap" ? 1 : name == "udata" ? 3 : 0;
            // These flags only ever turn on, so reopening another child keeps what earlier streams
            // set.
            written_.hasBitmap = written_.hasBitmap || writingChild_ == 1;
            written_.hasBits = written_.hasBitmap;
            written_.hasData = written_.hasData || writingChild_ == 3;
        }
        return error;
    });
}

// What a write gave the current part's bitmap or data stream, for the check
// of its record when the part is closed.
void PartStore::TallyWrite(const void* data, uint32_t length) {
    // Writes to the MBR stream are not tallied.
    if (streamKind_ != StreamKind::Part) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (writingChild_ == 1) {
        written_.bitmap += length;
        for (uint32_t i = 0; i < length; ++i) {
            // Each byte adds its count of set bits: a 3-byte write of 0xFF, 0x01, 0x00 adds 3 to
            // the bitmap and 9 to the bits.
            written_.bits += uint64_t(std::popcount(bytes[i]));
        }
    } else if (writingChild_ == 3) {
        written_.data += length;
    }
}

int32_t PartStore::ClosePartStream() {
    return Shield([&] {
        // Only a part stream is closed here; an open MBR stream stays open and the call still
        // succeeds.
        if (streamKind_ == StreamKind::Part) {
            CloseStream();
        }
        return kwv::kStoreOk;
    });
}

int32_t PartStore::CreateMbrStream() {
    if (mode_ != Mode::Write) {
        return kwv::kStoreWrongMode;
    }
    return Shield([&]() -> int32_t {
        const int32_t error = OpenWriter(kMbrPath, kMbrTag, StreamKind::Mbr);
        // Once any creation succeeds, later failed attempts leave the flag set.
        mbrCreated_ = mbrCreated_ || error == kwv::kStoreOk;
        return error;
    });
}

int32_t PartStore::OpenMbrStream(uint64_t* length) {
    if (mode_ != Mode::Read) {
        return kwv::kStoreWrongMode;
    }
    return Shield([&]() -> int32_t { return OpenReader(kMbrPath, StreamKind::Mbr, length); });
}

int32_t PartStore::CloseMbrStream() {
    return Shield([&] {
        if (streamKind_ == StreamKind::Mbr) {
            CloseStream();
        }
        return kwv::kStoreOk;
    });
}

// With no reader open this returns wrong mode and reports 0 bytes read.
int32_t PartStore::Read(void* buffer, uint32_t length, uint32_t* got) {
    uint32_t done = 0;
    int32_t error = kwv::kStoreWrongMode;
    if (reader_ != nullptr) {
        error = Shield([&] { return int32_t(reader_->Read(position_, buffer, length, &done)); });
        // The position advances by what was read, even when the read reports an error.
        position_ += done;
    }
    if (got != nullptr) {
        *got = done;
    }
    return error;
}

int32_t PartStore::HintReads(const KW_STREAM_SPAN* spans, uint32_t count) {
    // With no reader there is nothing to prepare, so the hint is accepted as done.
    if (mode_ != Mode::Read || reader_ == nullptr) {
        return kwv::kStoreOk; // nothing is read ahead
    }
    return Shield([&]() -> int32_t {
        // Each span is copied into an offset and length pair for the reader.
        std::vector<std::pair<uint64_t, uint64_t>> stretches(count);
        for (uint32_t i = 0; i < count; ++i) {
            stretches[i] = {spans[i].offset, spans[i].length};
        }
        return reader_->HintReads(stretches);
    });
}

int32_t PartStore::Write(const void* data, uint32_t length) {
    if (writer_ == nullptr) {
        return kwv::kStoreWrongMode;
    }
    const int32_t error = Shield([&] { return int32_t(writer_->Write(position_, data, length)); });
    // The tally and the position move only on a full success, so a failed write is retried at the
    // same place.
    if (error == kwv::kStoreOk) {
        TallyWrite(data, length);
        position_ += length;
        return error;
    }
    // A write out of place stores nothing; any other failure leaves the
    // stream short, and what it belongs to cannot be kept.
    int32_t* failed = streamKind_ == StreamKind::Mbr ? &mbrFailed_
                      : HasCurrentPart()             ? &parts_[size_t(current_)].failedWrite
                                                     : nullptr;
    // Only the first failure is kept, and a wrong-mode result never marks the stream or part as
    // failed.
    if (error != kwv::kStoreWrongMode && failed != nullptr && *failed == kwv::kStoreOk) {
        *failed = error;
    }
    return error;
}

// The MBR stream is read and written like a part stream.
int32_t PartStore::ReadMbr(void* buffer, uint32_t length, uint32_t* got) {
    // Reading the MBR uses the same reader and position as any open stream.
    return Read(buffer, length, got);
}

int32_t PartStore::WriteMbr(const void* data, uint32_t length) {
    return Write(data, length);
}

} // namespace kw::partstore
