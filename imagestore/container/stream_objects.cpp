/*
 * Implements the reader, writer and enumerator that a container hands out. Each one takes a
 * container reference when it is built and gives it back in Detach. Detach clears container_
 * first, so a second Detach, whether from Release or from the container, does nothing. After that,
 * most calls answer kStoreWrongMode. Reads and hints are clipped to the stream and shifted by its
 * start into the container's stream space. Writes append to that space, and the entry learns the
 * start and length only at Detach.
 */
#include "imagestore/container/stream_objects.h"

#include "imagestore/container/store_container.h"
#include "imagestore/store_error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kwv {

StreamReader::StreamReader(StoreContainer* container, uint64_t start, uint64_t length)
    : container_(container), start_(start), length_(length) {
    container_->AddRef();
}

// The count starts at one from the constructor. At zero the object detaches before it deletes
// itself, so the container never keeps a pointer to freed memory.
uint32_t StreamReader::Release() {
    if (--refs_ != 0) {
        return refs_;
    }
    Detach();
    delete this;
    return 0;
}

void StreamReader::Detach() {
    if (container_ != nullptr) {
        // container_ is cleared before calling into the container, so any Detach reached again
        // from there returns at once.
        StoreContainer* c = container_;
        container_ = nullptr;
        c->Detach(this);
        c->Release();
    }
}

int StreamReader::Read(uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (container_ == nullptr) {
        return kStoreWrongMode;
    }
    if (offset >= length_) {
        return kStoreOk;
    }
    // Clips the request to the stream's end. For example, with length_ 100, offset 90 and length
    // 50, only 10 bytes are read.
    const uint64_t n = std::min<uint64_t>(length, length_ - offset);
    uint64_t done = 0;
    const int err = container_->ReadSpace(start_ + offset, static_cast<uint8_t*>(buffer), n, &done);
    if (bytesRead != nullptr) {
        *bytesRead = uint32_t(done); // what was delivered, also before a failure
    }
    return err;
}

int StreamReader::HintReads(const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    if (container_ == nullptr) {
        return kStoreOk;
    }
    std::vector<std::pair<uint64_t, uint64_t>> stretches;
    try {
        stretches.reserve(spans.size());
        for (const auto& [offset, length] : spans) {
            // Empty spans and spans starting past the end are dropped. The rest become absolute
            // (begin, end) pairs; with start_ 1000, the span (10, 20) becomes (1010, 1030).
            if (offset < length_ && length > 0) {
                const uint64_t n = std::min(length, length_ - offset);
                stretches.emplace_back(start_ + offset, start_ + offset + n);
            }
        }
    } catch (const std::bad_alloc&) {
        return kStoreNoMemory;
    }
    return container_->PlanReads(std::move(stretches));
}

StreamWriter::StreamWriter(StoreContainer* container, uint32_t id)
    : container_(container), id_(id) {
    container_->AddRef();
}

uint32_t StreamWriter::Release() {
    if (--refs_ != 0) {
        return refs_;
    }
    Detach();
    delete this;
    return 0;
}

void StreamWriter::Detach() {
    if (container_ == nullptr) {
        return;
    }
    StoreContainer* c = container_;
    container_ = nullptr;
    // If the stream's entry is gone from the table, nothing is stored, but the container is still
    // let go.
    if (StreamEntry* e = c->Table().ById(id_)) {
        e->start = start_;
        e->length = written_;
    }
    c->Detach(this);
    c->Release();
}

int StreamWriter::Write(uint64_t offset, const void* data, uint32_t length) {
    if (failed_ != kStoreOk) {
        return failed_; // some of the bytes of the failed write may lie in the space
    }
    // Writes must be strictly sequential: each offset must equal the total written so far.
    if (container_ == nullptr || offset != written_) {
        return kStoreWrongMode;
    }
    if (length == 0) {
        return kStoreOk;
    }
    uint64_t first = 0;
    const int err = container_->AppendSpace(static_cast<const uint8_t*>(data), length, &first);
    if (err != kStoreOk) {
        failed_ = err;
        return err;
    }
    // Only the first non-empty append fixes where the stream starts; written_ becomes its length.
    if (written_ == 0) {
        start_ = first;
    }
    written_ += length;
    return kStoreOk;
}

int StreamWriter::SetInlineData(const void* data, uint32_t length) {
    if (container_ == nullptr) {
        return kStoreWrongMode;
    }
    return container_->Table().SetInline(id_, static_cast<const uint8_t*>(data), length);
}

StreamEnumerator::StreamEnumerator(StoreContainer* container, uint32_t parent)
    : container_(container), parent_(parent) {
    container_->AddRef();
}

uint32_t StreamEnumerator::Release() {
    if (--refs_ != 0) {
        return refs_;
    }
    Detach();
    delete this;
    return 0;
}

void StreamEnumerator::Detach() {
    if (container_ != nullptr) {
        StoreContainer* c = container_;
        container_ = nullptr;
        c->Detach(this);
        c->Release();
    }
}

int StreamEnumerator::Next(char* name, size_t size) {
    if (container_ == nullptr) {
        return kStoreWrongMode;
    }
    StreamTable& table = container_->Table();
    const StreamEntry* parent = table.ById(parent_);
    // The children the parent lists; an entry that names the parent but that
    // it does not list (a forged id) stands in for a listed id with no entry,
    // or follows the listed ones, so that a damaged stream is named in its
    // place and never passed over in silence.
    const std::vector<const StreamEntry*> orphans =
        parent != nullptr ? table.Orphans(parent_) : std::vector<const StreamEntry*>{};
    // Runs while listed ids or orphans remain; next_ and orphansNamed_ carry the position across
    // calls.
    while (parent != nullptr &&
           (next_ < parent->children.size() || orphansNamed_ < orphans.size())) {
        const StreamEntry* child = nullptr;
        if (next_ < parent->children.size()) {
            child = table.ById(parent->children[next_++]);
            // For example, if the parent lists [5, 7], 7 has no entry and 9 is an orphan, the
            // calls name 5, then 9 in 7's place.
            if (child == nullptr && orphansNamed_ < orphans.size()) {
                child = orphans[orphansNamed_++];
            }
        } else {
            child = orphans[orphansNamed_++];
        }
        if (child == nullptr) {
            continue; // a child id with no entry
        }
        if (name != nullptr && size > 0) {
            const std::string text = child->NarrowName();
            // Truncates to fit with a terminator: with size 4, "abcdef" comes back as "abc".
            const size_t n = std::min(text.size(), size - 1);
            std::memcpy(name, text.data(), n);
            name[n] = '\0';
        }
        return kStoreOk;
    }
    // Also answered at once when the parent's own entry no longer exists.
    return kStoreNoMoreNames;
}

} // namespace kwv
