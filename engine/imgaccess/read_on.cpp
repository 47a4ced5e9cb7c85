/*
 * Keeps up to slots_ buffers of pieceBytes_ bytes, each holding stream data read ahead from some
 * offset. Prepare hands out a buffer and Keep commits how much was filled, so Keep must follow
 * Prepare. Take serves reads from held pieces. WantsReadOn decides, on each read, whether to read
 * ahead, and pauses when too few pieces get used.
 */
#include "engine/imgaccess/read_on.h"

#include <cstring>
#include <new>

namespace kw::imgaccess {

namespace {

// Pieces used or given up unused before their use is judged; fewer than one
// in four used then pauses the reading on for kPauseReads jumps.
constexpr uint32_t kJudgeAfter = 64;
constexpr uint32_t kPauseReads = 2048;

} // namespace

READ_ON_PIECES::Piece* READ_ON_PIECES::Holding(uint64_t offset) {
    for (Piece& p : pieces_) {
        // A length of 0 marks a slot that holds nothing.
        if (p.length != 0 && offset >= p.offset && offset - p.offset < p.length)
            return &p;
    }
    return nullptr;
}

void READ_ON_PIECES::Drop(Piece& piece) {
    // A piece given up without ever being read counts against read-ahead in the next judgement.
    if (piece.length != 0 && !piece.used)
        ++wasted_;
    piece.length = 0;
    piece.used = false;
}

uint32_t READ_ON_PIECES::Held() const {
    uint32_t n = 0;
    for (const Piece& p : pieces_)
        n += p.length != 0;
    return n;
}

uint32_t READ_ON_PIECES::Take(uint64_t offset, uint8_t* out, uint32_t length) {
    Piece* p = Holding(offset);
    if (p == nullptr || length == 0)
        return 0;
    const uint64_t at = offset - p->offset;
    // Copies only up to the piece's end. For a piece at 1000 of length 500, Take(1200, out, 400)
    // copies 300 bytes and then drops the piece.
    const uint32_t n = static_cast<uint32_t>(length < p->length - at ? length : p->length - at);
    std::memcpy(out, p->bytes.get() + at, n);
    if (!p->used) {
        p->used = true;
        ++useful_;
    }
    p->lastUse = ++clock_;
    if (at + n == p->length)
        Drop(*p); // read to its end: what it held has been read
    return n;
}

bool READ_ON_PIECES::WantsReadOn(uint64_t begin, uint64_t end) {
    const bool jumped = begin != lastEnd_;
    lastEnd_ = end;
    // Only a read that does not continue the previous one (a jump) and whose end is not already
    // held asks for read-ahead.
    if (!jumped || Holding(end) != nullptr)
        return false;
    if (pause_ > 0) {
        --pause_;
        return false;
    }
    if (useful_ + wasted_ >= kJudgeAfter) {
        // For example, 15 used of 64 judged gives 60 < 64, so read-ahead pauses and the pieces are
        // freed.
        const bool useless = useful_ * 4 < useful_ + wasted_;
        useful_ = wasted_ = 0;
        if (useless) {
            pause_ = kPauseReads;
            Clear();
            return false;
        }
    }
    return true;
}

uint8_t* READ_ON_PIECES::Prepare(uint64_t offset) {
    prepared_ = nullptr;
    Piece* slot = nullptr;
    for (Piece& p : pieces_) {
        if (p.length == 0 && p.bytes != nullptr) {
            slot = &p;
            break;
        }
    }
    if (slot == nullptr && pieces_.size() < slots_) {
        auto bytes = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[pieceBytes_]);
        if (bytes != nullptr) {
            try {
                pieces_.push_back(Piece{std::move(bytes)});
                slot = &pieces_.back();
            } catch (...) {
                slot = nullptr;
            }
        }
    }
    // Reached when no empty buffer exists and the pool is full or could not grow; the victim is
    // dropped below, counting as waste if unused.
    if (slot == nullptr) { // every slot holds a piece: the least recently used goes
        for (Piece& p : pieces_) {
            if (p.bytes != nullptr && (slot == nullptr || p.lastUse < slot->lastUse))
                slot = &p;
        }
    }
    if (slot == nullptr)
        return nullptr;
    Drop(*slot);
    slot->offset = offset;
    prepared_ = slot;
    return slot->bytes.get();
}

void READ_ON_PIECES::Keep(uint32_t length) {
    if (prepared_ == nullptr)
        return;
    // Lengths beyond the buffer are clamped to pieceBytes_.
    prepared_->length = length < pieceBytes_ ? length : pieceBytes_;
    prepared_->lastUse = ++clock_;
    prepared_ = nullptr;
}

void READ_ON_PIECES::Clear() {
    pieces_.clear(); // gives the memory back
    prepared_ = nullptr;
}

} // namespace kw::imgaccess
