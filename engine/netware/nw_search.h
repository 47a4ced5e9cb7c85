// Searches of a volume's blocks segment by segment, for the places a FAT
// block takes while a write moves it. The volume's check counts the FAT
// blocks in each segment against the placement rule, so a place is looked
// for in the segment the block belongs in before any other.
#pragma once

#include "engine/netware/nw_layout.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_volume.h"

#include <algorithm>
#include <cstdint>

namespace kw::netware {

// Owns one cursor per segment of a volume: what a search passed over stays
// unfit (blocks only get taken while it runs), so the next search in that
// segment goes on from there. Block 0 is never offered.
class SegmentSearch {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    explicit SegmentSearch(const NWVolume* volume) : volume_(volume) {}

    // The first block of segment s below end that fit accepts; kNone.
    template <class Fit> uint32_t In(const NetW_Segment* s, uint64_t end, Fit fit) {
        uint32_t i = 0;
        while (i < kMaxVolumeSegments && segments_[i] != nullptr && segments_[i] != s)
            ++i;
        if (s == nullptr || i == kMaxVolumeSegments)
            return kNone;
        if (segments_[i] == nullptr) {
            segments_[i] = s;
            cursors_[i] = std::max<uint64_t>(s->getFirstBlockInSegment(), 1);
        }
        const int64_t last = std::min<int64_t>(s->getLastBlockInSegment(), int64_t(end) - 1);
        for (uint64_t& b = cursors_[i]; int64_t(b) <= last; ++b)
            if (fit(uint32_t(b)))
                return uint32_t(b++);
        return kNone;
    }

    // In the segment that holds block (none: kNone).
    template <class Fit> uint32_t Beside(uint32_t block, uint64_t end, Fit fit) {
        return In(block < volume_->BlocksInVolume() ? volume_->FindSegment(block) : nullptr, end,
                  fit);
    }

    // In the segments in volume order.
    template <class Fit> uint32_t Anywhere(uint64_t end, Fit fit) {
        for (const NetW_Segment* s = volume_->FirstSegment(); s != nullptr; s = s->nextInVolume)
            if (uint32_t b = In(s, end, fit); b != kNone)
                return b;
        return kNone;
    }

private:
    const NWVolume* volume_;
    const NetW_Segment* segments_[kMaxVolumeSegments] = {};
    uint64_t cursors_[kMaxVolumeSegments] = {};
};

} // namespace kw::netware
