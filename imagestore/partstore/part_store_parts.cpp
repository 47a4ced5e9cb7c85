// The parts of an image: listing, selecting, adding, closing and removing
// them, and the current part's record values and texts.
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_objects.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/shield.h"
#include "imagestore/partstore/store_text.h"
#include "imagestore/partstore/store_time.h"
#include "imagestore/store_error.h"
#include "imagestore/store_log.h"

#include <algorithm>
#include <array>

namespace kw::partstore {

namespace {

constexpr const char* kPartPrefix = "kwi/part";
// AddPart tries the part count as the number of the new part's name, then up
// to this many following numbers.
constexpr uint32_t kNameTries = 50;
// The stream table holds at most 30,000 bytes, so far fewer entries than this.
constexpr uint32_t kMaxChildren = 100000;
// The streams a part may hold.
constexpr std::array<const char*, 4> kPartStreams = {"sbmap", "ubmap", "sdata", "udata"};
// Parts hold partitions of 512-byte sectors.
constexpr uint64_t kSectorBytes = 512;

} // namespace

int32_t PartStore::ReadEntry(const char* path, std::span<uint8_t> buffer, uint32_t& tag,
                             size_t& held) {
    uint32_t inlineLength = 0;
    const int32_t error =
        container_->ReadSmallStream(path, &tag, nullptr, nullptr, nullptr, buffer.data(),
                                    uint32_t(buffer.size()), &inlineLength);
    held = std::min<size_t>(inlineLength, buffer.size());
    return error;
}

int32_t PartStore::ReadRecord(const std::string& path, PartRecord& record) {
    std::array<uint8_t, PartRecord::kMaxSize> bytes{};
    uint32_t tag = 0;
    size_t held = 0;
    const int32_t error = ReadEntry(path.c_str(), bytes, tag, held);
    if (error != kwv::kStoreOk) {
        return error;
    }
    return PartRecord::Parse(std::span(bytes).first(held), tag, record);
}

// A child named "part" and digits or tagged "PART" is meant to be a part;
// only a "PART" entry without any inline data is a part that was taken out
// again before its record was written (as earlier versions left them).
bool PartStore::LooksLikePart(const std::string& name, uint32_t tag, size_t inlineLength) const {
    if (tag == PartRecord::kMagic) {
        return inlineLength != 0;
    }
    const std::string prefix = std::string(kPartPrefix).substr(4); // "part"
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The parts are the children of "kwi" meant to be parts, in the order of the
// stream table. One whose record fails its check, or disagrees with itself or
// with its streams, is listed as damaged: selecting it answers 1802, and the
// others open as before.
int32_t PartStore::ListParts() {
    parts_.clear();
    std::array<char, 300> name{};
    int error = 0;
    const Held<kwv::StreamEnumerator> children(
        container_->EnumerateStreams("kwi", name.data(), name.size(), &error));
    for (uint32_t i = 0; children != nullptr && error == kwv::kStoreOk && i < kMaxChildren; ++i) {
        const std::string path = std::string("kwi/") + name.data();
        PartRecord record;
        int32_t damage = ReadRecord(path, record);
        if (damage == kwv::kStoreOk) {
            damage = CheckPartRecord(path, record);
        } else {
            uint32_t tag = 0;
            uint32_t inlineLength = 0;
            container_->ReadSmallStream(path.c_str(), &tag, nullptr, nullptr, nullptr, nullptr, 0,
                                        &inlineLength);
            if (LooksLikePart(name.data(), tag, inlineLength)) {
                kwv::StoreLog("%s: part %s fails its record check", path_.c_str(), path.c_str());
                damage = kwv::kStoreInvalid;
            } else {
                damage = -1; // not a part
            }
        }
        if (damage >= 0) {
            parts_.push_back(Part{path, false, 0, damage});
        }
        error = children->Next(name.data(), name.size());
    }
    return error == kwv::kStoreOk || error == kwv::kStoreNoMoreNames ? kwv::kStoreOk : error;
}

// What is wrong with the values a part record gives for its size (null:
// nothing): 512-byte sectors, at least one sector per block, no more used
// blocks than blocks. The writer refuses such a record, the reader lists it
// as damaged.
const char* PartStore::ShapeFault(const PartRecord& r) {
    if (r.Get(PartField::BytesPerSector) != kSectorBytes) {
        return "gives a sector size other than 512 bytes";
    }
    if (r.Get(PartField::SectorsPerBlock) == 0) {
        return "gives no sectors per block";
    }
    if (r.Get(PartField::UsedBlockCount) > r.Get(PartField::BlockCount)) {
        return "counts more used blocks than blocks";
    }
    return nullptr;
}

// What is wrong with a part record against what its streams hold (null:
// nothing): the values above, as many blocks as its sectors fill, a bitmap of
// one bit per block (with the used count set, when its bits are known) and a
// data stream of the used blocks. The writer answers it when the part is
// closed, the reader lists such a part as damaged.
const char* PartStore::SizeFault(const PartRecord& r, const StreamSizes& sizes) {
    if (const char* fault = ShapeFault(r); fault != nullptr) {
        return fault;
    }
    const uint64_t total = r.Get(PartField::TotalSectors);
    const uint64_t perBlock = r.Get(PartField::SectorsPerBlock);
    const uint64_t blocks = r.Get(PartField::BlockCount);
    const uint64_t used = r.Get(PartField::UsedBlockCount);
    if (blocks != (total + perBlock - 1) / perBlock) {
        return "gives a block count that does not fit its sectors";
    }
    if (!sizes.hasBitmap || sizes.bitmap != (blocks + 7) / 8) {
        return "has no block bitmap of one bit per block";
    }
    if (sizes.hasBits && sizes.bits != used) {
        return "has a block bitmap that disagrees with its used block count";
    }
    if (!sizes.hasData || sizes.data != used * perBlock * kSectorBytes) {
        return "has no data stream of its used blocks";
    }
    return nullptr;
}

// A part record must describe its own size and its streams. A record that
// lies with a sound CRC would else read back with a wrong size.
int32_t PartStore::CheckPartRecord(const std::string& path, const PartRecord& r) {
    StreamSizes sizes;
    const auto length = [&](const char* child, uint64_t* bytes) {
        return container_->ReadSmallStream((path + "/" + child).c_str(), nullptr, nullptr, nullptr,
                                           bytes, nullptr, 0, nullptr) == kwv::kStoreOk;
    };
    int32_t damage = kwv::kStoreOk;
    for (const char* child : kPartStreams) {
        damage = damage != kwv::kStoreOk ? damage
                                         : container_->StreamDamage((path + "/" + child).c_str());
    }
    const char* what = nullptr;
    if (damage == kwv::kStoreNotFound) {
        what = "has streams on a volume of the image that is missing";
    } else if (damage != kwv::kStoreOk) {
        what = "has a stream that does not hold together with the stream table or lies past "
               "the end of a volume cut short";
    } else {
        sizes.hasBitmap = length("ubmap", &sizes.bitmap);
        sizes.hasData = length("udata", &sizes.data);
        what = SizeFault(r, sizes);
    }
    if (what == nullptr) {
        return kwv::kStoreOk;
    }
    kwv::StoreLog("%s: part %s %s and is listed as damaged", path_.c_str(), path.c_str(), what);
    return damage != kwv::kStoreOk ? damage : kwv::kStoreInvalid;
}

int32_t PartStore::SelectPart(uint32_t index) {
    return Shield([&]() -> int32_t {
        ClosePart();
        if (mode_ != Mode::Read) {
            return kwv::kStoreWrongMode;
        }
        if (index >= parts_.size()) {
            // When the set opened at an earlier directory, later parts may
            // exist on a volume it could not see.
            return container_->FellBack() ? kwv::kStoreNotFound : kwv::kStoreNoSuchStream;
        }
        if (parts_[index].damage != kwv::kStoreOk) {
            return parts_[index].damage;
        }
        const int32_t error = ReadRecord(parts_[index].path, record_);
        if (error != kwv::kStoreOk) {
            return error == kwv::kStoreNoSuchStream ? kwv::kStoreInvalid : error;
        }
        current_ = int32_t(index);
        return kwv::kStoreOk;
    });
}

int32_t PartStore::FindFreePartName(std::string& path) {
    const uint32_t first = uint32_t(parts_.size());
    for (uint32_t number = first; number <= first + kNameTries; ++number) {
        path = kPartPrefix + std::to_string(number);
        uint32_t tag = 0;
        size_t held = 0;
        const int32_t error = ReadEntry(path.c_str(), {}, tag, held);
        if (error == kwv::kStoreNoSuchStream) {
            return kwv::kStoreOk;
        }
        if (error != kwv::kStoreOk) {
            return error;
        }
    }
    return kwv::kStoreTableFull;
}

int32_t PartStore::AddPart(uint32_t* index) {
    ClosePart();
    if (mode_ != Mode::Write) {
        return kwv::kStoreWrongMode;
    }
    CloseStream(); // an open MBR stream too: the container writes one stream at a time
    return Shield([&]() -> int32_t {
        std::string path;
        int32_t error = FindFreePartName(path);
        if (error != kwv::kStoreOk) {
            return error;
        }
        // The part is listed without a step that can fail once its stream
        // is made: the image never holds a part stream the store does not
        // know of.
        Part part{path, true, 0, 0};
        parts_.reserve(parts_.size() + 1);
        kwv::StreamWriter* stream =
            container_->CreateStream(path.c_str(), PartRecord::kMagic, 0, &error);
        if (stream == nullptr) {
            return error;
        }
        stream->Release(); // the record goes in as inline data when the part is closed
        record_ = PartRecord::Fresh(StoreTimeNow());
        written_ = StreamSizes{};
        parts_.push_back(std::move(part));
        current_ = int32_t(parts_.size() - 1);
        headerChanged_ = true; // the modification time reaches the file at commit
        if (index != nullptr) {
            *index = uint32_t(current_);
        }
        return kwv::kStoreOk;
    });
}

void PartStore::DropCurrentPart() {
    if (streamKind_ == StreamKind::Part) {
        CloseStream();
    }
    current_ = -1;
}

int32_t PartStore::ClosePart() {
    if (!HasCurrentPart()) {
        return kwv::kStoreOk;
    }
    if (const int32_t failed = parts_[size_t(current_)].failedWrite; failed != kwv::kStoreOk) {
        DropCurrentPart(); // its data is incomplete: no record is written for it
        return failed;
    }
    bool refused = false;
    const int32_t error = Shield([&]() -> int32_t {
        Part& part = parts_[size_t(current_)];
        DropCurrentPart();
        if (mode_ != Mode::Write) {
            return kwv::kStoreOk;
        }
        // The part's data is all stored (and any failure of it known) before
        // its record is written.
        if (const int settled = container_->SettleWrites(); settled != kwv::kStoreOk) {
            return settled;
        }
        // A part the reader would refuse gets no record, with the reader's
        // code: the commit then keeps nothing, unless the part is removed.
        if (const char* fault = SizeFault(record_, written_); fault != nullptr) {
            kwv::StoreLog("%s: part %s %s and is refused", path_.c_str(), part.path.c_str(), fault);
            part.failedWrite = kwv::kStoreInvalid;
            refused = true;
            return kwv::kStoreInvalid;
        }
        record_.Set(PartField::VolumeHint, uint32_t(container_->GetCurrentChunk()));
        const auto bytes = record_.Bytes();
        return container_->WriteSmallStream(part.path.c_str(), bytes.data(),
                                            uint32_t(bytes.size()));
    });
    current_ = -1;
    if (error != kwv::kStoreOk && !refused && closeError_ == kwv::kStoreOk) {
        closeError_ = error;
    }
    return error;
}

int32_t PartStore::RemovePart(uint32_t index) {
    if (mode_ != Mode::Write || index >= parts_.size() || !parts_[index].addedNow) {
        return kwv::kStoreWrongMode; // parts already in the image are never removed
    }
    return Shield([&]() -> int32_t {
        if (current_ == int32_t(index)) {
            DropCurrentPart(); // its record is never written
        } else if (HasCurrentPart()) {
            ClosePart();
        }
        CloseStream(); // an open MBR stream too: the table changes under no writer
        return DiscardPart(index);
    });
}

// A part added in this open and not yet committed leaves the image again: its
// entry and its streams' entries leave the stream table (their bytes stay in
// the stream space, referenced by nothing), so the image reads as it did
// before the part was added and its name is free again.
int32_t PartStore::DiscardPart(size_t index) {
    const int32_t error = container_->RemoveStream(parts_[index].path.c_str());
    if (error != kwv::kStoreOk) {
        return error;
    }
    parts_.erase(parts_.begin() + std::ptrdiff_t(index));
    if (current_ > int32_t(index)) {
        --current_;
    }
    return kwv::kStoreOk;
}

uint32_t PartStore::Value(uint32_t offset) const {
    return HasCurrentPart() ? record_.Get(offset) : 0;
}

int32_t PartStore::SetValue(uint32_t offset, uint32_t value) {
    if (mode_ != Mode::Write || !HasCurrentPart()) {
        return kwv::kStoreWrongMode;
    }
    record_.Set(offset, value);
    return kwv::kStoreOk;
}

int32_t PartStore::SetText(bool name, const char* text) {
    if (mode_ != Mode::Write || !HasCurrentPart()) {
        return kwv::kStoreWrongMode;
    }
    return Shield([&]() -> int32_t {
        const std::u16string wide = WidenText(text);
        name ? record_.SetName(wide) : record_.SetDescription(wide);
        return kwv::kStoreOk;
    });
}

int32_t PartStore::SetPartName(const char* text) {
    return SetText(true, text);
}

int32_t PartStore::SetPartDescription(const char* text) {
    return SetText(false, text);
}

int32_t PartStore::GetPartTime(int32_t* year, int32_t* month, int32_t* day, int32_t* hour,
                               int32_t* minute, int32_t* second) {
    if (!HasCurrentPart()) {
        return kwv::kStoreWrongMode;
    }
    SplitCalendar(CalendarFromStoreTime(record_.Get(PartField::Time)), year, month, day, hour,
                  minute, second);
    return kwv::kStoreOk;
}

int32_t PartStore::GetPartName(char* buffer, uint32_t size) {
    return Shield([&]() -> int32_t {
        CopyNarrow(HasCurrentPart() ? record_.Name() : u"", buffer, size);
        return kwv::kStoreOk;
    });
}

int32_t PartStore::GetPartDescription(char* buffer, uint32_t size) {
    return Shield([&]() -> int32_t {
        CopyNarrow(HasCurrentPart() ? record_.Description() : u"", buffer, size);
        return kwv::kStoreOk;
    });
}

int32_t PartStore::HintPartVolume() {
    if (!HasCurrentPart() || container_ == nullptr) {
        return kwv::kStoreWrongMode;
    }
    return Shield([&] {
        container_->SetReadAhead(record_.Get(PartField::VolumeHint));
        return kwv::kStoreOk;
    });
}

} // namespace kw::partstore
